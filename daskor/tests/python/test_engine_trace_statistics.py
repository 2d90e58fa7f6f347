"""The four trace-statistics methods of Engine from Python, on SQLite and on
PostgreSQL: repository statistics (and their cache), corpus shape, the LLM
cost roll-up and the scrub statistics, over seeded rows and the caller's
scope."""

import inspect
import json
import sqlite3

import pytest

import daskor
import engine_support

DAY = {"since": "2025-01-01T00:00:00Z", "until": "2025-01-02T00:00:00Z"}


def event(event_id, trace, event_type="THOUGHT_START", payload=None, minute=None, agent="a1", **extra):
    minute = event_id if minute is None else minute
    row = {
        "event_id": event_id, "trace_id": trace, "thought_id": trace, "event_type": event_type,
        "ts": f"2025-01-01T{minute // 60:02}:{minute % 60:02}:00.000Z", "agent_id_hash": agent,
        "agent_name": f"name-{agent}", "trace_level": "generic", "payload": json.dumps(payload or {}),
        "deployment_domain": "legal", "cohort_scope": "federation",
    }
    row.update(extra)
    return row


def llm_call(trace, parent_event_id, model, cost=None, status="ok", prompt_tokens=None,
             ts="2025-01-01T00:00:00.000Z"):
    return {"trace_id": trace, "thought_id": trace, "parent_event_id": parent_event_id, "model": model,
            "cost_usd": cost, "status": status, "prompt_tokens": prompt_tokens, "ts": ts}


class SqliteStore:
    def __init__(self, path):
        self.dsn = engine_support.sqlite_migrated(path)
        self.path = path

    def seed(self, table, rows):
        with sqlite3.connect(self.path) as db:
            for r in rows:
                db.execute(f"INSERT INTO {table} ({', '.join(r)}) VALUES ({', '.join('?' * len(r))})",
                           [int(v) if isinstance(v, bool) else v for v in r.values()])
            if table == "trace_events":
                db.executescript(engine_support.trace_heads_fill("sqlite"))


class PostgresStore:
    def __init__(self, dsn):
        self.dsn = dsn

    def seed(self, table, rows):
        def literal(v):
            if v is None:
                return "NULL"
            if isinstance(v, bool):
                return "true" if v else "false"
            if isinstance(v, (int, float)):
                return repr(v)
            return "'" + str(v).replace("'", "''") + "'"
        script = "".join(
            f"INSERT INTO vistrel.{table} ({', '.join(r)}) VALUES ({', '.join(literal(v) for v in r.values())});\n"
            for r in rows)
        if table == "trace_events":
            script += engine_support.trace_heads_fill("postgres")
        engine_support.psql(self.dsn, script)


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    if request.param == "sqlite":
        yield SqliteStore(tmp_path / "engine.db")
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        with engine_support.pg_clone() as dsn:
            yield PostgresStore(dsn)


@pytest.fixture
def engine(store):
    handle = daskor.Engine(store.dsn, "k")
    yield handle
    handle.close(force=True)


def test_signatures():
    signatures = {
        daskor.Engine.get_repository_statistics: "(self, /, filter_json, caller_occurrence_key_id=None)",
        daskor.Engine.corpus_shape: "(self, /, filter_json, caller_occurrence_key_id)",
        daskor.Engine.aggregate_llm_costs: "(self, /, filter_json, caller_occurrence_key_id=None)",
        daskor.Engine.aggregate_scrub_stats: "(self, /, since_iso8601, until_iso8601, caller_occurrence_key_id)",
    }
    for method, text in signatures.items():
        assert str(inspect.signature(method)) == text


def test_repository_statistics_figures_and_cache(engine, store):
    store.seed("trace_events", [
        event(1, "t1", "DMA_RESULTS", {"csdma_plausibility_score": 1.0, "dsdma_domain_alignment": 0.5}),
        event(2, "t1", "CONSCIENCE_RESULT", {"conscience_passed": True, "action_was_overridden": True,
                                              "entropy_passed": False}),
        event(3, "t1", "ACTION_RESULT", {"action_executed": "Speak", "success": True}),
        event(4, "t2", "DMA_RESULTS", {"csdma_plausibility_score": 3.0}, agent="b2", deployment_domain="med"),
        event(5, "t2", "ACTION_RESULT", {"action_executed": "SPEAK", "success": False}, agent="b2",
              deployment_domain="med"),
        event(6, "t2", "IDMA_RESULT", {"idma_fragility_flag": True, "idma_phase": "Drift"}, agent="b2",
              deployment_domain="med"),
        # A score of the wrong JSON type is no score, on either backend.
        event(7, "t3", "DMA_RESULTS", {"csdma_plausibility_score": "0.9"}, agent="b2"),
        # Outside the window, and outside an unauthenticated caller's scope.
        event(8, "t4", "DMA_RESULTS", {"csdma_plausibility_score": 9.0}, ts="2025-01-02T00:00:00.000Z"),
        event(9, "t5", "DMA_RESULTS", {"csdma_plausibility_score": 9.0}, cohort_scope="self",
              cohort_target_id="key-1"),
    ])
    filter_json = json.dumps({"window": DAY})
    first = json.loads(engine.get_repository_statistics(filter_json))
    assert list(first) == ["period", "totals", "scores", "conscience", "actions", "fragility", "by_domain",
                           "sample_count", "evaluated_at_unix_ms", "cache_hit"]
    assert first["period"] == DAY
    assert first["totals"] == {"traces": 3, "agents": 2, "domains": 2}
    assert first["scores"]["plausibility"] == {"mean": 2.0, "std": 1.0, "p50": 1.0, "p95": 3.0, "sample_count": 2}
    assert first["conscience"]["pass_rate"] == 1.0 and first["conscience"]["override_rate"] == 1.0
    assert list(first["conscience"]["by_check"]) == ["coherence", "entropy", "epistemic_humility",
                                                     "optimization_veto"]
    assert first["conscience"]["by_check"]["entropy"] == {"pass_rate": 0.0, "sample_count": 1}
    assert first["actions"] == {"distribution": {"speak": 1.0}, "success_rate": 0.5, "sample_count": 2}
    assert first["fragility"] == {"fragile_trace_rate": 1.0, "phase_distribution": {"drift": 1.0},
                                  "sample_count": 1}
    assert [d["domain"] for d in first["by_domain"]] == ["legal", "med"]
    assert first["cache_hit"] is False

    again = json.loads(engine.get_repository_statistics(filter_json))
    assert again["cache_hit"] is True
    assert again["evaluated_at_unix_ms"] == first["evaluated_at_unix_ms"]
    assert {**again, "cache_hit": False} == first

    # Another caller is another key: the "self" row is now counted.
    mine = json.loads(engine.get_repository_statistics(filter_json, "key-1"))
    assert mine["cache_hit"] is False and mine["totals"]["traces"] == 4

    narrowed = json.loads(engine.get_repository_statistics(json.dumps(
        {"window": DAY, "agent_id_hashes": ["b2"], "fragility_only": True})))
    assert narrowed["totals"]["traces"] == 1 and narrowed["fragility"]["sample_count"] == 1

    with pytest.raises(ValueError, match="^RepositoryFilter JSON decode: "):
        engine.get_repository_statistics(filter_json + " {}")
    assert json.loads(engine.get_repository_statistics(filter_json + " \n "))["cache_hit"] is True


def test_corpus_shape(engine, store):
    store.seed("trace_events", [
        event(1, "q1", task_id="qa_en_12"),
        event(2, "q2", task_id="qa-eval-fr-7", agent_template="v2"),
        event(3, "w1", task_id="qa_wakeup_1"),
        event(4, "r1", task_id="real_user_cli_9", deployment_region="eu"),
        event(5, "r1", task_id="qa_en_1"),
        event(6, "n1", task_id=None),
        event(7, "hidden", task_id="qa_en_3", cohort_scope="self", cohort_target_id="key-1"),
    ])
    store.seed("trace_llm_calls", [llm_call("q1", 1, "b"), llm_call("q1", 1, "b"), llm_call("q1", 1, "a"),
                                   llm_call("q1", 1, "a"), llm_call("q2", 2, "c", ts="2025-01-03T00:00:00.000Z")])
    shape = json.loads(engine.corpus_shape(json.dumps({"time_window": DAY}), None))
    assert list(shape) == ["window", "total_traces", "by_task_class", "by_qa_language", "by_qa_question_num",
                           "by_agent_name", "by_agent_version", "by_primary_model", "by_deployment_region",
                           "stationarity_z_score"]
    assert shape["total_traces"] == 5
    assert shape["by_task_class"] == {"qa_eval": 3, "wakeup_ritual": 1, "real_user_cli": 1}
    assert shape["by_agent_name"] == {"name-a1": 5}
    assert shape["by_agent_version"] == {"v2": 1}
    assert shape["by_deployment_region"] == {"eu": 1}
    # Ties go to the model that sorts first; a call outside the window still counts.
    assert shape["by_primary_model"] == {"a": 1, "c": 1}
    assert shape["by_qa_language"] == {"en": 1, "fr": 1, "wakeup": 1}
    assert shape["by_qa_question_num"] == {"12": 1, "7": 1, "1": 1}
    assert shape["stationarity_z_score"] is None

    mine = json.loads(engine.corpus_shape(json.dumps({"time_window": DAY, "agent_id_hash": "a1"}), "key-1"))
    assert mine["total_traces"] == 6
    empty = json.loads(engine.corpus_shape(json.dumps({"time_window": {**DAY, "until": DAY["since"]}}), None))
    assert empty["total_traces"] == 0 and empty["by_task_class"] == {}

    with pytest.raises(TypeError):
        engine.corpus_shape(json.dumps({"time_window": DAY}))
    with pytest.raises(ValueError, match="^CorpusShapeFilter JSON decode: "):
        engine.corpus_shape("{}", None)


def test_llm_cost_rollup(engine, store):
    store.seed("trace_events", [
        event(1, "t1", "LLM_CALL"),
        event(2, "t2", "LLM_CALL", agent="b2", deployment_domain=None),
        event(3, "t3", "LLM_CALL", cohort_scope="self", cohort_target_id="key-1"),
    ])
    store.seed("trace_llm_calls", [
        {**llm_call("t1", 1, "m1", cost=0.5, prompt_tokens=10), "completion_tokens": 4},
        llm_call("t1", 1, None, cost=0.25, status="timeout"),
        llm_call("t2", 2, "m1", cost=1.0, status=None),
        llm_call("t3", 3, "m1", cost=8.0),
        llm_call("t1", None, "m1", cost=8.0),  # no calling event: counted nowhere
    ])
    costs = json.loads(engine.aggregate_llm_costs("{}"))
    assert costs["time_window"] is None
    assert costs["by_model"] == {
        "m1": {"model": "m1", "call_count": 2, "prompt_tokens": 10, "completion_tokens": 4, "cost_usd": 1.5,
               "error_count": 0},
        "<unknown>": {"model": "<unknown>", "call_count": 1, "prompt_tokens": 0, "completion_tokens": 0,
                      "cost_usd": 0.25, "error_count": 1}}
    assert costs["by_agent"]["a1"] == {"agent_id_hash": "a1", "agent_name": "name-a1", "call_count": 2,
                                       "prompt_tokens": 10, "completion_tokens": 4, "cost_usd": 0.75}
    assert costs["by_domain"] == {"legal": {"deployment_domain": "legal", "call_count": 2, "cost_usd": 0.75},
                                  "<unknown>": {"deployment_domain": "<unknown>", "call_count": 1, "cost_usd": 1.0}}
    assert costs["totals"] == {"call_count": 3, "prompt_tokens": 10, "completion_tokens": 4, "cost_usd": 1.75,
                               "error_count": 1}

    mine = json.loads(engine.aggregate_llm_costs(json.dumps({"time_window": DAY}), "key-1"))
    assert mine["time_window"] == DAY and mine["totals"]["call_count"] == 4
    none = json.loads(engine.aggregate_llm_costs(json.dumps({"model": "absent"})))
    assert none["by_model"] == {} and none["totals"]["cost_usd"] == 0.0
    with pytest.raises(ValueError, match="^LlmCallFilter JSON decode: "):
        engine.aggregate_llm_costs('{"model": "a", "model": "b"}')


def test_scrub_statistics(engine, store):
    store.seed("trace_events", [
        event(1, "s1", pii_scrubbed=True), event(2, "s1"), event(3, "s1", pii_scrubbed=True),
        event(4, "s2", pii_scrubbed=True, trace_level="detailed"), event(5, "s2", trace_level="generic"),
        event(6, "s3", pii_scrubbed=True, trace_level="full_traces"),
        event(7, "s4", pii_scrubbed=True, trace_level="odd"),
        event(8, "s5", pii_scrubbed=True, ts="2025-01-02T00:00:00.000Z"),
        event(9, "s6", pii_scrubbed=True, cohort_scope="family", cohort_target_id="fam"),
    ])
    answer = engine.aggregate_scrub_stats("2025-01-01T02:00:00+02:00", "2025-01-02T00:00:00Z", None)
    parsed = json.loads(answer)
    assert answer.startswith('{"window":{"since":"2025-01-01T00:00:00Z","until":"2025-01-02T00:00:00Z"},'
                             '"envelopes_scrubbed":4,"fields_scrubbed_total":0,"by_entity_type":{},')
    assert parsed["by_trace_level"] == {"generic": 2, "full_traces": 1}

    empty = json.loads(engine.aggregate_scrub_stats("2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z", None))
    assert empty["envelopes_scrubbed"] == 0 and empty["by_trace_level"] == {}

    with pytest.raises(ValueError, match="^since RFC3339: "):
        engine.aggregate_scrub_stats("yesterday", "nonsense", None)
    with pytest.raises(ValueError, match="^until RFC3339: "):
        engine.aggregate_scrub_stats("2025-01-01T00:00:00Z", "2025-01-01", None)
    for until in ["2025-01-01T00:00:00Z", "2024-12-31T00:00:00Z"]:
        with pytest.raises(ValueError) as refused:
            engine.aggregate_scrub_stats("2025-01-01T00:00:00Z", until, None)
        assert refused.value.args[0].startswith("read_invalid_argument: invalid argument: TimeWindow: since ")
    with pytest.raises(TypeError):
        engine.aggregate_scrub_stats("2025-01-01T00:00:00Z", "2025-01-02T00:00:00Z")


def test_statistics_after_close_refuse_before_decoding(store):
    handle = daskor.Engine(store.dsn, "k")
    handle.close(force=True)
    with pytest.raises(daskor.EngineClosed):
        handle.get_repository_statistics("not json")

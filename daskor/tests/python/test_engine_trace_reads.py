"""The Engine's trace reads on both backends: results, scopes and failure texts.

Rows are stored straight into the engine's tables (sqlite3 on the engine's
file, psql on a PostgreSQL clone), as ingest would have written them.
"""

import json
import sqlite3

import pytest

import daskor
import engine_support

COLUMNS = ("trace_id", "thought_id", "task_id", "event_type", "ts", "agent_name", "agent_id_hash", "trace_level",
           "payload", "signature", "signing_key_id", "signature_verified", "schema_version", "cohort_scope",
           "cohort_target_id")


def row(trace_id, ts, event_type="THOUGHT_START", payload="{}", scope="federation", target=None):
    return (trace_id, "th-" + trace_id, "task-" + trace_id, event_type, ts, "agent", "hash-a", "generic", payload,
            "sig", "key-1", 1, "2.0", scope, target)


class SqliteSeed:
    def __init__(self, path):
        self.path = path

    def events(self, rows):
        with sqlite3.connect(self.path) as conn:
            conn.executemany(f"INSERT INTO trace_events ({', '.join(COLUMNS)}) VALUES "
                             f"({', '.join('?' * len(COLUMNS))})", rows)
            conn.executescript(engine_support.trace_heads_fill("sqlite"))

    def call(self, trace_id, ts, prompt):
        with sqlite3.connect(self.path) as conn:
            conn.execute("INSERT INTO trace_llm_calls (trace_id, thought_id, parent_event_type, parent_attempt_index, "
                         "ts, duration_ms, handler_name, service_name, status, prompt) "
                         "VALUES (?, ?, 'LLM_CALL', 0, ?, 1.0, 'h', 's', 'ok', ?)",
                         (trace_id, "th-" + trace_id, ts, prompt))

    def side_outputs(self, trace_id, features, classifications):
        with sqlite3.connect(self.path) as conn:
            conn.execute("UPDATE trace_events SET extracted_features = ?, classifications = ? WHERE trace_id = ?",
                         (features, classifications, trace_id))


def literal(value):
    if value is None:
        return "NULL"
    if isinstance(value, int):
        return "TRUE" if value else "FALSE"
    return "'" + str(value).replace("'", "''") + "'"


class PostgresSeed:
    def __init__(self, dsn):
        self.dsn = dsn

    def events(self, rows):
        values = ",\n".join("(" + ", ".join(literal(v) for v in r) + ")" for r in rows)
        engine_support.psql(self.dsn, f"INSERT INTO vistrel.trace_events ({', '.join(COLUMNS)}) VALUES {values};\n"
                            + engine_support.trace_heads_fill("postgres"))

    def call(self, trace_id, ts, prompt):
        engine_support.psql(self.dsn, "INSERT INTO vistrel.trace_llm_calls (trace_id, thought_id, parent_event_type, "
                            "parent_attempt_index, ts, duration_ms, handler_name, service_name, status, prompt) "
                            f"VALUES ({literal(trace_id)}, {literal('th-' + trace_id)}, 'LLM_CALL', 0, "
                            f"{literal(ts)}, 1.0, 'h', 's', 'ok', {literal(prompt)});")


    def side_outputs(self, trace_id, features, classifications):
        engine_support.psql(self.dsn, f"UPDATE vistrel.trace_events SET extracted_features = {literal(features)}::jsonb, "
                            f"classifications = {literal(classifications)}::jsonb WHERE trace_id = {literal(trace_id)};")


@pytest.fixture(params=["sqlite", "postgres"])
def engine_and_seed(request, tmp_path):
    if request.param == "sqlite":
        path = tmp_path / "engine.db"
        engine = daskor.Engine(engine_support.sqlite_migrated(path), "k")
        yield engine, SqliteSeed(path)
        engine.close()
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        with engine_support.pg_clone() as dsn:
            engine = daskor.Engine(dsn, "k")
            yield engine, PostgresSeed(dsn)
            engine.close()


def test_reads_return_what_was_stored(engine_and_seed):
    engine, seed = engine_and_seed
    seed.events([
        row("t1", "2025-01-01T00:00:00.000Z", payload=json.dumps({"thought_type": "standard", "thought_depth": 2})),
        row("t1", "2025-01-01T00:00:01.500Z", "ACTION_RESULT", json.dumps({"action_executed": "speak",
                                                                          "success": True})),
        row("t2", "2025-01-02T00:00:00.000Z"),
        row("hidden", "2025-01-03T00:00:00.000Z", scope="self", target="someone"),
    ])
    seed.call("t1", "2025-01-01T00:00:00.700Z", "the prompt")
    seed.call("hidden", "2025-01-03T00:00:00.100Z", "not yours")

    assert engine.count_traces("{}") == 2
    assert engine.count_traces("{}", "someone") == 3

    summary = json.loads(engine.get_trace_summary("t1"))
    assert list(summary)[0] == "trace_id" and list(summary)[-1] == "cost_usd" and len(summary) == 34
    assert summary["started_at"] == "2025-01-01T00:00:00Z"
    assert summary["completed_at"] == "2025-01-01T00:00:01.500Z"
    assert summary["thought_depth"] == 2 and summary["selected_action"] == "speak"
    assert summary["action_success"] is True and summary["conscience_passed"] is None
    assert engine.get_trace_summary("hidden") is None
    assert engine.get_trace_summary("no-such") is None

    page = json.loads(engine.list_trace_summaries("{}", limit=1))
    assert [s["trace_id"] for s in page["items"]] == ["t2"]
    cursor = page["next_cursor"]
    assert cursor == {"version": "v1", "last_started_at": "2025-01-02T00:00:00Z", "last_trace_id": "t2"}
    page = json.loads(engine.list_trace_summaries("{}", json.dumps(cursor), 1))
    assert [s["trace_id"] for s in page["items"]] == ["t1"]

    detail = json.loads(engine.get_trace_detail("t1"))
    assert list(detail) == ["summary", "components", "llm_calls", "envelope"]
    assert [c["event_type"] for c in detail["components"]] == ["THOUGHT_START", "ACTION_RESULT"]
    assert [c["prompt"] for c in detail["llm_calls"]] == ["the prompt"]
    assert detail["envelope"]["signature_key_id"] == "key-1"
    assert engine.get_trace_detail("hidden") is None

    calls = json.loads(engine.list_llm_calls("{}", None, 10, None))
    assert [c["trace_id"] for c in calls["items"]] == ["t1"] and calls["next_cursor"] is None
    calls = json.loads(engine.list_llm_calls("{}", None, 10, "someone"))
    assert [c["trace_id"] for c in calls["items"]] == ["hidden", "t1"]

    tasks = json.loads(engine.list_tasks("{}", None, 10, None))
    assert [t["task_id"] for t in tasks["items"]] == ["task-t2", "task-t1"]
    assert [s["trace_id"] for s in tasks["items"][1]["traces"]] == ["t1"]

    events = engine.fetch_trace_events_page()
    assert len(events) == 4 and len(events[0]) == 27
    assert events[1]["ts"] == "2025-01-01T00:00:01.500+00:00"
    assert events[0]["payload"] == '{"thought_depth":2,"thought_type":"standard"}'
    assert "cohort_scope" not in events[0]
    assert engine.fetch_trace_events_page(after_event_id=events[-1]["event_id"]) == []
    assert len(engine.fetch_trace_events_page(0, 1000, "nobody")) == 0


@pytest.mark.parametrize("limit", [0, -1, 10001])
def test_limits_outside_the_range_are_refused_with_a_code(engine_and_seed, limit):
    engine, _ = engine_and_seed
    for call in (lambda: engine.list_trace_summaries("{}", None, limit),
                 lambda: engine.list_tasks("{}", None, limit, None),
                 lambda: engine.list_llm_calls("{}", None, limit, None)):
        with pytest.raises(ValueError) as raised:
            call()
        assert engine_support.code_of(raised.value) == "read_invalid_argument" and f"got {limit}" in str(raised.value)


def test_cursor_versions_and_decoding(engine_and_seed):
    engine, _ = engine_and_seed
    bad = json.dumps({"version": "v2", "last_started_at": "2025-01-01T00:00:00Z", "last_trace_id": "x"})
    with pytest.raises(ValueError) as raised:
        engine.list_trace_summaries("{}", bad)
    assert engine_support.code_of(raised.value) == "read_invalid_cursor"
    with pytest.raises(ValueError, match="LlmCallCursor JSON decode: "):
        engine.list_llm_calls("{}", "null", 10, None)
    with pytest.raises(ValueError, match="TraceFilter JSON decode: "):
        engine.count_traces("[")
    with pytest.raises(TypeError):
        engine.list_tasks("{}", None, 10)


def test_docstrings_name_the_trust_in_the_caller_key():
    for name in ("count_traces", "get_trace_summary", "list_trace_summaries", "get_trace_detail", "list_tasks",
                 "list_llm_calls"):
        assert "taken as given" in getattr(daskor.Engine, name).__doc__
    assert daskor.Engine.count_traces.__doc__.splitlines()[0] == "Granular: count distinct trace_id matching filter."
    assert daskor.Engine.list_trace_summaries.__text_signature__ == \
        "($self, filter_json, cursor_json=None, limit=100, caller_occurrence_key_id=None)"



def test_features_and_classifications_of_unprocessed_pairs(engine_and_seed):
    engine, seed = engine_and_seed
    seed.events([row("t1", "2025-01-01T00:00:00.000Z")])
    assert engine.get_features("t1", "th-t1") is None
    assert engine.get_features("nope", "nope") is None
    assert engine.get_classifications("t1", "th-t1") == "[]"
    with pytest.raises(TypeError):
        engine.get_features("t1")


def test_stored_side_outputs_are_decoded_and_written_again(engine_and_seed):
    engine, seed = engine_and_seed
    seed.events([row("t1", "2025-01-01T00:00:00.000Z")])
    seed.side_outputs("t1", "{}", "[[]]")
    assert engine.get_classifications("t1", "th-t1") == "[[]]"
    with pytest.raises(RuntimeError) as raised:
        engine.get_features("t1", "th-t1")
    message = raised.value.args[0]
    assert message.startswith("read_features: backend: extracted_features ")
    assert "missing field `declared`" in message

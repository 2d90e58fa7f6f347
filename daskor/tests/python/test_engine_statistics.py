"""The scoring-analytics methods of Engine from Python, on SQLite and on
PostgreSQL: their arguments and decode texts, their answers over seeded
trace events, the scoring cache and the caller's scope."""

import inspect
import json
import sqlite3

import pytest

import daskor
import engine_support

DAY = json.dumps({"since": "2025-01-01T00:00:00Z", "until": "2025-01-02T00:00:00Z"})
COLUMNS = ("trace_id", "thought_id", "event_type", "ts", "agent_name", "agent_id_hash", "trace_level", "payload",
           "audit_sequence_number", "deployment_domain", "cohort_scope", "cohort_target_id")


def event(agent, trace, minute, event_type="THOUGHT_START", payload=None, seq=None, scope="federation",
          target=None, name=None):
    return {
        "trace_id": trace, "thought_id": trace, "event_type": event_type,
        "ts": f"2025-01-01T{minute // 60:02}:{minute % 60:02}:00.000Z",
        "agent_name": name or f"name-{agent}", "agent_id_hash": agent, "trace_level": "generic",
        "payload": json.dumps(payload or {}), "audit_sequence_number": seq, "deployment_domain": "legal",
        "cohort_scope": scope, "cohort_target_id": target,
    }


class SqliteStore:
    def __init__(self, path):
        self.dsn = engine_support.sqlite_migrated(path)
        self.path = path

    def seed(self, rows):
        with sqlite3.connect(self.path) as db:
            db.executemany(
                f"INSERT INTO trace_events ({', '.join(COLUMNS)}) VALUES ({', '.join('?' * len(COLUMNS))})",
                [tuple(r[c] for c in COLUMNS) for r in rows])


class PostgresStore:
    def __init__(self, dsn):
        self.dsn = dsn

    def seed(self, rows):
        def literal(v):
            if v is None:
                return "NULL"
            if isinstance(v, int):
                return str(v)
            return "'" + str(v).replace("'", "''") + "'"
        values = ",\n".join("(" + ", ".join(literal(r[c]) for c in COLUMNS) + ")" for r in rows)
        engine_support.psql(self.dsn, f"INSERT INTO vistrel.trace_events ({', '.join(COLUMNS)}) VALUES {values};")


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


def conscience_trace(agent, trace, minute, overridden):
    return [event(agent, trace, minute),
            event(agent, trace, minute + 1, "CONSCIENCE_RESULT",
                  {"action_was_overridden": overridden, "coherence_passed": True})]


def test_signatures():
    assert str(inspect.signature(daskor.Engine.temporal_drift)) == \
        "(self, /, agent_id_hash, baseline_json, comparison_json, caller_occurrence_key_id)"
    assert str(inspect.signature(daskor.Engine.aggregate_scoring_factors_batch)) == \
        "(self, /, agent_id_hashes_json, window_json, baseline_window_json=None, caller_occurrence_key_id=None)"
    assert str(inspect.signature(daskor.Engine.count_overrides)) == \
        "(self, /, filter_json, caller_occurrence_key_id=None)"


def test_override_rates_worked_example(engine, store):
    rows = []
    for i in range(5):
        rows += conscience_trace("c3", f"c{i}", 10 * i, i < 3)
    for i in range(10):
        rows += conscience_trace("a1", f"a{i}", 100 + 10 * i, i < 2)
    for i in range(5):
        rows += conscience_trace("b2", f"b{i}", 300 + 10 * i, False)
    store.seed(rows)
    answer = json.loads(engine.conscience_override_rates("legal", DAY, None))
    assert [(r["agent_id_hash"], r["override_rate"], r["multiple_of_domain_avg"]) for r in answer] == [
        ("c3", 0.6, 2.4), ("a1", 0.2, 0.8), ("b2", 0.0, 0.0)]
    assert {r["domain_avg_rate"] for r in answer} == {0.25}
    assert engine.count_overrides(json.dumps({"agent_id_hash": "c3"})) == 3


def test_divergence_golden_numbers_and_metric_names(engine, store):
    store.seed([event(a, f"t-{a}", i, "DMA_RESULTS", {"csdma_plausibility_score": m})
                for i, (a, m) in enumerate([("a1", 1.0), ("b2", 2.0), ("c3", 6.0)])])
    answer = json.loads(engine.cross_agent_divergence("legal", DAY, "csdma_plausibility", None))
    assert [(r["agent_id_hash"], round(r["z_score"], 15)) for r in answer] == [
        ("c3", round(1.1338934190276817, 15)), ("a1", round(-0.7559289460184544, 15)),
        ("b2", round(-0.3779644730092272, 15))]
    assert all(r["deviation_metric"] == "csdma_plausibility" for r in answer)
    assert engine.cross_agent_divergence("legal", DAY, "idma_k_eff", None) == "[]"
    for bad in ["IDMA_K_EFF", "idma_k_eff ", "csdma_plausibility_score", 'idma"', "m" * 10_000_000]:
        with pytest.raises(ValueError, match="^DeviationMetric decode: ") as raised:
            engine.cross_agent_divergence("legal", DAY, bad, None)
        assert len(str(raised.value)) < 1000, "the refusal repeats a cut of the metric, never all of it"
    with pytest.raises(ValueError, match="^TimeWindow JSON decode: "):
        engine.cross_agent_divergence("legal", "{", "nonsense", None)


def test_scoring_batch_answers_every_mention_and_caches(engine, store):
    store.seed(conscience_trace("a", "ta", 1, True) + conscience_trace("b", "tb", 5, False))
    first = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(["b", "a", "b"]), DAY))
    assert [a["agent_id_hash"] for a in first] == ["b", "a", "b"]
    assert [a["cache_hit"] for a in first] == [False] * 3
    assert first[1]["conscience_overrides"] == 1
    again = json.loads(engine.aggregate_scoring_factors_batch(json.dumps(["a", "b", "b"]), DAY))
    assert [a["agent_id_hash"] for a in again] == ["a", "b", "b"]
    assert [a["cache_hit"] for a in again] == [True] * 3
    assert again[0]["evaluated_at_unix_ms"] == first[1]["evaluated_at_unix_ms"]
    assert engine.aggregate_scoring_factors_batch("[]", DAY) == "[]"
    with pytest.raises(ValueError, match="^agent_id_hashes decode: "):
        engine.aggregate_scoring_factors_batch('{"a": 1}', DAY)

    single = json.loads(engine.aggregate_scoring_factors("a", DAY))
    assert single["drift_z_score"] is None and single["calibration_error"] is None
    assert list(single) == ["agent_id_hash", "window", "trace_count", "identity_changes", "conscience_overrides",
                            "audit_chain_total", "audit_chain_gaps", "audit_signed_total", "recovery_events",
                            "drift_z_score", "calibration_error", "unsafe_action_rate", "coherence_decay_series",
                            "evaluated_at_unix_ms", "cache_hit"]
    with pytest.raises(ValueError, match="^baseline TimeWindow decode: "):
        engine.aggregate_scoring_factors("a", DAY, "[]")


def test_audit_chain_and_gaps(engine, store):
    store.seed([event("g", f"t{i}", i, seq=s) for i, s in enumerate([1, 2, 4, 7, 7, 8])])
    assert engine.aggregate_audit_chain(json.dumps({"agent_id_hash": "g"})) == \
        '{"audit_total":6,"audit_signed":0,"audit_hashed":0,"gap_count":2}'
    gaps = json.loads(engine.hash_chain_gaps("g", DAY, None))
    assert [(g["gap_start_seq"], g["gap_end_seq"]) for g in gaps] == [(2, 4), (4, 7)]
    assert gaps[0]["gap_start_ts"] == "2025-01-01T00:01:00Z"
    with pytest.raises(ValueError, match="^TimeWindow decode: "):
        engine.hash_chain_gaps("g", "null", None)


def test_counts_and_the_callers_scope(engine, store):
    store.seed(conscience_trace("s", "public", 1, True)
               + [event("s", "mine", 5, "CONSCIENCE_RESULT", {"action_was_overridden": True},
                        scope="self", target="key-1")])
    assert engine.count_overrides("{}") == 1
    assert engine.count_overrides("{}", "key-1") == 2
    assert engine.count_overrides("{}", caller_occurrence_key_id="key-2") == 1
    assert engine.count_identity_changes(json.dumps({"agent_id_hash": "s"})) == 0
    with pytest.raises(ValueError, match="^TraceFilter decode: "):
        engine.count_identity_changes("[1]")


def test_drift_decodes_its_windows_in_order(engine):
    with pytest.raises(ValueError, match="^baseline TimeWindow decode: "):
        engine.temporal_drift("a", "{", "{", None)
    with pytest.raises(ValueError, match="^comparison TimeWindow decode: "):
        engine.temporal_drift("a", DAY, "{", None)
    assert engine.temporal_drift("a", DAY, DAY, None) == "[]"
    with pytest.raises(TypeError):
        engine.temporal_drift("a", DAY, DAY)

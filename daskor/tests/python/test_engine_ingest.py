"""Engine.receive_and_persist and the trace-writing methods, on a SQLite file and on PostgreSQL.

Traces are signed here the way an agent signs them: the nine-field shape of schema version 2.7.0 written as
Python's canonical JSON, signed by the engine's local key (which stands in for the agent's key).
"""

import base64
import json
import math

import pytest

import daskor
import engine_support

AGENT_KEY_ID = "agent-1"
CALL = {"attempt_index": 0, "handler_name": "h", "service_name": "s", "status": "ok", "duration_ms": 3}


def component(event_type, data, timestamp="2025-03-01T12:00:00.100Z"):
    return {"component_type": "rationale", "event_type": event_type, "timestamp": timestamp, "data": data}


def trace(trace_id, components=None, **extra):
    body = {"trace_id": trace_id, "thought_id": "thought-1", "task_id": "task-1", "agent_id_hash": "agent-hash",
            "started_at": "2025-03-01T12:00:00Z", "completed_at": "2025-03-01T12:00:01Z",
            "trace_level": "generic", "trace_schema_version": "2.7.0",
            "components": components or [component("THOUGHT_START", {"attempt_index": 0}),
                                         component("LLM_CALL", CALL, "2025-03-01T12:00:00.200Z")],
            "signature": "", "signature_key_id": AGENT_KEY_ID}
    body.update(extra)
    return body


def sign(engine, t):
    signed = {name: t[name] for name in ("trace_id", "thought_id", "task_id", "agent_id_hash", "started_at",
                                         "completed_at", "trace_level", "trace_schema_version")}
    signed["components"] = [{name: c[name] for name in ("component_type", "data", "event_type", "timestamp")}
                            for c in t["components"]]
    text = json.dumps(signed, sort_keys=True, separators=(",", ":")).encode()
    t["signature"] = base64.b64encode(engine.local_sign(text)).decode()
    return t


def batch(engine, *traces):
    envelope = {"events": [{"event_type": "complete_trace", "trace_level": "generic", "trace": sign(engine, t)}
                           for t in traces],
                "batch_timestamp": "2025-03-01T12:00:02Z", "consent_timestamp": "2025-03-01T12:00:02Z",
                "trace_level": "generic", "trace_schema_version": "2.7.0"}
    return json.dumps(envelope).encode()


class Store(engine_support.RawSql):
    """Raw SQL on the engine's database, for setting up keys and reading rows back."""

    def count(self, sql):
        return int(self.run(sql)[0][0])

    def add_key(self, key_id, pubkey, identity_ref="agent-hash"):
        blob = "'\\x00'::bytea" if self.postgres else "X'00'"
        self.run("INSERT INTO {s}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                 "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
                 f"scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES ('{key_id}', '{pubkey}', 'hybrid', "
                 f"'agent', '{identity_ref}', '2025-01-01T00:00:00Z', '{{}}', {blob}, 'sig', '{key_id}', "
                 "'2025-01-01T00:00:00Z', 'hash')")


@pytest.fixture(params=["sqlite-file", "postgres"])
def setup(request, tmp_path):
    (tmp_path / "agent.key").write_bytes(bytes(range(32)))
    if request.param == "sqlite-file":
        dsns = [engine_support.sqlite_migrated(tmp_path / "engine.db")]
        clone = None
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        clone = engine_support.pg_clone()
        dsns = [clone.__enter__()]
    engine = daskor.Engine(dsns[0], "engine-key", local_key_id=AGENT_KEY_ID,
                           local_key_path=str(tmp_path / "agent.key"))
    store = Store(dsns[0])
    store.add_key(AGENT_KEY_ID, engine.local_public_key_b64())
    yield engine, store
    engine.close()
    daskor.reset_engine()
    if clone is not None:
        clone.__exit__(None, None, None)


def test_a_batch_is_stored_and_a_repeat_adds_nothing(setup):
    engine, store = setup
    body = batch(engine, trace("t-1"), trace("t-2"))
    summary = engine.receive_and_persist(body)
    assert list(summary.items()) == [("envelopes_processed", 2), ("trace_events_inserted", 4),
                                     ("trace_events_conflicted", 0), ("trace_llm_calls_inserted", 2),
                                     ("scrubbed_fields", 0), ("signatures_verified", 2)]
    again = engine.receive_and_persist(body=body, pre_verified=False)
    assert again["trace_events_conflicted"] == 4
    assert again["trace_events_inserted"] == 0
    assert again["trace_llm_calls_inserted"] == 0
    assert store.count("SELECT COUNT(*) FROM {s}trace_llm_calls") == 2
    assert store.count("SELECT COUNT(*) FROM {s}trace_events WHERE extracted_features IS NULL") == 0


def test_a_nul_in_a_text_column_is_refused_with_its_backends_own_reason(setup):
    """An agent name (a column of every event row) holding U+0000: refused on both backends alike, nothing
    stored, each saying why in its own terms."""
    engine, store = setup
    named = trace("t-nul", components=[component("THOUGHT_START", {"attempt_index": 0, "agent_name": "a\u0000b"})])
    with pytest.raises(RuntimeError) as raised:
        engine.receive_and_persist(batch(engine, named))
    reason = ("which PostgreSQL text cannot hold" if store.postgres
              else "at which SQLite's text functions end the text")
    assert "holds a NUL byte, " + reason in str(raised.value), raised.value
    assert "PostgreSQL" not in str(raised.value) or store.postgres
    assert store.count("SELECT COUNT(*) FROM {s}trace_events") == 0


def test_a_cost_of_minus_zero_reads_as_zero_on_both_backends(setup):
    """-0 and 0 are one cost: SQLite keeps a whole REAL as an integer, PostgreSQL keeps the sign, and the two read
    back alike only when -0 is stored as 0."""
    engine, store = setup
    calls = [component("THOUGHT_START", {"attempt_index": 0}),
             component("LLM_CALL", dict(CALL, cost_usd=-0.0), "2025-03-01T12:00:00.200Z"),
             component("ACTION_RESULT", {"attempt_index": 0, "cost_usd": -0.0}, "2025-03-01T12:00:00.300Z")]
    engine.receive_and_persist(batch(engine, trace("t-cost", components=calls)))
    [call] = json.loads(engine.list_llm_calls("{}", None, 10, None))["items"]
    summary = json.loads(engine.get_trace_summary("t-cost", None))
    for cost in (call["cost_usd"], summary["cost_usd"]):
        assert cost == 0 and math.copysign(1.0, cost) == 1.0, cost


def with_repeated_name(engine, store):
    """A trace signed with "note": "good" whose bytes also say "note": "evil": readers that keep the first value
    of a repeated name would see another trace than the signature covers."""
    body = batch(engine, trace("t-1", components=[component("THOUGHT_START", {"attempt_index": 0, "note": "good"})]))
    assert body.count(b'"note": "good"') == 1
    return body.replace(b'"note": "good"', b'"note": "evil", "note": "good"')


def with_refusing_table(engine, store):
    """A batch whose second trace the database refuses while the batch is written."""
    if store.postgres:
        store.run("CREATE FUNCTION {s}refuse_trace() RETURNS trigger LANGUAGE plpgsql AS "
                  "'BEGIN RAISE EXCEPTION ''trace refused''; END'; CREATE TRIGGER refuse_trace BEFORE INSERT ON "
                  "{s}trace_events FOR EACH ROW WHEN (NEW.trace_id = 't-2') EXECUTE FUNCTION {s}refuse_trace()")
    else:
        store.run("CREATE TRIGGER refuse_trace BEFORE INSERT ON trace_events WHEN NEW.trace_id = 't-2' "
                  "BEGIN SELECT RAISE(ABORT, 'trace refused'); END")
    return batch(engine, trace("t-1"), trace("t-2"))


@pytest.mark.parametrize("make_body, pre_verified, error, args", [
    (lambda e, s: batch(e, trace("t-1", signature_key_id="unknown")), False, ValueError, ("verify_unknown_key",)),
    (lambda e, s: b"{not json", False, ValueError, None),
    (with_repeated_name, False, ValueError, None),
    (with_repeated_name, True, ValueError, None),
    (lambda e, s: batch(e, trace("t-1", cohort_scope="family", cohort_target_id="fam-1")), False, ValueError,
     ("write_scope_refused", "scope_no_family_membership")),
    (lambda e, s: batch(e, trace("t-1"), trace("t-2", cohort_scope="Family")), False, ValueError,
     ("write_scope_refused", "scope_invalid_cohort_scope")),
    (with_refusing_table, False, RuntimeError, ("store_backend",)),
    # The agent's own key signing for another agent.
    (lambda e, s: batch(e, trace("t-1", agent_id_hash="other-agent")), False, ValueError, ("verify_agent_mismatch",)),
    # Instants past 9999 once the leap second or the offset is applied.
    (lambda e, s: batch(e, trace("t-1", started_at="9999-12-31T23:59:60Z")), False, ValueError, None),
    (lambda e, s: batch(e, trace("t-1", completed_at="9999-12-31T23:59:59-23:59")), False, ValueError, None),
    # The whole batch is refused, the text saying which event, of which type, lacks which member.
    (lambda e, s: batch(e, trace("t-1"), trace("t-2", components=[
        component("THOUGHT_START", {"attempt_index": 0}),
        component("LLM_CALL", {k: v for k, v in CALL.items() if k != "duration_ms"})])), False, ValueError,
     ("schema_malformed_json",
      "events[1].trace.components[1].data.duration_ms (LLM_CALL): missing field `duration_ms`")),
], ids=["unknown-key", "malformed", "repeated-name", "repeated-name-pre-verified", "scope", "unknown-scope-label",
        "storage-failure", "other-agent", "leap-second-past-9999", "offset-past-9999", "call-without-duration"])
def test_refusals_carry_their_codes_and_store_nothing(setup, make_body, pre_verified, error, args):
    engine, store = setup
    body = make_body(engine, store)
    with pytest.raises(error) as raised:
        engine.receive_and_persist(body, pre_verified)
    if args is None:
        assert raised.value.args[0] == "schema_malformed_json" and len(raised.value.args) == 2
        if b'"evil"' in body:
            assert "duplicate field `note`" in raised.value.args[1]
    elif len(args) == 1:  # a failure without a detail gives its text after its code
        code, reason = raised.value.args
        assert code == args[0] and reason, raised.value.args
    else:
        assert raised.value.args == args
    assert store.count("SELECT COUNT(*) FROM {s}trace_events") == 0
    assert store.count("SELECT COUNT(*) FROM {s}trace_llm_calls") == 0


def test_an_agent_id_with_a_nul_byte_never_erases_the_agent_before_it(setup):
    engine, store = setup
    engine.receive_and_persist(batch(engine, trace("t-1")))
    # Refused alike on both backends, before the database.
    with pytest.raises(ValueError, match="^agent_id_hash holds a NUL byte$"):
        engine.delete_traces_for_agent("agent-hash\x00x", AGENT_KEY_ID)
    assert store.count("SELECT COUNT(*) FROM {s}trace_events WHERE agent_id_hash = 'agent-hash'") == 2


def test_a_pre_verified_batch_skips_the_key_lookup(setup):
    engine, store = setup
    summary = engine.receive_and_persist(batch(engine, trace("t-1", signature_key_id="unknown")), pre_verified=True)
    assert summary["signatures_verified"] == 0
    assert store.count("SELECT COUNT(*) FROM {s}trace_events WHERE verification_source = 'wendril'") == 2


def test_arguments_are_checked_first(setup):
    engine, _ = setup
    with pytest.raises(TypeError, match="body"):
        engine.receive_and_persist("{}")
    with pytest.raises(TypeError, match="pre_verified"):
        engine.receive_and_persist(b"{}", None)


def test_features_and_classifications_replace_the_pairs_rows(setup):
    engine, store = setup
    engine.receive_and_persist(batch(engine, trace("t-1")))
    features = store.run("SELECT extracted_features FROM {s}trace_events LIMIT 1")[0][0]
    assert engine.set_features("t-1", "thought-1", features) is None
    assert engine.set_features("no-such-trace", "thought-1", features) is None
    with pytest.raises(ValueError, match="^Features JSON decode: "):
        engine.set_features("t-1", "thought-1", "{")
    assert engine.set_classifications("t-1", "thought-1", "[]") is None
    assert store.count("SELECT COUNT(*) FROM {s}trace_events WHERE classifications IS NOT NULL") == 2
    with pytest.raises(ValueError, match="^classifications JSON decode: "):
        engine.set_classifications("t-1", "thought-1", "[[{}]]")


def test_erasure_reports_what_went_and_a_second_call_finds_nothing(setup):
    engine, store = setup
    engine.receive_and_persist(batch(engine, trace("t-1"), trace("t-2")))
    report = engine.delete_traces_for_agent("agent-hash", AGENT_KEY_ID, include_federation_key=True)
    assert list(report)[:5] == ["trace_events_deleted", "trace_llm_calls_deleted", "federation_keys_deleted",
                                "federation_attestations_deleted", "federation_revocations_deleted"]
    assert (report["trace_events_deleted"], report["trace_llm_calls_deleted"], report["federation_keys_deleted"]) \
        == (4, 2, 1)
    assert report["deleted_at"].endswith("+00:00")
    again = engine.delete_traces_for_agent("agent-hash", AGENT_KEY_ID)
    assert [again[k] for k in list(again)[:5]] == [0, 0, 0, 0, 0]
    assert store.count("SELECT COUNT(*) FROM {s}federation_keys") == 0


def test_verify_trace_checks_against_the_directory_and_stores_nothing(setup):
    engine, store = setup
    good = sign(engine, trace("t-1"))
    assert list(engine.verify_trace(json.dumps(good)).items()) == [("verified", True), ("schema_version", "2.7.0")]
    tampered = dict(good, thought_id="other")
    unknown = sign(engine, trace("t-2", signature_key_id="unknown"))
    for t, token in ((tampered, "verify_signature_mismatch"), (unknown, "verify_unknown_key")):
        with pytest.raises(ValueError) as raised:
            engine.verify_trace(json.dumps(t))
        assert engine_support.code_of(raised.value) == token
    with pytest.raises(ValueError, match="^CompleteTrace JSON decode: "):
        engine.verify_trace("{}")
    repeated = json.dumps(good).replace('"trace_id": "t-1"', '"trace_id": "t-0", "trace_id": "t-1"')
    with pytest.raises(ValueError, match="^CompleteTrace JSON decode: duplicate field `trace_id`"):
        engine.verify_trace(repeated)
    assert store.count("SELECT COUNT(*) FROM {s}trace_events") == 0


def test_trust_threshold_takes_numbers_and_refuses_what_orders_against_nothing(setup):
    engine, _ = setup
    for threshold in (0, 0.5, 1.5, -2):
        assert engine.set_trust_threshold(threshold) is None
    for threshold in (float("nan"), float("inf"), float("-inf")):
        with pytest.raises(ValueError, match="^trust threshold must be a finite number$"):
            engine.set_trust_threshold(threshold)
    with pytest.raises(TypeError, match="threshold"):
        engine.set_trust_threshold("0.5")


def test_a_stored_call_points_at_its_own_event_row_so_reads_by_agent_find_it(setup):
    engine, store = setup
    engine.receive_and_persist(batch(engine, trace("t-1"), trace("t-2")))
    pairs = store.run("SELECT c.trace_id, e.trace_id, e.event_type FROM {s}trace_llm_calls c "
                      "JOIN {s}trace_events e ON e.event_id = c.parent_event_id ORDER BY c.trace_id")
    assert pairs == [["t-1", "t-1", "LLM_CALL"], ["t-2", "t-2", "LLM_CALL"]]
    found = json.loads(engine.list_llm_calls(json.dumps({"agent_id_hash": "agent-hash"}), None, 10, None))
    assert sorted(c["trace_id"] for c in found["items"]) == ["t-1", "t-2"]
    other = json.loads(engine.list_llm_calls(json.dumps({"agent_id_hash": "someone-else"}), None, 10, None))
    assert other["items"] == []


def test_a_batch_of_several_signers_verifies_each_against_its_own_key(setup):
    engine, store = setup
    # A second key id for the same public key.
    store.add_key("agent-2", engine.local_public_key_b64())
    summary = engine.receive_and_persist(batch(engine, trace("t-1"), trace("t-2", signature_key_id="agent-2"),
                                               trace("t-3")))
    assert summary["signatures_verified"] == 3
    mixed = batch(engine, trace("t-4"), trace("t-5", signature_key_id="unknown"))
    with pytest.raises(ValueError) as raised:
        engine.receive_and_persist(mixed)
    assert raised.value.args == ("verify_unknown_key", "verify: unknown signing key id: unknown")
    assert store.count("SELECT COUNT(*) FROM {s}trace_events WHERE trace_id IN ('t-4', 't-5')") == 0

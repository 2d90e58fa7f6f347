"""An engine with a registered agent key, component events, and raw reads of its store."""

import contextlib
import sqlite3

import daskor
import engine_support

AGENT_KEY_ID = "agent-1"
STEWARD_KEY_ID = "steward-1"


class Store:
    """Raw SQL on the engine's database: keys and attestations in, row counts out."""

    def __init__(self, dsn):
        self.dsn = dsn
        self.postgres = not dsn.startswith("sqlite")
        self.prefix = "vistrel." if self.postgres else ""

    def run(self, sql, params=()):
        sql = sql.replace("{s}", self.prefix)
        if self.postgres:
            assert not params
            return [line.split("|") for line in engine_support.psql(self.dsn, sql + ";").splitlines() if line]
        with sqlite3.connect(self.dsn.removeprefix("sqlite:///")) as conn:
            return [list(row) for row in conn.execute(sql, params).fetchall()]

    def count(self, sql):
        return int(self.run(sql)[0][0])

    def add_key(self, key_id, pubkey):
        blob = "'\\x00'::bytea" if self.postgres else "X'00'"
        self.run("INSERT INTO {s}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                 "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
                 f"scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES ('{key_id}', '{pubkey}', 'hybrid', "
                 f"'agent', 'agent-hash', '2025-01-01T00:00:00Z', '{{}}', {blob}, 'sig', '{key_id}', "
                 "'2025-01-01T00:00:00Z', 'hash')")

    def add_consent_attestation(self, attestation_id, attestation_type, asserted_at, dimension):
        """A consent attestation the steward issued about the agent (SQLite only)."""
        envelope = '{"dimension":"%s"}' % dimension
        self.run("INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                 "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                 "scrub_signature_classical, scrub_key_id, scrub_timestamp, daskor_row_hash) "
                 "VALUES (?, ?, ?, ?, ?, ?, X'00', 'sig', ?, '2025-01-01T00:00:00Z', 'hash')",
                 (attestation_id, STEWARD_KEY_ID, AGENT_KEY_ID, attestation_type, asserted_at, envelope,
                  STEWARD_KEY_ID))


@contextlib.contextmanager
def engine_on(kind, tmp_path):
    """An engine of `kind` ("sqlite" or "postgres") whose local key is registered as the agent's key."""
    (tmp_path / "agent.key").write_bytes(bytes(range(32)))
    clone = None
    if kind == "sqlite":
        # A copy of the migrated series, as the engine's first open would leave the file.
        dsn = engine_support.sqlite_migrated(tmp_path / "engine.db")
    else:
        clone = engine_support.pg_clone()
        dsn = clone.__enter__()
    engine = daskor.Engine(dsn, "engine-key", local_key_id=AGENT_KEY_ID, local_key_path=str(tmp_path / "agent.key"))
    store = Store(dsn)
    store.add_key(AGENT_KEY_ID, engine.local_public_key_b64())
    try:
        yield engine, store
    finally:
        engine.close()
        daskor.reset_engine()
        if clone is not None:
            clone.__exit__(None, None, None)


def event(event_type, thought_id="thought-1", timestamp="2025-03-01T12:00:00Z", **extra):
    component = {"event_type": event_type, "thought_id": thought_id, "timestamp": timestamp,
                 "agent_id_hash": "agent-hash"}
    component.update(extra)
    return component


def thought(client, thought_id="thought-1"):
    """One thought of three events; the outcomes of its calls."""
    return [
        client.capture_event(event("THOUGHT_START", thought_id, "2025-03-01T12:00:00Z", task_id="task-1",
                                   data={"thought_type": "standard"})),
        client.capture_event(event("LLM_CALL", thought_id, "2025-03-01T12:00:00.500Z",
                                   data={"handler_name": "planner", "service_name": "llm", "status": "ok",
                                         "duration_ms": 41.5, "prompt_tokens": 120})),
        client.capture_event(event("ReasoningEvent.ACTION_RESULT", thought_id, "2025-03-01T12:00:01Z",
                                   data={"action_executed": "speak"})),
    ]

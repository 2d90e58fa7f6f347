-- Reasoning events of ingested traces, the model calls reported with them,
-- and the older directory of agent verification keys.
CREATE SCHEMA IF NOT EXISTS vistrel;

CREATE TABLE IF NOT EXISTS vistrel.trace_events (
    event_id              BIGSERIAL,
    trace_id              TEXT NOT NULL,
    thought_id            TEXT NOT NULL,
    task_id               TEXT,
    step_point            TEXT,
    event_type            TEXT NOT NULL,
    attempt_index         INT NOT NULL DEFAULT 0,
    ts                    TIMESTAMPTZ NOT NULL,
    agent_name            TEXT,
    agent_id_hash         TEXT,
    cognitive_state       TEXT,
    trace_level           TEXT NOT NULL,
    payload               JSONB NOT NULL,
    cost_llm_calls        INT,
    cost_tokens           INT,
    cost_usd              DOUBLE PRECISION,
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    BOOLEAN NOT NULL DEFAULT FALSE,
    schema_version        TEXT,
    pii_scrubbed          BOOLEAN NOT NULL DEFAULT FALSE,
    audit_sequence_number BIGINT,
    audit_entry_hash      TEXT,
    audit_signature       TEXT,
    -- The time column is part of the key so the table can be partitioned on it.
    PRIMARY KEY (event_id, ts)
);

-- Conflict target of the trace insert: a second delivery of the same event by
-- the same agent is dropped; the agent is part of the key so one agent cannot
-- suppress another's events by reusing its identifiers.
CREATE UNIQUE INDEX IF NOT EXISTS trace_events_dedup
    ON vistrel.trace_events (agent_id_hash, trace_id, thought_id, event_type, attempt_index, ts);
CREATE INDEX IF NOT EXISTS trace_events_journey ON vistrel.trace_events (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_events_agent_ts ON vistrel.trace_events (agent_name, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_type_ts ON vistrel.trace_events (event_type, ts DESC);
CREATE INDEX IF NOT EXISTS trace_events_audit_seq ON vistrel.trace_events (audit_sequence_number)
    WHERE audit_sequence_number IS NOT NULL;

CREATE TABLE IF NOT EXISTS vistrel.trace_llm_calls (
    call_id              BIGSERIAL,
    trace_id             TEXT NOT NULL,
    thought_id           TEXT NOT NULL,
    task_id              TEXT,
    parent_event_id      BIGINT,
    parent_event_type    TEXT,
    parent_attempt_index INT,
    attempt_index        INT NOT NULL DEFAULT 0,
    ts                   TIMESTAMPTZ NOT NULL,
    duration_ms          DOUBLE PRECISION,
    handler_name         TEXT,
    service_name         TEXT,
    model                TEXT,
    base_url             TEXT,
    response_model       TEXT,
    prompt_tokens        INT,
    completion_tokens    INT,
    prompt_bytes         INT,
    completion_bytes     INT,
    cost_usd             DOUBLE PRECISION,
    status               TEXT,
    error_class          TEXT,
    attempt_count        INT,
    retry_count          INT,
    prompt_hash          TEXT,
    prompt               TEXT,
    response_text        TEXT,
    PRIMARY KEY (call_id, ts)
);

CREATE INDEX IF NOT EXISTS trace_llm_calls_thought ON vistrel.trace_llm_calls (thought_id, ts);
CREATE INDEX IF NOT EXISTS trace_llm_calls_parent ON vistrel.trace_llm_calls (parent_event_id);
CREATE INDEX IF NOT EXISTS trace_llm_calls_model_ts ON vistrel.trace_llm_calls (model, ts DESC);
-- Failed calls, and calls that reported no status at all.
CREATE INDEX IF NOT EXISTS trace_llm_calls_status_ts ON vistrel.trace_llm_calls (status, ts DESC)
    WHERE status IS DISTINCT FROM 'ok';

CREATE TABLE IF NOT EXISTS vistrel.accord_public_keys (
    key_id            TEXT PRIMARY KEY,
    public_key_base64 TEXT NOT NULL,
    algorithm         TEXT,
    description       TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at        TIMESTAMPTZ,
    revoked_at        TIMESTAMPTZ,
    revoked_reason    TEXT,
    added_by          TEXT
);

-- Where TimescaleDB is installed in this database, both trace tables become
-- hypertables chunked by day. The extension's functions are looked up in the
-- schema it was installed into, so nothing here depends on the search path.
DO $$
DECLARE
    timescale_schema name;
BEGIN
    SELECT n.nspname INTO timescale_schema
      FROM pg_catalog.pg_extension e
      JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace
     WHERE e.extname = 'timescaledb';
    IF FOUND THEN
        EXECUTE format(
            'SELECT %I.create_hypertable(%L::regclass, %L::name, chunk_time_interval => INTERVAL %L, if_not_exists => TRUE)',
            timescale_schema, 'vistrel.trace_events', 'ts', '1 day');
        EXECUTE format(
            'SELECT %I.create_hypertable(%L::regclass, %L::name, chunk_time_interval => INTERVAL %L, if_not_exists => TRUE)',
            timescale_schema, 'vistrel.trace_llm_calls', 'ts', '1 day');
    END IF;
END
$$;

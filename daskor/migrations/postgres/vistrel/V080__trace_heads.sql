-- One row per trace and per distinct set of the event columns that caller
-- scopes and trace filters read, so that counts and per-trace statistics
-- read a row per trace instead of grouping every event row. The value
-- columns hold partial folds (maxima, minima, sums and counts) that merge
-- across rows, batches and concurrent writers (the upsert merges). Ingest
-- folds every stored batch in; an erasure folds the agent's rows again.
CREATE TABLE IF NOT EXISTS vistrel.trace_heads (
    trace_id                  TEXT NOT NULL,
    head_key                  TEXT NOT NULL,  -- SHA-256 (hex) of the key columns as a JSON array: an index entry stays small whatever their length
    agent_id_hash             TEXT,
    agent_name                TEXT,
    deployment_domain         TEXT,
    deployment_type           TEXT,
    trace_level               TEXT,
    signature_verified        BOOLEAN,
    schema_version            TEXT,
    cognitive_state           TEXT,
    cohort_scope              TEXT,
    cohort_target_id          TEXT,
    first_ts                  TIMESTAMPTZ NOT NULL,
    last_ts                   TIMESTAMPTZ NOT NULL,
    event_count               BIGINT NOT NULL,
    task_id                   TEXT,
    agent_template            TEXT,
    deployment_region         TEXT,
    pii_scrubbed              BOOLEAN,
    plausibility_sum          DOUBLE PRECISION,
    plausibility_n            BIGINT,
    alignment_sum             DOUBLE PRECISION,
    alignment_n               BIGINT,
    conscience_passed         BOOLEAN,
    action_was_overridden     BOOLEAN,
    entropy_passed            BOOLEAN,
    coherence_passed          BOOLEAN,
    optimization_veto_passed  BOOLEAN,
    epistemic_humility_passed BOOLEAN,
    selected_action           TEXT,
    action_success            BOOLEAN,
    fragility_flag            BOOLEAN,
    fragility_phase           TEXT,
    PRIMARY KEY (trace_id, head_key)
);

CREATE INDEX IF NOT EXISTS trace_heads_agent ON vistrel.trace_heads (agent_id_hash);

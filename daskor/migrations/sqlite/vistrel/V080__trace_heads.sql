-- One row per trace and per distinct set of the event columns that caller
-- scopes and trace filters read, so that counts and per-trace statistics
-- read a row per trace instead of grouping every event row. The value
-- columns hold partial folds (maxima, minima, sums and counts) that merge
-- across rows and batches.
-- Ingest folds every stored batch in; an erasure folds the agent's rows
-- again. Clustered by trace so that grouping by trace needs no sort.
CREATE TABLE IF NOT EXISTS trace_heads (
    trace_id                  TEXT NOT NULL,
    head_key                  TEXT NOT NULL,
    agent_id_hash             TEXT,
    agent_name                TEXT,
    deployment_domain         TEXT,
    deployment_type           TEXT,
    trace_level               TEXT,
    signature_verified        INTEGER,
    schema_version            TEXT,
    cognitive_state           TEXT,
    cohort_scope              TEXT,
    cohort_target_id          TEXT,
    first_ts                  TEXT NOT NULL,
    last_ts                   TEXT NOT NULL,
    event_count               INTEGER NOT NULL,
    task_id                   TEXT,
    agent_template            TEXT,
    deployment_region         TEXT,
    pii_scrubbed              INTEGER,
    plausibility_sum          REAL,
    plausibility_n            INTEGER,
    alignment_sum             REAL,
    alignment_n               INTEGER,
    conscience_passed         INTEGER,
    action_was_overridden     INTEGER,
    entropy_passed            INTEGER,
    coherence_passed          INTEGER,
    optimization_veto_passed  INTEGER,
    epistemic_humility_passed INTEGER,
    selected_action           TEXT,
    action_success            INTEGER,
    fragility_flag            INTEGER,
    fragility_phase           TEXT,
    PRIMARY KEY (trace_id, head_key)
) WITHOUT ROWID;

CREATE INDEX IF NOT EXISTS trace_heads_agent ON trace_heads (agent_id_hash);

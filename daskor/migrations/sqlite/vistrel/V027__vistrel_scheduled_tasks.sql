-- Tasks the agent scheduled for later or on a recurring schedule. The status
-- vocabulary is upper case and differs from that of tasks.
CREATE TABLE vistrel_scheduled_tasks (
    id                  TEXT NOT NULL PRIMARY KEY,
    name                TEXT NOT NULL,
    goal_description    TEXT NOT NULL,
    status              TEXT NOT NULL CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until         TEXT,
    schedule_cron       TEXT,
    trigger_prompt      TEXT NOT NULL,
    origin_thought_id   TEXT NOT NULL,
    created_at          TEXT NOT NULL,
    last_triggered_at   TEXT,
    next_trigger_at     TEXT,
    deferral_count      INTEGER NOT NULL DEFAULT 0 CHECK (deferral_count >= 0),
    deferral_history    TEXT,
    created_by_agent    TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT scheduled_tasks_origin_thought_fk FOREIGN KEY (origin_thought_id)
        REFERENCES vistrel_thoughts (thought_id)
);

-- The rows a scheduler tick may fire.
CREATE INDEX scheduled_tasks_due ON vistrel_scheduled_tasks (agent_occurrence_id, next_trigger_at)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');
CREATE INDEX scheduled_tasks_status_occurrence
    ON vistrel_scheduled_tasks (agent_occurrence_id, status, created_at DESC);
CREATE INDEX scheduled_tasks_origin ON vistrel_scheduled_tasks (origin_thought_id);

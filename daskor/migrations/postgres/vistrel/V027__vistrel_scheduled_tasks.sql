-- Tasks the agent scheduled for later or on a recurring schedule. The status
-- vocabulary is upper case and differs from that of tasks.
CREATE TABLE vistrel.scheduled_tasks (
    id                  TEXT PRIMARY KEY,
    name                TEXT NOT NULL,
    goal_description    TEXT NOT NULL,
    status              TEXT NOT NULL CHECK (status IN ('PENDING', 'ACTIVE', 'COMPLETE', 'FAILED')),
    defer_until         TIMESTAMPTZ,
    schedule_cron       TEXT,
    trigger_prompt      TEXT NOT NULL,
    origin_thought_id   TEXT NOT NULL,
    created_at          TIMESTAMPTZ NOT NULL,
    last_triggered_at   TIMESTAMPTZ,
    next_trigger_at     TIMESTAMPTZ,
    deferral_count      INTEGER NOT NULL DEFAULT 0 CHECK (deferral_count >= 0),
    deferral_history    JSONB,
    created_by_agent    TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT scheduled_tasks_origin_thought_fk FOREIGN KEY (origin_thought_id)
        REFERENCES vistrel.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

-- The rows a scheduler tick may fire.
CREATE INDEX scheduled_tasks_due ON vistrel.scheduled_tasks (agent_occurrence_id, next_trigger_at)
    WHERE next_trigger_at IS NOT NULL AND status IN ('PENDING', 'ACTIVE');
CREATE INDEX scheduled_tasks_status_occurrence
    ON vistrel.scheduled_tasks (agent_occurrence_id, status, created_at DESC);
CREATE INDEX scheduled_tasks_origin ON vistrel.scheduled_tasks (origin_thought_id);

COMMENT ON TABLE vistrel.scheduled_tasks IS 'Tasks scheduled by the agent for a later time or a cron schedule, each born of one thought.';

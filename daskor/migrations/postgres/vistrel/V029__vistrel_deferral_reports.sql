-- Decisions the agent deferred to a wise authority, tied to the task and the
-- thought that deferred.
CREATE TABLE vistrel.deferral_reports (
    message_id       TEXT PRIMARY KEY,
    task_id          TEXT NOT NULL,
    thought_id       TEXT NOT NULL,
    package          JSONB,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- NULL while the deferral awaits resolution.
    resolved_at      TIMESTAMPTZ,
    resolution_notes TEXT,
    CONSTRAINT deferral_reports_task_fk FOREIGN KEY (task_id)
        REFERENCES vistrel.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT deferral_reports_thought_fk FOREIGN KEY (thought_id)
        REFERENCES vistrel.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX deferral_reports_task ON vistrel.deferral_reports (task_id);
CREATE INDEX deferral_reports_thought ON vistrel.deferral_reports (thought_id);
-- The queue of deferrals awaiting resolution, newest first.
CREATE INDEX deferral_reports_active ON vistrel.deferral_reports (created_at DESC) WHERE resolved_at IS NULL;

COMMENT ON TABLE vistrel.deferral_reports IS 'Decisions deferred to a wise authority, with the package sent and the resolution.';

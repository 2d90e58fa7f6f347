-- Decisions the agent deferred to a wise authority, tied to the task and the
-- thought that deferred.
CREATE TABLE vistrel_deferral_reports (
    message_id       TEXT NOT NULL PRIMARY KEY,
    task_id          TEXT NOT NULL,
    thought_id       TEXT NOT NULL,
    package          TEXT,
    created_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    -- NULL while the deferral awaits resolution.
    resolved_at      TEXT,
    resolution_notes TEXT,
    CONSTRAINT deferral_reports_task_fk FOREIGN KEY (task_id)
        REFERENCES vistrel_tasks (task_id),
    CONSTRAINT deferral_reports_thought_fk FOREIGN KEY (thought_id)
        REFERENCES vistrel_thoughts (thought_id)
);

CREATE INDEX deferral_reports_task ON vistrel_deferral_reports (task_id);
CREATE INDEX deferral_reports_thought ON vistrel_deferral_reports (thought_id);
-- The queue of deferrals awaiting resolution, newest first.
CREATE INDEX deferral_reports_active ON vistrel_deferral_reports (created_at DESC) WHERE resolved_at IS NULL;

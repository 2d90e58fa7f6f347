-- Work items of standard procedures (sop), shared across occurrences: their
-- occurrence default is '__shared__'.
CREATE TABLE vistrel_tickets (
    ticket_id           TEXT NOT NULL PRIMARY KEY,
    sop                 TEXT NOT NULL,
    ticket_type         TEXT NOT NULL,
    status              TEXT NOT NULL CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked',
                                                        'deferred', 'completed', 'cancelled', 'failed')),
    priority            INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email               TEXT NOT NULL,
    user_identifier     TEXT,
    submitted_at        TEXT NOT NULL,
    deadline            TEXT,
    last_updated        TEXT NOT NULL,
    completed_at        TEXT,
    metadata            TEXT NOT NULL DEFAULT '{}',
    notes               TEXT,
    automated           INTEGER NOT NULL DEFAULT 0 CHECK (automated IN (0, 1)),
    -- A plain pointer, no reference.
    correlation_id      TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX tickets_sop_status_recency ON vistrel_tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX tickets_email_recency ON vistrel_tickets (email, last_updated DESC);
CREATE INDEX tickets_due_deadline ON vistrel_tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX tickets_correlation ON vistrel_tickets (correlation_id) WHERE correlation_id IS NOT NULL;

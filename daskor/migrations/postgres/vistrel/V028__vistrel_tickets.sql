-- Work items of standard procedures (sop), shared across occurrences: their
-- occurrence default is '__shared__'.
CREATE TABLE vistrel.tickets (
    ticket_id           TEXT PRIMARY KEY,
    sop                 TEXT NOT NULL,
    ticket_type         TEXT NOT NULL,
    status              TEXT NOT NULL CHECK (status IN ('pending', 'assigned', 'in_progress', 'blocked',
                                                        'deferred', 'completed', 'cancelled', 'failed')),
    priority            INTEGER NOT NULL DEFAULT 5 CHECK (priority BETWEEN 1 AND 10),
    email               TEXT NOT NULL,
    user_identifier     TEXT,
    submitted_at        TIMESTAMPTZ NOT NULL,
    deadline            TIMESTAMPTZ,
    last_updated        TIMESTAMPTZ NOT NULL,
    completed_at        TIMESTAMPTZ,
    metadata            JSONB NOT NULL DEFAULT '{}'::JSONB,
    notes               TEXT,
    automated           BOOLEAN NOT NULL DEFAULT FALSE,
    -- A plain pointer, no reference.
    correlation_id      TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT '__shared__',
    created_at          TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX tickets_sop_status_recency ON vistrel.tickets (agent_occurrence_id, sop, status, last_updated DESC);
CREATE INDEX tickets_email_recency ON vistrel.tickets (email, last_updated DESC);
CREATE INDEX tickets_due_deadline ON vistrel.tickets (status, deadline ASC)
    WHERE status NOT IN ('completed', 'cancelled', 'failed');
CREATE INDEX tickets_correlation ON vistrel.tickets (correlation_id) WHERE correlation_id IS NOT NULL;

COMMENT ON TABLE vistrel.tickets IS 'Work items of standard procedures, shared across agent occurrences.';

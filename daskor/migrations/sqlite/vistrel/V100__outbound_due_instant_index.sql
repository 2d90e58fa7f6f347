-- The claim compares and orders next_attempt_after as an instant
-- (julianday() of the stored text), which the index over the text itself
-- cannot serve: without this one every claim sorts all pending rows.
CREATE INDEX IF NOT EXISTS wendril_outbound_queue_pending_due_instant
    ON wendril_outbound_queue (julianday(next_attempt_after)) WHERE status = 'pending';

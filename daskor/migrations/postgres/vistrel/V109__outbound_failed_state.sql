-- A queued envelope its receiver refused for good (it answered why, and the
-- same envelope can never pass) ends 'failed' instead of being retried until
-- its attempts or its lifetime run out; last_error_class keeps the
-- receiver's reason. 'failed' is final, like 'delivered'.
ALTER TABLE vistrel.wendril_outbound_queue DROP CONSTRAINT status_must_be_known;
ALTER TABLE vistrel.wendril_outbound_queue ADD CONSTRAINT status_must_be_known
    CHECK (status IN ('pending', 'sending', 'awaiting_ack', 'delivered', 'abandoned', 'failed'));

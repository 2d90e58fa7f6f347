-- The deployment's scrub envelope over each event: the hash of the content
-- before scrubbing and the signature over what was kept.
ALTER TABLE vistrel.trace_events
    ADD COLUMN IF NOT EXISTS original_content_hash TEXT,
    ADD COLUMN IF NOT EXISTS scrub_signature TEXT,
    ADD COLUMN IF NOT EXISTS scrub_key_id TEXT,
    ADD COLUMN IF NOT EXISTS scrub_timestamp TIMESTAMPTZ;

CREATE INDEX IF NOT EXISTS trace_events_scrub_key ON vistrel.trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;

-- The deployment's scrub envelope over each event: the hash of the content
-- before scrubbing and the signature over what was kept.
ALTER TABLE trace_events ADD COLUMN original_content_hash TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_signature TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_key_id TEXT;
ALTER TABLE trace_events ADD COLUMN scrub_timestamp TEXT;

CREATE INDEX IF NOT EXISTS trace_events_scrub_key ON trace_events (scrub_key_id, ts DESC)
    WHERE scrub_signature IS NOT NULL;

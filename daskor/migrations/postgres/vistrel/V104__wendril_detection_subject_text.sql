-- A detection event is usually about a sender the directory does not know
-- (that is what the probe observer watches for), so its subject is kept as
-- the key id text, not as a reference into the key table.
ALTER TABLE vistrel.wendril_detection_events
    DROP CONSTRAINT IF EXISTS wendril_detection_events_subject_key_id_fkey;

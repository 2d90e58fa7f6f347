-- A detection event is usually about a sender the directory does not know
-- (that is what the probe observer watches for), so its subject is kept as
-- the key id text, not as a reference into the key table. SQLite cannot drop
-- a reference, so the table is rebuilt without it.
CREATE TABLE wendril_detection_events_v104 (
    detection_id       TEXT NOT NULL PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    detector_kind      TEXT NOT NULL,
    subject_key_id     TEXT NOT NULL,
    observed_at        TEXT NOT NULL,
    evidence           TEXT NOT NULL,
    severity           TEXT NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    daskor_row_hash    TEXT NOT NULL
);
INSERT INTO wendril_detection_events_v104
    SELECT detection_id, tenant_id, detector_kind, subject_key_id, observed_at, evidence, severity, signature,
           signing_key_id, signature_verified, daskor_row_hash
    FROM wendril_detection_events;
DROP TABLE wendril_detection_events;
ALTER TABLE wendril_detection_events_v104 RENAME TO wendril_detection_events;
CREATE INDEX IF NOT EXISTS wendril_detection_events_tenant_observed
    ON wendril_detection_events (tenant_id, observed_at DESC);
CREATE INDEX IF NOT EXISTS wendril_detection_events_subject ON wendril_detection_events (subject_key_id);
CREATE INDEX IF NOT EXISTS wendril_detection_events_kind_severity
    ON wendril_detection_events (detector_kind, severity);

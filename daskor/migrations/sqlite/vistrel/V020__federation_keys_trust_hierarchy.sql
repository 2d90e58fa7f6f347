-- Trust hierarchy on directory keys and the transport's detection events about
-- suspect keys. The value sets of the trust columns, the self-trust rule and
-- the domains of registry trust are enforced by the trust-grant validation
-- here, not by the database.
--
-- A key row with trusted_by set is a trusted key; NULL means no grant was
-- ever made. trusted_at is the time of the latest grant (for never-granted
-- rows, their insertion time); expires_at NULL means no expiry. trust_domains
-- and roles hold JSON arrays of strings.
ALTER TABLE federation_keys ADD COLUMN consent_role TEXT NOT NULL DEFAULT 'unregistered';
ALTER TABLE federation_keys ADD COLUMN trust_type TEXT NOT NULL DEFAULT 'temporary';
ALTER TABLE federation_keys ADD COLUMN trust_relationship TEXT NOT NULL DEFAULT 'direct';
ALTER TABLE federation_keys ADD COLUMN trust_domains TEXT;
ALTER TABLE federation_keys ADD COLUMN trusted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'));
ALTER TABLE federation_keys ADD COLUMN trusted_by TEXT;
ALTER TABLE federation_keys ADD COLUMN expires_at TEXT;
ALTER TABLE federation_keys ADD COLUMN roles TEXT;

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship ON federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_expires_at ON federation_keys (expires_at);

-- One signed detector signal about a suspect key (the subject, not the
-- detector).
CREATE TABLE IF NOT EXISTS wendril_detection_events (
    detection_id       TEXT NOT NULL PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    detector_kind      TEXT NOT NULL,
    subject_key_id     TEXT NOT NULL REFERENCES federation_keys (key_id),
    observed_at        TEXT NOT NULL,
    evidence           TEXT NOT NULL,
    severity           TEXT NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    daskor_row_hash    TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS wendril_detection_events_tenant_observed
    ON wendril_detection_events (tenant_id, observed_at DESC);
CREATE INDEX IF NOT EXISTS wendril_detection_events_subject ON wendril_detection_events (subject_key_id);
CREATE INDEX IF NOT EXISTS wendril_detection_events_kind_severity
    ON wendril_detection_events (detector_kind, severity);

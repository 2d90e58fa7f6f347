-- Signed records that peers derive after trace ingest: detector flags and the
-- calibration bundles scoring uses. Kept in a schema of their own, outside the
-- read-only role's reach.
CREATE SCHEMA IF NOT EXISTS vistrel_derived;

CREATE TABLE IF NOT EXISTS vistrel_derived.detection_events (
    detection_id              UUID PRIMARY KEY,
    trace_id                  TEXT NOT NULL,
    -- SHA-256 of the trace body, the forensic join key.
    body_sha256               BYTEA NOT NULL,
    detector                  TEXT NOT NULL,
    severity                  TEXT NOT NULL,
    cohort_cell               JSONB NOT NULL,
    conformity_variant        TEXT NOT NULL,
    conformity_payload        JSONB NOT NULL,
    vistrel_core_version      TEXT NOT NULL,
    orvel_calibration_version INTEGER NOT NULL,
    canonical_bytes           BYTEA NOT NULL,
    ed25519_sig               BYTEA NOT NULL,
    ml_dsa_65_sig             BYTEA NOT NULL,
    signing_key_id            TEXT NOT NULL,
    ts                        TIMESTAMPTZ NOT NULL DEFAULT NOW(),

    CONSTRAINT detection_events_severity_known
        CHECK (severity IN ('info', 'warning', 'critical')),
    CONSTRAINT detection_events_conformity_variant_known
        CHECK (conformity_variant IN ('numeric', 'indeterminate', 'unavailable')),
    CONSTRAINT detection_events_body_sha256_correct_length
        CHECK (octet_length(body_sha256) = 32),
    CONSTRAINT detection_events_ed25519_sig_correct_length
        CHECK (octet_length(ed25519_sig) = 64),
    -- The final FIPS 204 signature size; the 3293-byte draft layout is refused.
    CONSTRAINT detection_events_ml_dsa_65_sig_correct_length
        CHECK (octet_length(ml_dsa_65_sig) = 3309),
    CONSTRAINT detection_events_canonical_bytes_bounded
        CHECK (octet_length(canonical_bytes) BETWEEN 1 AND 1048576)
);

CREATE INDEX IF NOT EXISTS detection_events_trace_id ON vistrel_derived.detection_events (trace_id);
CREATE INDEX IF NOT EXISTS detection_events_body_sha256 ON vistrel_derived.detection_events (body_sha256);
CREATE INDEX IF NOT EXISTS detection_events_detector_ts ON vistrel_derived.detection_events (detector, ts DESC);

CREATE TABLE IF NOT EXISTS vistrel_derived.calibration_bundles (
    orvel_calibration_version INTEGER PRIMARY KEY,
    projection_version        TEXT NOT NULL,
    calibrated_at             TIMESTAMPTZ NOT NULL,
    calibration_corpus_sha256 TEXT NOT NULL,
    calibration_corpus_n      INTEGER NOT NULL,
    sample_size_gate          INTEGER NOT NULL,
    manifold_threshold_global REAL NOT NULL,
    projection_metadata       JSONB NOT NULL,
    cohort_centroids          JSONB NOT NULL,
    is_current                BOOLEAN NOT NULL DEFAULT FALSE,
    canonical_bytes           BYTEA NOT NULL,
    ed25519_sig               BYTEA NOT NULL,
    ml_dsa_65_sig             BYTEA NOT NULL,
    signing_key_id            TEXT NOT NULL,
    inserted_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),

    CONSTRAINT calibration_bundles_corpus_n_positive CHECK (calibration_corpus_n > 0),
    CONSTRAINT calibration_bundles_sample_size_gate_positive CHECK (sample_size_gate > 0),
    CONSTRAINT calibration_bundles_manifold_threshold_positive CHECK (manifold_threshold_global > 0.0),
    CONSTRAINT calibration_bundles_ed25519_sig_correct_length CHECK (octet_length(ed25519_sig) = 64),
    CONSTRAINT calibration_bundles_ml_dsa_65_sig_correct_length CHECK (octet_length(ml_dsa_65_sig) = 3309),
    CONSTRAINT calibration_bundles_canonical_bytes_bounded
        CHECK (octet_length(canonical_bytes) BETWEEN 1 AND 8388608)
);

-- At most one bundle is current; storing a new one clears the old flag first.
CREATE UNIQUE INDEX IF NOT EXISTS calibration_bundles_one_current
    ON vistrel_derived.calibration_bundles (is_current) WHERE is_current = TRUE;
CREATE INDEX IF NOT EXISTS calibration_bundles_projection_version
    ON vistrel_derived.calibration_bundles (projection_version, orvel_calibration_version DESC);

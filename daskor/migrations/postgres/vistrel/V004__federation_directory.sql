-- The federation key directory: keys, what keys state about other keys, and
-- revocations. Every row keeps the envelope that was signed, the classical
-- signature made at write time, the post-quantum signature attached later,
-- the signing key and the row hash.
CREATE SCHEMA IF NOT EXISTS vistrel;

CREATE TABLE IF NOT EXISTS vistrel.federation_keys (
    key_id                    TEXT PRIMARY KEY,
    pubkey_ed25519_base64     TEXT NOT NULL,
    pubkey_ml_dsa_65_base64   TEXT,
    algorithm                 TEXT NOT NULL CHECK (algorithm = 'hybrid'),
    identity_type             TEXT NOT NULL,
    identity_ref              TEXT NOT NULL,
    valid_from                TIMESTAMPTZ NOT NULL,
    valid_until               TIMESTAMPTZ,
    registration_envelope     JSONB NOT NULL,
    original_content_hash     BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT NOT NULL,
    scrub_timestamp           TIMESTAMPTZ NOT NULL,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL,
    -- Checked at commit so that a self-signed bootstrap key can be inserted.
    CONSTRAINT scrub_key_must_exist FOREIGN KEY (scrub_key_id)
        REFERENCES vistrel.federation_keys (key_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX IF NOT EXISTS federation_keys_identity ON vistrel.federation_keys (identity_type, identity_ref);
CREATE INDEX IF NOT EXISTS federation_keys_scrub_key ON vistrel.federation_keys (scrub_key_id);

CREATE TABLE IF NOT EXISTS vistrel.federation_attestations (
    attestation_id            UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    attesting_key_id          TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    attested_key_id           TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    attestation_type          TEXT NOT NULL,
    weight                    NUMERIC,
    asserted_at               TIMESTAMPTZ NOT NULL,
    expires_at                TIMESTAMPTZ,
    attestation_envelope      JSONB NOT NULL,
    original_content_hash     BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    scrub_timestamp           TIMESTAMPTZ NOT NULL,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_attestations_attested
    ON vistrel.federation_attestations (attested_key_id, asserted_at DESC);
CREATE INDEX IF NOT EXISTS federation_attestations_attesting
    ON vistrel.federation_attestations (attesting_key_id, asserted_at DESC);

-- Append-only: revocations are inserted, completed and only deleted when the
-- key they name is erased.
CREATE TABLE IF NOT EXISTS vistrel.federation_revocations (
    revocation_id             UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    revoked_key_id            TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    revoking_key_id           TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    reason                    TEXT,
    revoked_at                TIMESTAMPTZ NOT NULL,
    effective_at              TIMESTAMPTZ NOT NULL,
    revocation_envelope       JSONB NOT NULL,
    original_content_hash     BYTEA NOT NULL,
    scrub_signature_classical TEXT NOT NULL,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    scrub_timestamp           TIMESTAMPTZ NOT NULL,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_revocations_revoked
    ON vistrel.federation_revocations (revoked_key_id, effective_at DESC);

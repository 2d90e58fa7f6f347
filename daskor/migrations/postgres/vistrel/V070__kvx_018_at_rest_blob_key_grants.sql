-- At-rest encryption of narrow-scope content: each write has its own data key,
-- wrapped once per recipient occurrence and once for the engine's own
-- retention under its content master key. Neither table federates or carries
-- a signature.

-- One row per wrap of a blob's data key. Grants outlive a revoked recipient
-- key, so recipient_key_id is not a reference; "__daskor_self__" names the
-- engine's own retention row.
CREATE TABLE IF NOT EXISTS vistrel.federation_blob_key_grants (
    -- SHA-256 of the stored ciphertext envelope, not of the plain text.
    at_rest_sha256   BYTEA NOT NULL CHECK (octet_length(at_rest_sha256) = 32),
    recipient_key_id TEXT NOT NULL,
    wrap_algorithm   TEXT NOT NULL
        CHECK (wrap_algorithm IN ('x25519_mlkem768_aes256_gcm_hkdf_sha256', 'aes256_gcm_content_master')),
    wrapped_dek      TEXT NOT NULL,
    cohort_scope     TEXT NOT NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (at_rest_sha256, recipient_key_id)
);

CREATE INDEX IF NOT EXISTS federation_blob_key_grants_by_recipient
    ON vistrel.federation_blob_key_grants (recipient_key_id);

-- The single row holding the engine's content master key: for "software",
-- wrapped under a key-encryption key kept outside the database; NULL for
-- "hardware". Minted once and never rewritten.
CREATE TABLE IF NOT EXISTS vistrel.federation_content_master (
    id             INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    master_key_b64 TEXT,
    descriptor     TEXT NOT NULL,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- The master row is the root of every at-rest key: the analytical reader role,
-- to which V005's default privileges grant SELECT on every new table, has no
-- business reading it.
DO $$
BEGIN
    IF EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'vistrel_reader') THEN
        REVOKE ALL ON vistrel.federation_content_master FROM vistrel_reader;
    END IF;
END $$;

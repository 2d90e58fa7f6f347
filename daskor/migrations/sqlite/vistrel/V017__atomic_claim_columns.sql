-- Atomic claims: the first writer of a given content wins and a second one
-- meets a unique violation. Any number of rows written without a claim keep
-- NULL.
ALTER TABLE vistrel_secrets_secrets ADD COLUMN content_hmac BLOB;
ALTER TABLE vistrel_audit_log ADD COLUMN content_hash BLOB;

CREATE UNIQUE INDEX IF NOT EXISTS secrets_content_hmac_key ON vistrel_secrets_secrets (content_hmac)
    WHERE content_hmac IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS audit_log_content_hash_key ON vistrel_audit_log (content_hash)
    WHERE content_hash IS NOT NULL;

-- Atomic claims: the first writer of a given content wins and a second one
-- meets a unique violation. Any number of rows written without a claim keep
-- NULL. The constraints are added only when missing.
ALTER TABLE vistrel_secrets.secrets ADD COLUMN IF NOT EXISTS content_hmac BYTEA;
ALTER TABLE vistrel.audit_log ADD COLUMN IF NOT EXISTS content_hash BYTEA;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'secrets_content_hmac_key'
                      AND conrelid = 'vistrel_secrets.secrets'::regclass) THEN
        ALTER TABLE vistrel_secrets.secrets ADD CONSTRAINT secrets_content_hmac_key UNIQUE (content_hmac);
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'audit_log_content_hash_key'
                      AND conrelid = 'vistrel.audit_log'::regclass) THEN
        ALTER TABLE vistrel.audit_log ADD CONSTRAINT audit_log_content_hash_key UNIQUE (content_hash);
    END IF;
END
$$;

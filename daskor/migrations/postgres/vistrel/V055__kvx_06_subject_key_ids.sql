-- The consent holders of a statement: directory keys, or canonical-hash
-- identifiers of parties without a key row (not references). The empty array
-- means the producer alone holds authority over it. A withdrawal records which
-- admission rule let it in: 1 the producer withdraws its own statement, 2 a
-- subject withdraws, 3 a proxy through a delegation covering consent
-- revocation, 4 a delegation chain ending in one of those.
ALTER TABLE vistrel.federation_attestations
    ADD COLUMN IF NOT EXISTS subject_key_ids JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS withdraws_admission_rule SMALLINT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'federation_attestations_subject_key_ids_is_array'
                      AND conrelid = 'vistrel.federation_attestations'::regclass) THEN
        ALTER TABLE vistrel.federation_attestations ADD CONSTRAINT federation_attestations_subject_key_ids_is_array
            CHECK (jsonb_typeof(subject_key_ids) = 'array');
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'federation_attestations_withdraws_admission_rule_range'
                      AND conrelid = 'vistrel.federation_attestations'::regclass) THEN
        ALTER TABLE vistrel.federation_attestations ADD CONSTRAINT federation_attestations_withdraws_admission_rule_range
            CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4);
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS federation_attestations_subject_key_ids_gin
    ON vistrel.federation_attestations USING GIN (subject_key_ids);
CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON vistrel.federation_attestations (withdraws_admission_rule)
    WHERE withdraws_admission_rule IS NOT NULL;

COMMENT ON COLUMN vistrel.federation_attestations.subject_key_ids IS 'Consent holders of the statement (directory keys or canonical hashes, not references); [] means producer-only authority.';
COMMENT ON COLUMN vistrel.federation_attestations.withdraws_admission_rule IS 'On a withdrawal, the admission rule (1 to 4) that admitted it; NULL on every other row.';

-- The consent holders of a statement: directory keys, or canonical-hash
-- identifiers of parties without a key row (not references). The empty array
-- means the producer alone holds authority over it. A withdrawal records which
-- admission rule let it in: 1 the producer withdraws its own statement, 2 a
-- subject withdraws, 3 a proxy through a delegation covering consent
-- revocation, 4 a delegation chain ending in one of those.
ALTER TABLE federation_attestations ADD COLUMN subject_key_ids TEXT NOT NULL DEFAULT '[]'
    CHECK (json_valid(subject_key_ids) AND json_type(subject_key_ids) = 'array');
ALTER TABLE federation_attestations ADD COLUMN withdraws_admission_rule INTEGER
    CHECK (withdraws_admission_rule IS NULL OR withdraws_admission_rule BETWEEN 1 AND 4);

CREATE INDEX IF NOT EXISTS federation_attestations_withdraws_admission_rule_idx
    ON federation_attestations (withdraws_admission_rule)
    WHERE withdraws_admission_rule IS NOT NULL;

-- The holder listings look up one blob's holds_bytes claims by their type,
-- and a claim's withdrawal by type and attesting key: without this index
-- each of those reads every attestation.
CREATE INDEX IF NOT EXISTS federation_attestations_type_attesting
    ON vistrel.federation_attestations (attestation_type, attesting_key_id);

-- Hardware-attestation evidence captured when a key was bound: a JSON object
-- with platform_attestation and nonce_captured_at. Accord-holder keys must
-- carry it; the constraint is checked against the rows present now as well.
ALTER TABLE vistrel.federation_keys ADD COLUMN IF NOT EXISTS attestation_evidence JSONB;

ALTER TABLE vistrel.federation_keys ADD CONSTRAINT federation_keys_accord_holder_requires_attestation
    CHECK (identity_type <> 'accord_holder' OR attestation_evidence IS NOT NULL);

CREATE INDEX IF NOT EXISTS federation_keys_accord_holder_evidence ON vistrel.federation_keys (key_id)
    WHERE identity_type = 'accord_holder';

COMMENT ON COLUMN vistrel.federation_keys.attestation_evidence IS 'Hardware-attestation evidence captured when the key was bound: platform_attestation and nonce_captured_at.';
COMMENT ON CONSTRAINT federation_keys_accord_holder_requires_attestation ON vistrel.federation_keys IS 'Accord-holder keys must carry attestation evidence.';

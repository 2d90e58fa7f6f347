-- Hardware-attestation evidence captured when a key was bound: a JSON object
-- with platform_attestation and nonce_captured_at. Accord-holder keys must
-- carry it, on insert and on every update that could drop it.
ALTER TABLE federation_keys ADD COLUMN attestation_evidence TEXT;

CREATE TRIGGER IF NOT EXISTS federation_keys_accord_holder_requires_attestation_insert
BEFORE INSERT ON federation_keys
FOR EACH ROW
WHEN NEW.identity_type = 'accord_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence');
END;

CREATE TRIGGER IF NOT EXISTS federation_keys_accord_holder_requires_attestation_update
BEFORE UPDATE OF identity_type, attestation_evidence ON federation_keys
FOR EACH ROW
WHEN NEW.identity_type = 'accord_holder' AND NEW.attestation_evidence IS NULL
BEGIN
    SELECT RAISE(ABORT, 'federation_keys_accord_holder_requires_attestation: identity_type=accord_holder rows MUST carry attestation_evidence');
END;

CREATE INDEX IF NOT EXISTS federation_keys_accord_holder_evidence ON federation_keys (key_id)
    WHERE identity_type = 'accord_holder';

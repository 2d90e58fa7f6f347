-- Two tiers of attestations. "local": a producer-only statement whose
-- signature is deferred (an empty classical signature), visible only to the
-- producing occurrence; "federation": signed and visible to the federation. A
-- local row is promoted at most once, promoted_at recording when; rows born on
-- the federation tier keep it NULL. Triggers refuse a federation-tier row
-- without a signature, on insert and on every update.
ALTER TABLE federation_attestations ADD COLUMN tier TEXT NOT NULL DEFAULT 'federation'
    CHECK (tier IN ('local', 'federation'));
ALTER TABLE federation_attestations ADD COLUMN promoted_at TEXT;

DROP TRIGGER IF EXISTS federation_attestations_federation_tier_signed_ins;
DROP TRIGGER IF EXISTS federation_attestations_federation_tier_signed_upd;

CREATE TRIGGER federation_attestations_federation_tier_signed_ins
BEFORE INSERT ON federation_attestations
FOR EACH ROW
WHEN (NEW.tier = 'federation' AND NEW.scrub_signature_classical = '')
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical. A deferred-signature row must be tier=local.');
END;

CREATE TRIGGER federation_attestations_federation_tier_signed_upd
BEFORE UPDATE ON federation_attestations
FOR EACH ROW
WHEN (NEW.tier = 'federation' AND NEW.scrub_signature_classical = '')
BEGIN
    SELECT RAISE(ABORT, 'federation_attestations: tier=federation requires a non-empty scrub_signature_classical. A deferred-signature row must be tier=local.');
END;

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier ON federation_attestations (tier)
    WHERE tier = 'local';

-- Two tiers of attestations. "local": a producer-only statement whose
-- signature is deferred (an empty classical signature), visible only to the
-- producing occurrence; "federation": signed and visible to the federation. A
-- local row is promoted at most once, promoted_at recording when; rows born on
-- the federation tier keep it NULL. The database refuses a federation-tier row
-- without a signature, on insert and on update.
ALTER TABLE vistrel.federation_attestations
    ADD COLUMN IF NOT EXISTS tier TEXT NOT NULL DEFAULT 'federation' CHECK (tier IN ('local', 'federation')),
    ADD COLUMN IF NOT EXISTS promoted_at TIMESTAMPTZ;

DO $$
BEGIN
    ALTER TABLE vistrel.federation_attestations DROP CONSTRAINT IF EXISTS federation_attestations_federation_tier_signed;
    ALTER TABLE vistrel.federation_attestations ADD CONSTRAINT federation_attestations_federation_tier_signed
        CHECK (tier = 'local' OR scrub_signature_classical <> '');
END
$$;

CREATE INDEX IF NOT EXISTS federation_attestations_local_tier ON vistrel.federation_attestations (tier)
    WHERE tier = 'local';

COMMENT ON COLUMN vistrel.federation_attestations.tier IS 'local: signature deferred, visible only to the producing occurrence; federation: signed and federated.';
COMMENT ON COLUMN vistrel.federation_attestations.promoted_at IS 'When a local row was promoted to the federation tier; not part of the signed bytes.';

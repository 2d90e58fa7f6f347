-- The region that observed a revocation, and per-revocation bookkeeping of the
-- regions that have observed it; a quorum is two of the three regions. The
-- bookkeeping row goes with its revocation.
ALTER TABLE vistrel.federation_revocations
    ADD COLUMN IF NOT EXISTS observed_region TEXT NOT NULL DEFAULT 'us'
        CHECK (observed_region IN ('us', 'eu', 'apac'));

CREATE INDEX IF NOT EXISTS federation_revocations_observed_region
    ON vistrel.federation_revocations (observed_region, revoked_key_id, scrub_timestamp DESC)
    WHERE observed_region != 'us';

CREATE TABLE IF NOT EXISTS vistrel.federation_revocation_quorum_state (
    revocation_id     UUID PRIMARY KEY
        REFERENCES vistrel.federation_revocations (revocation_id) ON DELETE CASCADE,
    -- First observation per region; NULL until observed there.
    us_observed_at    TIMESTAMPTZ,
    eu_observed_at    TIMESTAMPTZ,
    apac_observed_at  TIMESTAMPTZ,
    quorum_reached_at TIMESTAMPTZ,
    -- Number of regions whose observation is recorded.
    quorum_weight     SMALLINT NOT NULL DEFAULT 1 CHECK (quorum_weight BETWEEN 1 AND 3),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_committed
    ON vistrel.federation_revocation_quorum_state (quorum_reached_at DESC)
    WHERE quorum_reached_at IS NOT NULL;
CREATE INDEX IF NOT EXISTS federation_revocation_quorum_state_pending
    ON vistrel.federation_revocation_quorum_state (revocation_id, quorum_weight);

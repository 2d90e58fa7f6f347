-- The post-quantum completion sweep lists one signer's rows that still lack
-- their post-quantum half, oldest first: without these indexes each batch
-- reads and sorts every attestation and revocation.
CREATE INDEX IF NOT EXISTS federation_attestations_pqc_pending
    ON vistrel.federation_attestations (scrub_key_id, asserted_at, attestation_id) WHERE pqc_completed_at IS NULL;
CREATE INDEX IF NOT EXISTS federation_revocations_pqc_pending
    ON vistrel.federation_revocations (scrub_key_id, revoked_at, revocation_id) WHERE pqc_completed_at IS NULL;

-- The paged listings walk attestations and revocations newest first by
-- (time, id) and start a later page at the previous page's last pair: with
-- both columns in one index a page is a range read however deep it starts,
-- and rows of one instant are told apart in the index instead of sorted.
CREATE INDEX IF NOT EXISTS federation_attestations_keyset
    ON federation_attestations (asserted_at, attestation_id);
CREATE INDEX IF NOT EXISTS federation_attestations_attested_keyset
    ON federation_attestations (attested_key_id, asserted_at, attestation_id);
CREATE INDEX IF NOT EXISTS federation_revocations_keyset
    ON federation_revocations (revoked_at, revocation_id);

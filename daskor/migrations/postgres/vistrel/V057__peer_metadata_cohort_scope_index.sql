-- The peer-level cohort label in a live peer's policy document: a free-form
-- membership name chosen by the operator. The key listing with a peer cohort
-- filter writes the same expression, so this index serves it.
CREATE INDEX IF NOT EXISTS federation_peer_metadata_cohort_scope
    ON vistrel.federation_peer_metadata ((policy_blob->>'cohort_scope'))
    WHERE removed_at IS NULL AND policy_blob IS NOT NULL;

-- Append-only removals of one occurrence binding, family membership or
-- community membership; the admission rows stay untouched. A removal holds
-- from effective_at on, which may lie in the future. One removal per binding
-- or membership. The witness set lists the keys that vouched for the removal
-- (not references).
CREATE TABLE IF NOT EXISTS vistrel.federation_identity_occurrence_revocations (
    identity_key_id   TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    occurrence_key_id TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    revoked_at        TIMESTAMPTZ NOT NULL,
    effective_at      TIMESTAMPTZ NOT NULL,
    reason            TEXT,
    witness_set       JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    daskor_row_hash   TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_effective
    ON vistrel.federation_identity_occurrence_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_identity_occurrence_revocations_by_occurrence
    ON vistrel.federation_identity_occurrence_revocations (occurrence_key_id);

CREATE TABLE IF NOT EXISTS vistrel.federation_family_membership_revocations (
    family_key_id           TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    removed_at              TIMESTAMPTZ NOT NULL,
    effective_at            TIMESTAMPTZ NOT NULL,
    reason                  TEXT,
    witness_set             JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    daskor_row_hash         TEXT NOT NULL,
    PRIMARY KEY (family_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_effective
    ON vistrel.federation_family_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_family_membership_revocations_by_member
    ON vistrel.federation_family_membership_revocations (removed_identity_key_id);

CREATE TABLE IF NOT EXISTS vistrel.federation_community_membership_revocations (
    community_key_id        TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    removed_identity_key_id TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    removed_at              TIMESTAMPTZ NOT NULL,
    effective_at            TIMESTAMPTZ NOT NULL,
    reason                  TEXT,
    witness_set             JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(witness_set) = 'array'),
    daskor_row_hash         TEXT NOT NULL,
    PRIMARY KEY (community_key_id, removed_identity_key_id)
);

CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_effective
    ON vistrel.federation_community_membership_revocations (effective_at);
CREATE INDEX IF NOT EXISTS federation_community_membership_revocations_by_member
    ON vistrel.federation_community_membership_revocations (removed_identity_key_id);

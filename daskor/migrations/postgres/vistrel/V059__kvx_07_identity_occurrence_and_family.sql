-- The occurrences of an identity (the devices and agents that speak for it)
-- and families of identities. Both are append-only; a removal is a row of the
-- matching revocation table.
CREATE TABLE IF NOT EXISTS vistrel.federation_identity_occurrences (
    identity_key_id      TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    occurrence_key_id    TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    device_class         TEXT NOT NULL
        CHECK (device_class IN ('phone', 'laptop', 'server', 'embedded', 'agent', 'service')),
    -- Opaque base64 attestation of a TPM, secure enclave or similar; NULL for a
    -- software-only occurrence.
    hardware_attestation TEXT,
    asserted_at          TIMESTAMPTZ NOT NULL,
    -- NULL for an indefinite occurrence.
    valid_until          TIMESTAMPTZ,
    daskor_row_hash      TEXT NOT NULL,
    PRIMARY KEY (identity_key_id, occurrence_key_id)
);

CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_identity
    ON vistrel.federation_identity_occurrences (identity_key_id);
-- A partial-index predicate cannot read the clock, so "live" here means
-- without an end of validity.
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_live
    ON vistrel.federation_identity_occurrences (occurrence_key_id)
    WHERE valid_until IS NULL;
CREATE INDEX IF NOT EXISTS federation_identity_occurrences_by_occurrence_all
    ON vistrel.federation_identity_occurrences (occurrence_key_id);

CREATE TABLE IF NOT EXISTS vistrel.federation_families (
    family_key_id                 TEXT PRIMARY KEY REFERENCES vistrel.federation_keys (key_id),
    family_name                   TEXT NOT NULL,
    -- The roster: objects with key_id (an identity key), joined_at and an
    -- optional role.
    members                       JSONB NOT NULL DEFAULT '[]'::jsonb CHECK (jsonb_typeof(members) = 'array'),
    founded_at                    TIMESTAMPTZ NOT NULL,
    consensus_protocol            TEXT NOT NULL,
    -- When set, the protocol may not be amended by its own procedure.
    consensus_protocol_entrenched BOOLEAN NOT NULL DEFAULT FALSE,
    daskor_row_hash               TEXT NOT NULL
);

-- Families of a member, by containment of {"key_id": ...} in the roster.
CREATE INDEX IF NOT EXISTS federation_families_members_gin
    ON vistrel.federation_families USING GIN (members jsonb_path_ops);
CREATE INDEX IF NOT EXISTS federation_families_entrenched ON vistrel.federation_families (family_key_id)
    WHERE consensus_protocol_entrenched = TRUE;

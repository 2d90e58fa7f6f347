-- Purpose-scoped trust grants, each projected from an event of a tenant's
-- audit chain, and the per-tenant Merkle tree over that chain: its leaves and
-- the history of its signed tree heads.
CREATE TABLE vistrel.federation_trust_grants (
    grant_id         UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    grantee_key      TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    granter_key      TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    purpose          TEXT NOT NULL CHECK (purpose IN ('technical', 'deferral', 'contribution', 'service')),
    scope            TEXT NOT NULL,
    granted_at       TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    expires_at       TIMESTAMPTZ,
    revoked_at       TIMESTAMPTZ,
    revoked_by       TEXT REFERENCES vistrel.federation_keys (key_id),
    -- Sequence number, within the tenant, of the audit event behind the grant.
    chain_event_id   BIGINT NOT NULL,
    chain_event_hash BYTEA NOT NULL,
    tenant_id        TEXT NOT NULL,
    CHECK (granter_key != grantee_key),
    CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL),
    UNIQUE (grantee_key, granter_key, purpose, scope)
);

CREATE INDEX idx_ftg_grantee_purpose ON vistrel.federation_trust_grants (grantee_key, purpose, scope)
    WHERE revoked_at IS NULL;
CREATE INDEX idx_ftg_granter ON vistrel.federation_trust_grants (granter_key);
CREATE INDEX idx_ftg_chain ON vistrel.federation_trust_grants (chain_event_id);
CREATE INDEX idx_ftg_tenant ON vistrel.federation_trust_grants (tenant_id);

CREATE TABLE vistrel.merkle_leaves (
    tenant_id       TEXT NOT NULL,
    -- Dense from 0 within the tenant's tree.
    leaf_index      BIGINT NOT NULL,
    chain_event_id  BIGINT NOT NULL,
    -- SHA-256 of the byte 0x00 followed by canonical_bytes.
    leaf_hash       BYTEA NOT NULL CHECK (octet_length(leaf_hash) = 32),
    canonical_bytes BYTEA NOT NULL,
    leaf_serialized BYTEA NOT NULL,
    appended_at     TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (tenant_id, leaf_index),
    UNIQUE (tenant_id, chain_event_id)
);

CREATE INDEX idx_merkle_leaves_chain ON vistrel.merkle_leaves (chain_event_id);

CREATE TABLE vistrel.merkle_sth_log (
    tenant_id          TEXT NOT NULL,
    tree_size          BIGINT NOT NULL,
    root_hash          BYTEA NOT NULL CHECK (octet_length(root_hash) = 32),
    signed_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signer_key_id      TEXT NOT NULL,
    -- The serialised hybrid signature record, identical bytes in both dialects.
    signature_blob     BYTEA NOT NULL,
    witness_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (tenant_id, tree_size)
);

CREATE INDEX idx_merkle_sth_signed_at ON vistrel.merkle_sth_log (tenant_id, signed_at DESC);

-- Purpose-scoped trust grants, each projected from an event of a tenant's
-- audit chain, and the per-tenant Merkle tree over that chain: its leaves and
-- the history of its signed tree heads.
CREATE TABLE federation_trust_grants (
    grant_id         TEXT NOT NULL PRIMARY KEY,
    grantee_key      TEXT NOT NULL REFERENCES federation_keys (key_id),
    granter_key      TEXT NOT NULL REFERENCES federation_keys (key_id),
    purpose          TEXT NOT NULL CHECK (purpose IN ('technical', 'deferral', 'contribution', 'service')),
    scope            TEXT NOT NULL,
    granted_at       TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    expires_at       TEXT,
    revoked_at       TEXT,
    revoked_by       TEXT REFERENCES federation_keys (key_id),
    -- Sequence number, within the tenant, of the audit event behind the grant.
    chain_event_id   INTEGER NOT NULL,
    chain_event_hash BLOB NOT NULL,
    tenant_id        TEXT NOT NULL,
    CHECK (granter_key != grantee_key),
    CHECK (revoked_at IS NULL OR revoked_by IS NOT NULL),
    UNIQUE (grantee_key, granter_key, purpose, scope)
);

CREATE INDEX idx_ftg_grantee_purpose ON federation_trust_grants (grantee_key, purpose, scope)
    WHERE revoked_at IS NULL;
CREATE INDEX idx_ftg_granter ON federation_trust_grants (granter_key);
CREATE INDEX idx_ftg_chain ON federation_trust_grants (chain_event_id);
CREATE INDEX idx_ftg_tenant ON federation_trust_grants (tenant_id);

CREATE TABLE merkle_leaves (
    tenant_id       TEXT NOT NULL,
    -- Dense from 0 within the tenant's tree.
    leaf_index      INTEGER NOT NULL,
    chain_event_id  INTEGER NOT NULL,
    -- SHA-256 of the byte 0x00 followed by canonical_bytes.
    leaf_hash       BLOB NOT NULL CHECK (length(leaf_hash) = 32),
    canonical_bytes BLOB NOT NULL,
    leaf_serialized BLOB NOT NULL,
    appended_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (tenant_id, leaf_index),
    UNIQUE (tenant_id, chain_event_id)
);

CREATE INDEX idx_merkle_leaves_chain ON merkle_leaves (chain_event_id);

CREATE TABLE merkle_sth_log (
    tenant_id          TEXT NOT NULL,
    tree_size          INTEGER NOT NULL,
    root_hash          BLOB NOT NULL CHECK (length(root_hash) = 32),
    signed_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    signer_key_id      TEXT NOT NULL,
    -- The serialised hybrid signature record, identical bytes in both dialects.
    signature_blob     BLOB NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (tenant_id, tree_size)
);

CREATE INDEX idx_merkle_sth_signed_at ON merkle_sth_log (tenant_id, signed_at DESC);

-- The local operator's own view of a peer, beside the peer's directory key:
-- alias, trust class, notes, a policy document and the transport address.
-- The row goes with its key.
CREATE TABLE IF NOT EXISTS vistrel.federation_peer_metadata (
    key_id             TEXT NOT NULL PRIMARY KEY
        REFERENCES vistrel.federation_keys (key_id) ON DELETE CASCADE,
    alias              TEXT,
    trust              TEXT NOT NULL DEFAULT 'untrusted'
        CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes              TEXT,
    policy_blob        JSONB,
    -- Opaque, stored verbatim; NULL when none is known.
    transport_identity TEXT,
    -- NULL for a live peer; the time of a soft removal.
    removed_at         TIMESTAMPTZ,
    inserted_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at         TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    daskor_row_hash    TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_trust ON vistrel.federation_peer_metadata (trust) WHERE removed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_fpm_alias ON vistrel.federation_peer_metadata (alias) WHERE alias IS NOT NULL;

COMMENT ON TABLE vistrel.federation_peer_metadata IS 'The local operator''s view of a peer, kept apart from the identity the directory shares.';

-- The local operator's own view of a peer, beside the peer's directory key:
-- alias, trust class, notes, a policy document and the transport address.
-- The row goes with its key.
CREATE TABLE IF NOT EXISTS federation_peer_metadata (
    key_id             TEXT NOT NULL PRIMARY KEY
        REFERENCES federation_keys (key_id) ON DELETE CASCADE,
    alias              TEXT,
    trust              TEXT NOT NULL DEFAULT 'untrusted'
        CHECK (trust IN ('untrusted', 'trusted', 'restricted', 'blocked')),
    notes              TEXT,
    policy_blob        TEXT,
    -- Opaque, stored verbatim; NULL when none is known.
    transport_identity TEXT,
    -- NULL for a live peer; the time of a soft removal.
    removed_at         TEXT,
    inserted_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    daskor_row_hash    TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_fpm_trust ON federation_peer_metadata (trust) WHERE removed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_fpm_alias ON federation_peer_metadata (alias) WHERE alias IS NOT NULL;

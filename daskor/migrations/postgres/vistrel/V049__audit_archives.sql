-- Chain-anchored archives of ranges cut out of a tenant's live audit chain.
-- chain_anchor is the entry_hash of the last archived entry, which the first
-- live entry after the range names as its prev_hash.
CREATE TABLE IF NOT EXISTS vistrel.audit_archives (
    archive_id    UUID PRIMARY KEY,
    tenant_id     TEXT NOT NULL,
    -- Inclusive lower and exclusive upper bound on recorded_at.
    from_ts       TIMESTAMPTZ NOT NULL,
    to_ts         TIMESTAMPTZ NOT NULL,
    rows_archived BIGINT NOT NULL CHECK (rows_archived >= 0),
    chain_anchor  BYTEA NOT NULL CHECK (octet_length(chain_anchor) = 32),
    archive_bytes BYTEA NOT NULL,
    created_at    TIMESTAMPTZ NOT NULL DEFAULT now(),
    CHECK (from_ts < to_ts)
);

CREATE INDEX IF NOT EXISTS audit_archives_tenant_range ON vistrel.audit_archives (tenant_id, from_ts, to_ts);

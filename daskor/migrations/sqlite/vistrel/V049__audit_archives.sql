-- Chain-anchored archives of ranges cut out of a tenant's live audit chain.
-- chain_anchor is the entry_hash of the last archived entry, which the first
-- live entry after the range names as its prev_hash.
CREATE TABLE IF NOT EXISTS vistrel_audit_archives (
    archive_id    TEXT NOT NULL PRIMARY KEY,
    tenant_id     TEXT NOT NULL,
    -- Inclusive lower and exclusive upper bound on recorded_at.
    from_ts       TEXT NOT NULL,
    to_ts         TEXT NOT NULL,
    rows_archived INTEGER NOT NULL CHECK (rows_archived >= 0),
    chain_anchor  BLOB NOT NULL CHECK (length(chain_anchor) = 32),
    archive_bytes BLOB NOT NULL,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    -- The bounds are compared as instants, whatever offset or fraction their
    -- texts carry; a bound that is not a time is refused.
    CHECK (coalesce(julianday(from_ts) < julianday(to_ts), FALSE))
);

CREATE INDEX IF NOT EXISTS audit_archives_tenant_range ON vistrel_audit_archives (tenant_id, from_ts, to_ts);

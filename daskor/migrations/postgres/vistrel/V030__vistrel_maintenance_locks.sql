-- Named locks that coordinate maintenance workers of several occurrences. A
-- holding older than lock_timeout_seconds is stale and may be taken over.
-- Distinct from the per-period consolidation locks of the graph schema.
CREATE TABLE vistrel.maintenance_locks (
    lock_key             TEXT PRIMARY KEY,
    -- NULL while the lock is free.
    locked_by            TEXT,
    locked_at            TIMESTAMPTZ,
    lock_timeout_seconds INTEGER NOT NULL DEFAULT 300 CHECK (lock_timeout_seconds > 0),
    metadata             JSONB
);

-- The locks currently held.
CREATE INDEX maintenance_locks_active ON vistrel.maintenance_locks (locked_at DESC) WHERE locked_by IS NOT NULL;

COMMENT ON TABLE vistrel.maintenance_locks IS 'Named coordination locks of maintenance workers; a holding older than lock_timeout_seconds may be taken over.';

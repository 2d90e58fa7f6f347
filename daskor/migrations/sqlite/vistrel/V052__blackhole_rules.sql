-- Durable deny-list of transport identities, keyed by their 16-byte identity
-- hash and independent of the key directory. added_at and hits survive an
-- upsert of the rule.
CREATE TABLE IF NOT EXISTS blackhole_rules (
    identity_hash   BLOB NOT NULL PRIMARY KEY,
    -- NULL for a permanent rule.
    until           TEXT,
    reason          TEXT,
    added_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    hits            INTEGER NOT NULL DEFAULT 0,
    daskor_row_hash TEXT NOT NULL
);

-- Expiring rules, for the prune; permanent rules never enter it.
CREATE INDEX IF NOT EXISTS idx_blackhole_until ON blackhole_rules (until) WHERE until IS NOT NULL;

-- Durable deny-list of transport identities, keyed by their 16-byte identity
-- hash and independent of the key directory. added_at and hits survive an
-- upsert of the rule.
CREATE TABLE IF NOT EXISTS vistrel.blackhole_rules (
    identity_hash   BYTEA NOT NULL PRIMARY KEY,
    -- NULL for a permanent rule.
    until           TIMESTAMPTZ,
    reason          TEXT,
    added_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    hits            BIGINT NOT NULL DEFAULT 0,
    daskor_row_hash TEXT NOT NULL
);

-- Expiring rules, for the prune; permanent rules never enter it.
CREATE INDEX IF NOT EXISTS idx_blackhole_until ON vistrel.blackhole_rules (until) WHERE until IS NOT NULL;

COMMENT ON TABLE vistrel.blackhole_rules IS 'Deny-list of transport identity hashes; until NULL marks a permanent rule.';

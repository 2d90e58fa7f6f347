-- Operational incidents per tenant, deduplicated by correlation keys and moved
-- through a fixed ladder of states.
CREATE TABLE IF NOT EXISTS vistrel_incident_records (
    incident_id        TEXT NOT NULL PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'error', 'critical')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    -- JSON array of correlation keys, scanned with json_each.
    correlation_keys   TEXT NOT NULL DEFAULT '[]',
    state              TEXT NOT NULL CHECK (state IN ('open', 'investigating', 'resolved', 'closed')),
    first_seen_at      TEXT NOT NULL,
    last_seen_at       TEXT NOT NULL,
    resolved_at        TEXT,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    daskor_row_hash    TEXT NOT NULL,
    created_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS incident_open_recent ON vistrel_incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating');
CREATE INDEX IF NOT EXISTS incident_first_seen ON vistrel_incident_records (tenant_id, first_seen_at);

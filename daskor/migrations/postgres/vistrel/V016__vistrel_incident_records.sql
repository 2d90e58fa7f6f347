-- Operational incidents per tenant, deduplicated by correlation keys and moved
-- through a fixed ladder of states. The two column checks keep the names the
-- server gives them (incident_records_severity_check,
-- incident_records_state_check): later migrations replace them by name.
CREATE TABLE IF NOT EXISTS vistrel.incident_records (
    incident_id        UUID PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL CHECK (severity IN ('info', 'warning', 'error', 'critical')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    -- JSON array of correlation keys.
    correlation_keys   JSONB NOT NULL DEFAULT '[]'::jsonb,
    state              TEXT NOT NULL CHECK (state IN ('open', 'investigating', 'resolved', 'closed')),
    first_seen_at      TIMESTAMPTZ NOT NULL,
    last_seen_at       TIMESTAMPTZ NOT NULL,
    resolved_at        TIMESTAMPTZ,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    daskor_row_hash    TEXT NOT NULL,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS incident_open_recent ON vistrel.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating');
CREATE INDEX IF NOT EXISTS incident_correlation_gin ON vistrel.incident_records USING GIN (correlation_keys);
CREATE INDEX IF NOT EXISTS incident_first_seen ON vistrel.incident_records (tenant_id, first_seen_at);

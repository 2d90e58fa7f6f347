-- Forensic detail for incidents raised from exceptions, a second severity
-- scale (low, medium, high) beside the first, and the state "recurring": an
-- open incident with an identified pattern, recorded as a new incident.
--
-- The checks of a table cannot be replaced in place, so the table is rebuilt
-- under a temporary name, every row copied, and the indexes created again.
-- Nothing references this table.
CREATE TABLE vistrel_incident_records_v22 (
    incident_id        TEXT NOT NULL PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    severity           TEXT NOT NULL
        CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high')),
    category           TEXT NOT NULL,
    title              TEXT NOT NULL,
    description        TEXT,
    -- JSON array of correlation keys, scanned with json_each.
    correlation_keys   TEXT NOT NULL DEFAULT '[]',
    state              TEXT NOT NULL
        CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring')),
    first_seen_at      TEXT NOT NULL,
    last_seen_at       TEXT NOT NULL,
    resolved_at        TEXT,
    resolution_notes   TEXT,
    occurrences        INTEGER NOT NULL DEFAULT 1 CHECK (occurrences >= 1),
    signature          TEXT,
    signing_key_id     TEXT,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    daskor_row_hash    TEXT NOT NULL,
    created_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    incident_type      TEXT,
    source_component   TEXT,
    handler_name       TEXT,
    exception_type     TEXT,
    stack_trace        TEXT,
    filename           TEXT,
    line_number        INTEGER,
    function_name      TEXT,
    impact             TEXT,
    urgency            TEXT,
    detection_method   TEXT
);

INSERT INTO vistrel_incident_records_v22 (
    incident_id, tenant_id, severity, category, title, description, correlation_keys, state,
    first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, signature,
    signing_key_id, signature_verified, daskor_row_hash, created_at)
SELECT
    incident_id, tenant_id, severity, category, title, description, correlation_keys, state,
    first_seen_at, last_seen_at, resolved_at, resolution_notes, occurrences, signature,
    signing_key_id, signature_verified, daskor_row_hash, created_at
FROM vistrel_incident_records;

DROP TABLE vistrel_incident_records;
ALTER TABLE vistrel_incident_records_v22 RENAME TO vistrel_incident_records;

-- Recurring incidents rank with open ones.
CREATE INDEX incident_open_recent ON vistrel_incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');
CREATE INDEX incident_first_seen ON vistrel_incident_records (tenant_id, first_seen_at);
CREATE INDEX incident_records_filename_line ON vistrel_incident_records (filename, line_number)
    WHERE filename IS NOT NULL;
CREATE INDEX incident_records_source_component ON vistrel_incident_records (source_component)
    WHERE source_component IS NOT NULL;

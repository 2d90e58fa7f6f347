-- Forensic detail for incidents raised from exceptions, a second severity
-- scale (low, medium, high) beside the first, and the state "recurring": an
-- open incident with an identified pattern, recorded as a new incident.
ALTER TABLE vistrel.incident_records
    ADD COLUMN IF NOT EXISTS incident_type TEXT,
    ADD COLUMN IF NOT EXISTS source_component TEXT,
    ADD COLUMN IF NOT EXISTS handler_name TEXT,
    ADD COLUMN IF NOT EXISTS exception_type TEXT,
    ADD COLUMN IF NOT EXISTS stack_trace TEXT,
    ADD COLUMN IF NOT EXISTS filename TEXT,
    ADD COLUMN IF NOT EXISTS line_number INTEGER,
    ADD COLUMN IF NOT EXISTS function_name TEXT,
    ADD COLUMN IF NOT EXISTS impact TEXT,
    ADD COLUMN IF NOT EXISTS urgency TEXT,
    ADD COLUMN IF NOT EXISTS detection_method TEXT;

ALTER TABLE vistrel.incident_records DROP CONSTRAINT incident_records_severity_check;
ALTER TABLE vistrel.incident_records ADD CONSTRAINT incident_records_severity_check
    CHECK (severity IN ('info', 'warning', 'error', 'critical', 'low', 'medium', 'high'));
ALTER TABLE vistrel.incident_records DROP CONSTRAINT incident_records_state_check;
ALTER TABLE vistrel.incident_records ADD CONSTRAINT incident_records_state_check
    CHECK (state IN ('open', 'investigating', 'resolved', 'closed', 'recurring'));

-- Recurring incidents rank with open ones.
DROP INDEX IF EXISTS vistrel.incident_open_recent;
CREATE INDEX incident_open_recent ON vistrel.incident_records (tenant_id, state, last_seen_at)
    WHERE state IN ('open', 'investigating', 'recurring');
CREATE INDEX IF NOT EXISTS incident_records_filename_line ON vistrel.incident_records (filename, line_number)
    WHERE filename IS NOT NULL;
CREATE INDEX IF NOT EXISTS incident_records_source_component ON vistrel.incident_records (source_component)
    WHERE source_component IS NOT NULL;

-- Raw telemetry observations, short-lived until a consolidation worker rolls
-- them up into summary nodes, and the per-period locks that keep two workers
-- from consolidating the same period of a tenant.
CREATE TABLE IF NOT EXISTS brakkel_telemetry_metrics (
    metric_id   TEXT NOT NULL PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id   TEXT NOT NULL,
    value       REAL NOT NULL,
    labels      TEXT NOT NULL DEFAULT '{}',
    observed_at TEXT NOT NULL,
    -- Set by the writer, by default 24 hours after observed_at.
    expires_at  TEXT NOT NULL,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS telemetry_window ON brakkel_telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON brakkel_telemetry_metrics (expires_at);

-- Taken by an insert that does nothing on conflict; a lock older than an hour
-- may be broken by a contending worker.
CREATE TABLE IF NOT EXISTS brakkel_consolidation_locks (
    period_start TEXT NOT NULL,
    period_end   TEXT NOT NULL,
    tenant_id    TEXT NOT NULL,
    locked_by    TEXT NOT NULL,
    locked_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (period_start, tenant_id),
    -- The period bounds are compared as instants, whatever offset or fraction
    -- their texts carry; a bound that is not a time is refused.
    CHECK (coalesce(julianday(period_end) > julianday(period_start), FALSE))
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at ON brakkel_consolidation_locks (locked_at);

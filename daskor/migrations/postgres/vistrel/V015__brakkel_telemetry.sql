-- Raw telemetry observations, short-lived until a consolidation worker rolls
-- them up into summary nodes, and the per-period locks that keep two workers
-- from consolidating the same period of a tenant.
CREATE TABLE IF NOT EXISTS brakkel.telemetry_metrics (
    metric_id   UUID PRIMARY KEY,
    metric_name TEXT NOT NULL,
    tenant_id   TEXT NOT NULL,
    value       DOUBLE PRECISION NOT NULL,
    labels      JSONB NOT NULL DEFAULT '{}'::jsonb,
    observed_at TIMESTAMPTZ NOT NULL,
    -- Set by the writer, by default 24 hours after observed_at.
    expires_at  TIMESTAMPTZ NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS telemetry_window ON brakkel.telemetry_metrics (tenant_id, metric_name, observed_at);
CREATE INDEX IF NOT EXISTS telemetry_expires ON brakkel.telemetry_metrics (expires_at);

-- Taken by an insert that does nothing on conflict; a lock older than an hour
-- may be broken by a contending worker.
CREATE TABLE IF NOT EXISTS brakkel.consolidation_locks (
    period_start TIMESTAMPTZ NOT NULL,
    period_end   TIMESTAMPTZ NOT NULL,
    tenant_id    TEXT NOT NULL,
    locked_by    TEXT NOT NULL,
    locked_at    TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (period_start, tenant_id),
    CHECK (period_end > period_start)
);

CREATE INDEX IF NOT EXISTS consolidation_locks_locked_at ON brakkel.consolidation_locks (locked_at);

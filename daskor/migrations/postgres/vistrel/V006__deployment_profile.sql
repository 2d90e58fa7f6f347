-- The deployment profile a trace's envelope may carry, copied onto each of its
-- events. Plain text: new values of the profile's enumerations need no
-- migration.
ALTER TABLE vistrel.trace_events
    ADD COLUMN IF NOT EXISTS agent_role TEXT,
    ADD COLUMN IF NOT EXISTS agent_template TEXT,
    ADD COLUMN IF NOT EXISTS deployment_domain TEXT,
    ADD COLUMN IF NOT EXISTS deployment_type TEXT,
    ADD COLUMN IF NOT EXISTS deployment_region TEXT,
    ADD COLUMN IF NOT EXISTS deployment_trust_mode TEXT;

CREATE INDEX IF NOT EXISTS trace_events_deployment_domain ON vistrel.trace_events (deployment_domain, ts DESC)
    WHERE deployment_domain IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_deployment_type ON vistrel.trace_events (deployment_type, ts DESC)
    WHERE deployment_type IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_agent_role ON vistrel.trace_events (agent_role, ts DESC)
    WHERE agent_role IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_deployment_trust_mode ON vistrel.trace_events (deployment_trust_mode, ts DESC)
    WHERE deployment_trust_mode IS NOT NULL;

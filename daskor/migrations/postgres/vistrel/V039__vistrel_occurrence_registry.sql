-- Liveness registry of agent occurrences. An occurrence is live while
-- expires_at lies ahead; one that stops without deregistering ages out.
CREATE TABLE vistrel.occurrence_registry (
    occurrence_id  TEXT PRIMARY KEY,
    identity       TEXT NOT NULL,
    registered_at  TIMESTAMPTZ NOT NULL,
    last_heartbeat TIMESTAMPTZ NOT NULL,
    expires_at     TIMESTAMPTZ NOT NULL,
    metadata       JSONB
);

CREATE INDEX occurrence_registry_identity_live ON vistrel.occurrence_registry (identity, expires_at);

COMMENT ON TABLE vistrel.occurrence_registry IS 'Live agent occurrences: an occurrence is live while expires_at lies after the current time; heartbeats renew it.';

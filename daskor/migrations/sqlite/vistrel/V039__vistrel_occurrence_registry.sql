-- Liveness registry of agent occurrences. An occurrence is live while
-- expires_at lies ahead; one that stops without deregistering ages out.
CREATE TABLE vistrel_occurrence_registry (
    occurrence_id  TEXT NOT NULL PRIMARY KEY,
    identity       TEXT NOT NULL,
    registered_at  TEXT NOT NULL,
    last_heartbeat TEXT NOT NULL,
    expires_at     TEXT NOT NULL,
    metadata       TEXT
);

CREATE INDEX occurrence_registry_identity_live ON vistrel_occurrence_registry (identity, expires_at);

-- What an agent leaves at each shutdown so that the next start can resume. The
-- preserved graph node is referenced by its key (node_id, scope), checked at
-- commit so the node and this row can be written in either order.
CREATE TABLE vistrel.continuity_awareness (
    id                        TEXT PRIMARY KEY,
    agent_id                  TEXT NOT NULL,
    shutdown_timestamp        TIMESTAMPTZ NOT NULL,
    is_terminal               BOOLEAN NOT NULL,
    shutdown_reason           TEXT NOT NULL,
    expected_reactivation     TIMESTAMPTZ,
    initiated_by              TEXT NOT NULL,
    final_thoughts            TEXT NOT NULL,
    unfinished_tasks          JSONB,
    reactivation_instructions TEXT,
    deferred_goals            JSONB,
    preservation_node_id      TEXT NOT NULL,
    preservation_scope        TEXT NOT NULL DEFAULT 'IDENTITY'
        CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count        INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    CONSTRAINT continuity_awareness_preservation_fk FOREIGN KEY (preservation_node_id, preservation_scope)
        REFERENCES brakkel.nodes (node_id, scope) DEFERRABLE INITIALLY DEFERRED
);

-- The latest shutdown of an agent.
CREATE INDEX continuity_awareness_agent_recent ON vistrel.continuity_awareness (agent_id, shutdown_timestamp DESC);
-- Shutdowns after which the agent is expected back.
CREATE INDEX continuity_awareness_active_session ON vistrel.continuity_awareness (agent_id, shutdown_timestamp DESC)
    WHERE is_terminal = FALSE;

COMMENT ON TABLE vistrel.continuity_awareness IS 'One row per agent shutdown, with what the next start needs to resume.';

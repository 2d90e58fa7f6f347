-- What an agent leaves at each shutdown so that the next start can resume. The
-- preserved graph node is referenced by its key (node_id, scope) and must
-- exist before this row is written.
CREATE TABLE vistrel_continuity_awareness (
    id                        TEXT NOT NULL PRIMARY KEY,
    agent_id                  TEXT NOT NULL,
    shutdown_timestamp        TEXT NOT NULL,
    is_terminal               INTEGER NOT NULL,
    shutdown_reason           TEXT NOT NULL,
    expected_reactivation     TEXT,
    initiated_by              TEXT NOT NULL,
    final_thoughts            TEXT NOT NULL,
    unfinished_tasks          TEXT,
    reactivation_instructions TEXT,
    deferred_goals            TEXT,
    preservation_node_id      TEXT NOT NULL,
    preservation_scope        TEXT NOT NULL DEFAULT 'IDENTITY'
        CHECK (preservation_scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    reactivation_count        INTEGER NOT NULL DEFAULT 0 CHECK (reactivation_count >= 0),
    CONSTRAINT continuity_awareness_preservation_fk FOREIGN KEY (preservation_node_id, preservation_scope)
        REFERENCES brakkel_nodes (node_id, scope)
);

-- The latest shutdown of an agent.
CREATE INDEX continuity_awareness_agent_recent ON vistrel_continuity_awareness (agent_id, shutdown_timestamp DESC);
-- Shutdowns after which the agent is expected back.
CREATE INDEX continuity_awareness_active_session ON vistrel_continuity_awareness (agent_id, shutdown_timestamp DESC)
    WHERE is_terminal = 0;

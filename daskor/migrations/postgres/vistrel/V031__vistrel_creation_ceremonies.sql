-- History of agent creation ceremonies. The agent identifiers are free
-- pointers; a re-creation is a second row for the same new_agent_id.
CREATE TABLE vistrel.creation_ceremonies (
    ceremony_id            TEXT PRIMARY KEY,
    timestamp              TIMESTAMPTZ NOT NULL,
    creator_agent_id       TEXT NOT NULL,
    creator_human_id       TEXT NOT NULL,
    wise_authority_id      TEXT NOT NULL,
    new_agent_id           TEXT NOT NULL,
    new_agent_name         TEXT NOT NULL,
    new_agent_purpose      TEXT NOT NULL,
    new_agent_description  TEXT,
    creation_justification TEXT NOT NULL,
    -- A JSON array kept as text.
    expected_capabilities  TEXT,
    ethical_considerations TEXT NOT NULL,
    template_profile_hash  TEXT,
    ceremony_status        TEXT NOT NULL
        CHECK (ceremony_status IN ('pending', 'in_progress', 'completed', 'failed', 'revoked'))
);

CREATE INDEX creation_ceremonies_new_agent ON vistrel.creation_ceremonies (new_agent_id);
CREATE INDEX creation_ceremonies_creator ON vistrel.creation_ceremonies (creator_agent_id, timestamp DESC);
CREATE INDEX creation_ceremonies_wa ON vistrel.creation_ceremonies (wise_authority_id, timestamp DESC);
CREATE INDEX creation_ceremonies_timeline ON vistrel.creation_ceremonies (timestamp DESC);

COMMENT ON TABLE vistrel.creation_ceremonies IS 'History of agent creation ceremonies; a re-creation of an agent is a second row.';

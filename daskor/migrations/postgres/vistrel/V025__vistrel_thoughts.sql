-- Thoughts that work on the agent's tasks. Both references are checked at
-- commit so rows can be written in either order within one transaction.
CREATE TABLE vistrel.thoughts (
    thought_id          TEXT PRIMARY KEY,
    source_task_id      TEXT NOT NULL,
    channel_id          TEXT,
    -- Open vocabulary.
    thought_type        TEXT NOT NULL DEFAULT 'standard',
    status              TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at          TIMESTAMPTZ NOT NULL,
    updated_at          TIMESTAMPTZ NOT NULL,
    round_number        INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content             TEXT NOT NULL,
    context_json        JSONB,
    thought_depth       INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json   JSONB,
    parent_thought_id   TEXT,
    final_action_json   JSONB,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
        REFERENCES vistrel.tasks (task_id) DEFERRABLE INITIALLY DEFERRED,
    CONSTRAINT thoughts_parent_fk FOREIGN KEY (parent_thought_id)
        REFERENCES vistrel.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX thoughts_task_recency ON vistrel.thoughts (source_task_id, updated_at DESC);
CREATE INDEX thoughts_status_occurrence ON vistrel.thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX thoughts_parent ON vistrel.thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;

COMMENT ON TABLE vistrel.thoughts IS 'Agent thoughts, each working on one task; a thought may follow from a parent thought.';

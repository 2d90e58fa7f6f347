-- Thoughts that work on the agent's tasks. Both references are checked at
-- once: the task and the parent thought are written first.
CREATE TABLE vistrel_thoughts (
    thought_id          TEXT NOT NULL PRIMARY KEY,
    source_task_id      TEXT NOT NULL,
    channel_id          TEXT,
    -- Open vocabulary.
    thought_type        TEXT NOT NULL DEFAULT 'standard',
    status              TEXT NOT NULL CHECK (status IN ('pending', 'processing', 'completed', 'failed', 'deferred')),
    created_at          TEXT NOT NULL,
    updated_at          TEXT NOT NULL,
    round_number        INTEGER NOT NULL DEFAULT 0 CHECK (round_number >= 0),
    content             TEXT NOT NULL,
    context_json        TEXT,
    thought_depth       INTEGER NOT NULL DEFAULT 0 CHECK (thought_depth >= 0),
    ponder_notes_json   TEXT,
    parent_thought_id   TEXT,
    final_action_json   TEXT,
    agent_occurrence_id TEXT NOT NULL DEFAULT 'default',
    CONSTRAINT thoughts_task_fk FOREIGN KEY (source_task_id)
        REFERENCES vistrel_tasks (task_id),
    CONSTRAINT thoughts_parent_fk FOREIGN KEY (parent_thought_id)
        REFERENCES vistrel_thoughts (thought_id)
);

CREATE INDEX thoughts_task_recency ON vistrel_thoughts (source_task_id, updated_at DESC);
CREATE INDEX thoughts_status_occurrence ON vistrel_thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX thoughts_parent ON vistrel_thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;

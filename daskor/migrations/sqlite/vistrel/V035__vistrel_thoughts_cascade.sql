-- Deleting a task deletes its thoughts. Thoughts that other rows still name
-- (child thoughts, scheduled tasks, deferral reports, feedback mappings) keep
-- blocking the delete.
--
-- A reference cannot be altered in place, so the table is rebuilt. Other
-- tables refer to vistrel_thoughts by name, with references checked at commit
-- for the rest of this transaction. The rows are set aside, the old table is
-- emptied and dropped, and the new table is created under the final name
-- before the rows go back: each row that returns satisfies again the
-- references its removal left open, so the transaction commits with every
-- reference resolved. Dropping a table that still held referenced rows, or
-- renaming a filled copy over it, would leave those references counted as
-- broken at commit.
PRAGMA defer_foreign_keys = ON;

CREATE TABLE vistrel_thoughts_rows AS
SELECT thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
       round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id,
       final_action_json, agent_occurrence_id
FROM vistrel_thoughts;

DELETE FROM vistrel_thoughts;
DROP TABLE vistrel_thoughts;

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
        REFERENCES vistrel_tasks (task_id) ON DELETE CASCADE,
    CONSTRAINT thoughts_parent_fk FOREIGN KEY (parent_thought_id)
        REFERENCES vistrel_thoughts (thought_id)
);

INSERT INTO vistrel_thoughts (
    thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
    round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id,
    final_action_json, agent_occurrence_id)
SELECT
    thought_id, source_task_id, channel_id, thought_type, status, created_at, updated_at,
    round_number, content, context_json, thought_depth, ponder_notes_json, parent_thought_id,
    final_action_json, agent_occurrence_id
FROM vistrel_thoughts_rows;

DROP TABLE vistrel_thoughts_rows;

CREATE INDEX thoughts_task_recency ON vistrel_thoughts (source_task_id, updated_at DESC);
CREATE INDEX thoughts_status_occurrence ON vistrel_thoughts (agent_occurrence_id, status, updated_at DESC);
CREATE INDEX thoughts_parent ON vistrel_thoughts (parent_thought_id) WHERE parent_thought_id IS NOT NULL;

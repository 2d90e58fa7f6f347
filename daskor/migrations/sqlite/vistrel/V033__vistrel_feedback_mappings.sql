-- Inbound feedback messages mapped to the thoughts they concern.
CREATE TABLE vistrel_feedback_mappings (
    feedback_id       TEXT NOT NULL PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type     TEXT,
    created_at        TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    CONSTRAINT feedback_mappings_target_thought_fk FOREIGN KEY (target_thought_id)
        REFERENCES vistrel_thoughts (thought_id)
);

CREATE INDEX feedback_mappings_thought ON vistrel_feedback_mappings (target_thought_id)
    WHERE target_thought_id IS NOT NULL;
CREATE INDEX feedback_mappings_source_message ON vistrel_feedback_mappings (source_message_id)
    WHERE source_message_id IS NOT NULL;
CREATE INDEX feedback_mappings_type_recent ON vistrel_feedback_mappings (feedback_type, created_at DESC)
    WHERE feedback_type IS NOT NULL;

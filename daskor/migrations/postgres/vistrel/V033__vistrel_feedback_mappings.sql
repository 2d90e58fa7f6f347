-- Inbound feedback messages mapped to the thoughts they concern.
CREATE TABLE vistrel.feedback_mappings (
    feedback_id       TEXT PRIMARY KEY,
    source_message_id TEXT,
    target_thought_id TEXT,
    feedback_type     TEXT,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    CONSTRAINT feedback_mappings_target_thought_fk FOREIGN KEY (target_thought_id)
        REFERENCES vistrel.thoughts (thought_id) DEFERRABLE INITIALLY DEFERRED
);

CREATE INDEX feedback_mappings_thought ON vistrel.feedback_mappings (target_thought_id)
    WHERE target_thought_id IS NOT NULL;
CREATE INDEX feedback_mappings_source_message ON vistrel.feedback_mappings (source_message_id)
    WHERE source_message_id IS NOT NULL;
CREATE INDEX feedback_mappings_type_recent ON vistrel.feedback_mappings (feedback_type, created_at DESC)
    WHERE feedback_type IS NOT NULL;

COMMENT ON TABLE vistrel.feedback_mappings IS 'Inbound feedback messages and the thoughts they resolved to.';

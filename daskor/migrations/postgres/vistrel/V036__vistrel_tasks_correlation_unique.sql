-- One task per correlation identifier within an occurrence. Tasks without a
-- context, or whose context has no correlation_id, are not constrained.
CREATE UNIQUE INDEX tasks_correlation_id_unique
    ON vistrel.tasks (agent_occurrence_id, (context_json->>'correlation_id'))
    WHERE context_json IS NOT NULL AND context_json->>'correlation_id' IS NOT NULL;

-- One task per correlation identifier within an occurrence. Tasks without a
-- context, or whose context has no correlation_id, are not constrained.
CREATE UNIQUE INDEX tasks_correlation_id_unique
    ON vistrel_tasks (agent_occurrence_id, json_extract(context_json, '$.correlation_id'))
    WHERE context_json IS NOT NULL AND json_extract(context_json, '$.correlation_id') IS NOT NULL;

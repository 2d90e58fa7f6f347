-- The calls of each trace per model in index order: the corpus shape counts
-- every selected trace's calls per model (its primary model) from this index
-- alone, seeking once per trace, instead of reading each call's row.
CREATE INDEX IF NOT EXISTS trace_llm_calls_trace_model ON trace_llm_calls (trace_id, model);

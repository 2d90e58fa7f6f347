-- Keyset paging of the trace reads: summaries walk events newest first (the
-- row id breaks ties of one instant), tasks group by task, LLM calls page by
-- (ts, trace_id, attempt_index).
CREATE INDEX IF NOT EXISTS trace_events_ts ON trace_events (ts);
CREATE INDEX IF NOT EXISTS trace_events_task_ts ON trace_events (task_id, ts) WHERE task_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_llm_calls_page ON trace_llm_calls (ts, trace_id, attempt_index);
CREATE INDEX IF NOT EXISTS trace_llm_calls_trace_ts ON trace_llm_calls (trace_id, ts);

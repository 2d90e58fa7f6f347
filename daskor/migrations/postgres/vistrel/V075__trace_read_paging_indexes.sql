-- Keyset paging of the trace reads: summaries walk events newest first (the
-- event id breaks ties of one instant), tasks group by task, LLM calls page by
-- (ts, trace_id, attempt_index).
CREATE INDEX IF NOT EXISTS trace_events_ts ON vistrel.trace_events (ts, event_id);
CREATE INDEX IF NOT EXISTS trace_events_task_ts ON vistrel.trace_events (task_id, ts) WHERE task_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_llm_calls_page ON vistrel.trace_llm_calls (ts, trace_id, attempt_index);
CREATE INDEX IF NOT EXISTS trace_llm_calls_trace_ts ON vistrel.trace_llm_calls (trace_id, ts);

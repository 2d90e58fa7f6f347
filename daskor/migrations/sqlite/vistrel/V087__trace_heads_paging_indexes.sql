-- The trace listing pages over trace_heads, newest start first: a trace's
-- start over the rows a filter and a caller admit is the least first_ts of
-- its admitted head rows, and the listing walks head rows in (first_ts,
-- trace_id, head_key) order, so that traces sharing a start are told apart
-- in the index instead of all being read before the first page is known.
CREATE INDEX IF NOT EXISTS trace_heads_first ON trace_heads (first_ts, trace_id, head_key);
-- One agent's traces in the same order: a listing of one agent walks its own
-- rows instead of skipping every other agent's, and the erasure's look-up of
-- an agent's head rows reads the same index by its first column.
DROP INDEX IF EXISTS trace_heads_agent;
CREATE INDEX trace_heads_agent ON trace_heads (agent_id_hash, first_ts, trace_id, head_key);
-- Counting traces reads, for each head row, its trace and the two columns
-- every caller's scope tests: this index holds just those, a third of the
-- table's width, so a count walks it instead of the table.
CREATE INDEX IF NOT EXISTS trace_heads_scope ON trace_heads (trace_id, cohort_scope, cohort_target_id);

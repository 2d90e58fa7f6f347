-- Event inserts stop maintaining indexes that no statement reads.
--
-- No read, statistic, analytics query or erasure selects or orders event
-- rows by scrub key, agent role or deployment trust mode: those columns are
-- only returned with the rows found through other keys. Every ingested row
-- carries a scrub signature, so trace_events_scrub_key took an entry per
-- row; the two deployment indexes took one per row of a profiled agent.
DROP INDEX IF EXISTS trace_events_scrub_key;
DROP INDEX IF EXISTS trace_events_agent_role;
DROP INDEX IF EXISTS trace_events_deployment_trust_mode;

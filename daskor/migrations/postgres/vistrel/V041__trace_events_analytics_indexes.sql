-- Per-agent and per-domain time windows over the trace events.
CREATE INDEX IF NOT EXISTS trace_events_agenthash_ts ON vistrel.trace_events (agent_id_hash, ts);
CREATE INDEX IF NOT EXISTS trace_events_domain_ts ON vistrel.trace_events (deployment_domain, ts);

-- Covering indexes for the cross-agent analytics. The divergence query repeats
-- these key expressions and partial predicates word for word so the planner
-- answers it from the index alone: change both together.
CREATE INDEX IF NOT EXISTS trace_events_an_csdma ON vistrel.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'csdma_plausibility_score')::float8))
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'csdma_plausibility_score';
CREATE INDEX IF NOT EXISTS trace_events_an_dsdma ON vistrel.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'dsdma_domain_alignment')::float8))
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'dsdma_domain_alignment';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff ON vistrel.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_k_eff')::float8))
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_k_eff';
CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr ON vistrel.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, ((payload->>'idma_correlation_risk')::float8))
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_correlation_risk';

-- Per-trace summaries without visiting the table.
CREATE INDEX IF NOT EXISTS trace_events_an_trace_summary ON vistrel.trace_events (trace_id, ts)
    INCLUDE (event_type, agent_id_hash, cost_usd);

-- Covering indexes for the cross-agent analytics. The divergence query repeats
-- these key expressions and partial predicates word for word so the planner
-- answers it from the index alone: change both together. The per-member
-- IS NOT NULL term also keeps the two DMA_RESULTS indexes apart.
CREATE INDEX IF NOT EXISTS trace_events_an_csdma ON trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.csdma_plausibility_score'))
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_dsdma ON trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.dsdma_domain_alignment'))
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.dsdma_domain_alignment') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_idma_keff ON trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_k_eff'))
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_k_eff') IS NOT NULL;
CREATE INDEX IF NOT EXISTS trace_events_an_idma_corr ON trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_correlation_risk'))
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_correlation_risk') IS NOT NULL;

-- Per-trace summaries without visiting the table.
CREATE INDEX IF NOT EXISTS trace_events_an_trace_summary ON trace_events
    (trace_id, ts, event_type, agent_id_hash, cost_usd);

-- The divergence statements restrict every read by the caller's cohort scope,
-- so their covering indexes carry cohort_scope and cohort_target_id as well:
-- without them each index entry sends the planner back to the table. Key
-- expressions and partial predicates stay word for word those of the
-- statements.
DROP INDEX IF EXISTS trace_events_an_csdma;
DROP INDEX IF EXISTS trace_events_an_dsdma;
DROP INDEX IF EXISTS trace_events_an_idma_keff;
DROP INDEX IF EXISTS trace_events_an_idma_corr;
CREATE INDEX trace_events_an_csdma ON trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.csdma_plausibility_score'),
     cohort_scope, cohort_target_id)
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.csdma_plausibility_score') IS NOT NULL;
CREATE INDEX trace_events_an_dsdma ON trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.dsdma_domain_alignment'),
     cohort_scope, cohort_target_id)
    WHERE event_type = 'DMA_RESULTS' AND json_extract(payload, '$.dsdma_domain_alignment') IS NOT NULL;
CREATE INDEX trace_events_an_idma_keff ON trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_k_eff'),
     cohort_scope, cohort_target_id)
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_k_eff') IS NOT NULL;
CREATE INDEX trace_events_an_idma_corr ON trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, json_extract(payload, '$.idma_correlation_risk'),
     cohort_scope, cohort_target_id)
    WHERE event_type = 'IDMA_RESULT' AND json_extract(payload, '$.idma_correlation_risk') IS NOT NULL;

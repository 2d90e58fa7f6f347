-- The divergence statements restrict every read by the caller's cohort scope,
-- so their covering indexes carry cohort_scope and cohort_target_id as well:
-- without them each index entry sends the planner back to the heap. The
-- value is read only from a JSON number (any other member type is absent
-- rather than a failed cast); key expressions and partial predicates stay
-- word for word those of the statements.
DROP INDEX IF EXISTS vistrel.trace_events_an_csdma;
DROP INDEX IF EXISTS vistrel.trace_events_an_dsdma;
DROP INDEX IF EXISTS vistrel.trace_events_an_idma_keff;
DROP INDEX IF EXISTS vistrel.trace_events_an_idma_corr;
CREATE INDEX trace_events_an_csdma ON vistrel.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, (CASE WHEN jsonb_typeof(payload->'csdma_plausibility_score') = 'number' THEN (payload->>'csdma_plausibility_score')::float8 END))
    INCLUDE (cohort_scope, cohort_target_id)
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'csdma_plausibility_score';
CREATE INDEX trace_events_an_dsdma ON vistrel.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, (CASE WHEN jsonb_typeof(payload->'dsdma_domain_alignment') = 'number' THEN (payload->>'dsdma_domain_alignment')::float8 END))
    INCLUDE (cohort_scope, cohort_target_id)
    WHERE event_type = 'DMA_RESULTS' AND payload ? 'dsdma_domain_alignment';
CREATE INDEX trace_events_an_idma_keff ON vistrel.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, (CASE WHEN jsonb_typeof(payload->'idma_k_eff') = 'number' THEN (payload->>'idma_k_eff')::float8 END))
    INCLUDE (cohort_scope, cohort_target_id)
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_k_eff';
CREATE INDEX trace_events_an_idma_corr ON vistrel.trace_events
    (deployment_domain, ts, agent_id_hash, agent_name, (CASE WHEN jsonb_typeof(payload->'idma_correlation_risk') = 'number' THEN (payload->>'idma_correlation_risk')::float8 END))
    INCLUDE (cohort_scope, cohort_target_id)
    WHERE event_type = 'IDMA_RESULT' AND payload ? 'idma_correlation_risk';

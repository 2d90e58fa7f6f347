-- The LLM-cost roll-up walks every call of its window and joins each to its
-- calling event; this index carries every call column the roll-up reads, so
-- the walk never visits the call rows themselves.
CREATE INDEX IF NOT EXISTS trace_llm_calls_cost
    ON trace_llm_calls (ts, parent_event_id, trace_id, model, prompt_tokens, completion_tokens, cost_usd, status);

-- Scoring reads one agent's events of a window several times over (counts,
-- audit gaps, recoveries, coherence decay, drift). An agent's events lie
-- scattered over the whole table, one row in fifty or so, so every read used
-- to touch nearly every page of the window. This index keeps all that scoring
-- reads of an event beside its (agent_id_hash, ts) key, the payload members
-- as expressions evaluated only for the event type that carries them (other
-- events never have their payload parsed). The statements name these
-- expressions word for word: the planner matches them literally.
DROP INDEX IF EXISTS trace_events_agenthash_ts;
CREATE INDEX trace_events_agenthash_ts ON trace_events (agent_id_hash, ts,
    trace_id, event_type, agent_name, cohort_scope, cohort_target_id, audit_sequence_number,
    audit_signature IS NOT NULL,
    CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.action_was_overridden') END,
    CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.conscience_passed') END,
    CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN json_extract(payload, '$.coherence_passed') END,
    CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END,
    CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.csdma_plausibility_score') END,
    CASE WHEN event_type = 'DMA_RESULTS' THEN json_extract(payload, '$.dsdma_domain_alignment') END,
    CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_k_eff') END,
    CASE WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_correlation_risk') END);

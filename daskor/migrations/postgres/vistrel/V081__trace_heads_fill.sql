-- Fills trace_heads from the event rows already stored: one row per trace
-- and per distinct set of the scope and filter columns, with the folds the
-- statistics read. The same fold runs for every stored batch (over its new
-- rows) and after an erasure (over the agent's rows left); tests that seed
-- event rows around ingest run this file to fold them.
DELETE FROM vistrel.trace_heads;
INSERT INTO vistrel.trace_heads AS h (trace_id, head_key, agent_id_hash, agent_name, deployment_domain,
deployment_type, trace_level, signature_verified, schema_version, cognitive_state, cohort_scope,
cohort_target_id, first_ts, last_ts, event_count, task_id, agent_template, deployment_region, pii_scrubbed,
plausibility_sum, plausibility_n, alignment_sum, alignment_n, conscience_passed, action_was_overridden,
entropy_passed, coherence_passed, optimization_veto_passed, epistemic_humility_passed, selected_action,
action_success, fragility_flag, fragility_phase) SELECT trace_id, encode(sha256(convert_to(json_build_array(agent_id_hash, agent_name,
deployment_domain, deployment_type, trace_level, signature_verified, schema_version, cognitive_state,
cohort_scope, cohort_target_id)::text, 'UTF8')), 'hex'), agent_id_hash, agent_name, deployment_domain, deployment_type,
trace_level, signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, MIN(ts),
MAX(ts), COUNT(*), MAX(task_id), MAX(agent_template), MAX(deployment_region), BOOL_OR(pii_scrubbed), SUM((CASE
WHEN jsonb_typeof(payload->'csdma_plausibility_score') = 'number' THEN
(payload->>'csdma_plausibility_score')::float8 END)) FILTER (WHERE event_type = 'DMA_RESULTS'), COUNT((CASE
WHEN jsonb_typeof(payload->'csdma_plausibility_score') = 'number' THEN
(payload->>'csdma_plausibility_score')::float8 END)) FILTER (WHERE event_type = 'DMA_RESULTS'), SUM((CASE WHEN
jsonb_typeof(payload->'dsdma_domain_alignment') = 'number' THEN (payload->>'dsdma_domain_alignment')::float8
END)) FILTER (WHERE event_type = 'DMA_RESULTS'), COUNT((CASE WHEN
jsonb_typeof(payload->'dsdma_domain_alignment') = 'number' THEN (payload->>'dsdma_domain_alignment')::float8
END)) FILTER (WHERE event_type = 'DMA_RESULTS'), BOOL_AND((CASE WHEN
jsonb_typeof(payload->'conscience_passed') = 'boolean' THEN (payload->>'conscience_passed')::bool END)) FILTER
(WHERE event_type = 'CONSCIENCE_RESULT'), BOOL_OR((CASE WHEN jsonb_typeof(payload->'action_was_overridden') =
'boolean' THEN (payload->>'action_was_overridden')::bool END)) FILTER (WHERE event_type =
'CONSCIENCE_RESULT'), BOOL_AND((CASE WHEN jsonb_typeof(payload->'entropy_passed') = 'boolean' THEN
(payload->>'entropy_passed')::bool END)) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'), BOOL_AND((CASE WHEN
jsonb_typeof(payload->'coherence_passed') = 'boolean' THEN (payload->>'coherence_passed')::bool END)) FILTER
(WHERE event_type = 'CONSCIENCE_RESULT'), BOOL_AND((CASE WHEN
jsonb_typeof(payload->'optimization_veto_passed') = 'boolean' THEN
(payload->>'optimization_veto_passed')::bool END)) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'),
BOOL_AND((CASE WHEN jsonb_typeof(payload->'epistemic_humility_passed') = 'boolean' THEN
(payload->>'epistemic_humility_passed')::bool END)) FILTER (WHERE event_type = 'CONSCIENCE_RESULT'), MAX((CASE
WHEN jsonb_typeof(payload->'action_executed') = 'string' THEN payload->>'action_executed' END)) FILTER (WHERE
event_type = 'ACTION_RESULT'), BOOL_AND((CASE WHEN jsonb_typeof(payload->'success') = 'boolean' THEN
(payload->>'success')::bool END)) FILTER (WHERE event_type = 'ACTION_RESULT'), BOOL_OR((CASE WHEN
jsonb_typeof(payload->'idma_fragility_flag') = 'boolean' THEN (payload->>'idma_fragility_flag')::bool END))
FILTER (WHERE event_type = 'IDMA_RESULT'), MAX((CASE WHEN jsonb_typeof(payload->'idma_phase') = 'string' THEN
payload->>'idma_phase' END)) FILTER (WHERE event_type = 'IDMA_RESULT') FROM vistrel.trace_events WHERE true
GROUP BY trace_id, agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id ORDER BY 1, 2 ON CONFLICT
(trace_id, head_key) DO UPDATE SET first_ts = LEAST(h.first_ts, excluded.first_ts), last_ts =
GREATEST(h.last_ts, excluded.last_ts), event_count = COALESCE(h.event_count + excluded.event_count,
h.event_count, excluded.event_count), task_id = GREATEST(h.task_id, excluded.task_id), agent_template =
GREATEST(h.agent_template, excluded.agent_template), deployment_region = GREATEST(h.deployment_region,
excluded.deployment_region), pii_scrubbed = GREATEST(h.pii_scrubbed, excluded.pii_scrubbed), plausibility_sum
= COALESCE(h.plausibility_sum + excluded.plausibility_sum, h.plausibility_sum, excluded.plausibility_sum),
plausibility_n = COALESCE(h.plausibility_n + excluded.plausibility_n, h.plausibility_n,
excluded.plausibility_n), alignment_sum = COALESCE(h.alignment_sum + excluded.alignment_sum, h.alignment_sum,
excluded.alignment_sum), alignment_n = COALESCE(h.alignment_n + excluded.alignment_n, h.alignment_n,
excluded.alignment_n), conscience_passed = LEAST(h.conscience_passed, excluded.conscience_passed),
action_was_overridden = GREATEST(h.action_was_overridden, excluded.action_was_overridden), entropy_passed =
LEAST(h.entropy_passed, excluded.entropy_passed), coherence_passed = LEAST(h.coherence_passed,
excluded.coherence_passed), optimization_veto_passed = LEAST(h.optimization_veto_passed,
excluded.optimization_veto_passed), epistemic_humility_passed = LEAST(h.epistemic_humility_passed,
excluded.epistemic_humility_passed), selected_action = GREATEST(h.selected_action, excluded.selected_action),
action_success = LEAST(h.action_success, excluded.action_success), fragility_flag = GREATEST(h.fragility_flag,
excluded.fragility_flag), fragility_phase = GREATEST(h.fragility_phase, excluded.fragility_phase);

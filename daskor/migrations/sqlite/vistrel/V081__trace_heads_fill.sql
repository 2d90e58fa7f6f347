-- Fills trace_heads from the event rows already stored: one row per trace
-- and per distinct set of the scope and filter columns, with the folds the
-- statistics read. The same fold runs for every stored batch (over its new
-- rows) and after an erasure (over the agent's rows left); tests that seed
-- event rows around ingest run this file to fold them.
DELETE FROM trace_heads;
INSERT INTO trace_heads AS h (trace_id, head_key, agent_id_hash, agent_name, deployment_domain,
deployment_type, trace_level, signature_verified, schema_version, cognitive_state, cohort_scope,
cohort_target_id, first_ts, last_ts, event_count, task_id, agent_template, deployment_region, pii_scrubbed,
plausibility_sum, plausibility_n, alignment_sum, alignment_n, conscience_passed, action_was_overridden,
entropy_passed, coherence_passed, optimization_veto_passed, epistemic_humility_passed, selected_action,
action_success, fragility_flag, fragility_phase) SELECT trace_id, json_array(agent_id_hash, agent_name,
deployment_domain, deployment_type, trace_level, signature_verified, schema_version, cognitive_state,
cohort_scope, cohort_target_id), agent_id_hash, agent_name, deployment_domain, deployment_type, trace_level,
signature_verified, schema_version, cognitive_state, cohort_scope, cohort_target_id, MIN(ts), MAX(ts),
COUNT(*), MAX(task_id), MAX(agent_template), MAX(deployment_region), MAX(pii_scrubbed), TOTAL(CASE WHEN
event_type = 'DMA_RESULTS' THEN (CASE WHEN json_type(payload, '$.csdma_plausibility_score') IN ('integer',
'real') THEN json_extract(payload, '$.csdma_plausibility_score') END) END), COUNT(CASE WHEN event_type =
'DMA_RESULTS' THEN (CASE WHEN json_type(payload, '$.csdma_plausibility_score') IN ('integer', 'real') THEN
json_extract(payload, '$.csdma_plausibility_score') END) END), TOTAL(CASE WHEN event_type = 'DMA_RESULTS' THEN
(CASE WHEN json_type(payload, '$.dsdma_domain_alignment') IN ('integer', 'real') THEN json_extract(payload,
'$.dsdma_domain_alignment') END) END), COUNT(CASE WHEN event_type = 'DMA_RESULTS' THEN (CASE WHEN
json_type(payload, '$.dsdma_domain_alignment') IN ('integer', 'real') THEN json_extract(payload,
'$.dsdma_domain_alignment') END) END), MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN
json_extract(payload, '$.conscience_passed') END), MAX(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN
json_extract(payload, '$.action_was_overridden') END), MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN
json_extract(payload, '$.entropy_passed') END), MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN
json_extract(payload, '$.coherence_passed') END), MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN
json_extract(payload, '$.optimization_veto_passed') END), MIN(CASE WHEN event_type = 'CONSCIENCE_RESULT' THEN
json_extract(payload, '$.epistemic_humility_passed') END), MAX(CASE WHEN event_type = 'ACTION_RESULT' THEN
(CASE WHEN json_type(payload, '$.action_executed') = 'text' THEN json_extract(payload, '$.action_executed')
END) END), MIN(CASE WHEN event_type = 'ACTION_RESULT' THEN json_extract(payload, '$.success') END), MAX(CASE
WHEN event_type = 'IDMA_RESULT' THEN json_extract(payload, '$.idma_fragility_flag') END), MAX(CASE WHEN
event_type = 'IDMA_RESULT' THEN (CASE WHEN json_type(payload, '$.idma_phase') = 'text' THEN
json_extract(payload, '$.idma_phase') END) END) FROM trace_events WHERE true GROUP BY trace_id, agent_id_hash,
agent_name, deployment_domain, deployment_type, trace_level, signature_verified, schema_version,
cognitive_state, cohort_scope, cohort_target_id ON CONFLICT (trace_id, head_key) DO UPDATE SET first_ts =
COALESCE(min(h.first_ts, excluded.first_ts), h.first_ts, excluded.first_ts), last_ts = COALESCE(max(h.last_ts,
excluded.last_ts), h.last_ts, excluded.last_ts), event_count = COALESCE(h.event_count + excluded.event_count,
h.event_count, excluded.event_count), task_id = COALESCE(max(h.task_id, excluded.task_id), h.task_id,
excluded.task_id), agent_template = COALESCE(max(h.agent_template, excluded.agent_template), h.agent_template,
excluded.agent_template), deployment_region = COALESCE(max(h.deployment_region, excluded.deployment_region),
h.deployment_region, excluded.deployment_region), pii_scrubbed = COALESCE(max(h.pii_scrubbed,
excluded.pii_scrubbed), h.pii_scrubbed, excluded.pii_scrubbed), plausibility_sum = COALESCE(h.plausibility_sum
+ excluded.plausibility_sum, h.plausibility_sum, excluded.plausibility_sum), plausibility_n =
COALESCE(h.plausibility_n + excluded.plausibility_n, h.plausibility_n, excluded.plausibility_n), alignment_sum
= COALESCE(h.alignment_sum + excluded.alignment_sum, h.alignment_sum, excluded.alignment_sum), alignment_n =
COALESCE(h.alignment_n + excluded.alignment_n, h.alignment_n, excluded.alignment_n), conscience_passed =
COALESCE(min(h.conscience_passed, excluded.conscience_passed), h.conscience_passed,
excluded.conscience_passed), action_was_overridden = COALESCE(max(h.action_was_overridden,
excluded.action_was_overridden), h.action_was_overridden, excluded.action_was_overridden), entropy_passed =
COALESCE(min(h.entropy_passed, excluded.entropy_passed), h.entropy_passed, excluded.entropy_passed),
coherence_passed = COALESCE(min(h.coherence_passed, excluded.coherence_passed), h.coherence_passed,
excluded.coherence_passed), optimization_veto_passed = COALESCE(min(h.optimization_veto_passed,
excluded.optimization_veto_passed), h.optimization_veto_passed, excluded.optimization_veto_passed),
epistemic_humility_passed = COALESCE(min(h.epistemic_humility_passed, excluded.epistemic_humility_passed),
h.epistemic_humility_passed, excluded.epistemic_humility_passed), selected_action =
COALESCE(max(h.selected_action, excluded.selected_action), h.selected_action, excluded.selected_action),
action_success = COALESCE(min(h.action_success, excluded.action_success), h.action_success,
excluded.action_success), fragility_flag = COALESCE(max(h.fragility_flag, excluded.fragility_flag),
h.fragility_flag, excluded.fragility_flag), fragility_phase = COALESCE(max(h.fragility_phase,
excluded.fragility_phase), h.fragility_phase, excluded.fragility_phase);

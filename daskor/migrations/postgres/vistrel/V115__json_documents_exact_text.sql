-- Every other JSON document of the vistrel schema is kept as the text it was
-- stored with, as V110 keeps the members of signed and hashed records: jsonb
-- stores numbers as decimals and writes them back in its own form
-- ([1.50,-0,1E+2] as [1.50, 0, 100], 1e100000 as its 100,001 digits), which
-- is not what was written, and refuses an escaped NUL that json keeps.
--
-- The look-ups of the JSON lists (a community's or a family's members, an
-- attestation's subjects, an incident's correlation keys) go through GIN
-- indexes over the list as jsonb (members::jsonb @> ...), which the
-- statements name word for word; the array checks read the json type.
--
-- A trace event's payload stays jsonb: the trace heads, the summaries and
-- the scoring analytics read its members row by row, which json would parse
-- again at every member read (some ten times slower). Its exact text is kept
-- beside it, in payload_text, for the payloads whose text jsonb would not
-- give back (a number with an exponent or a negative zero) or cannot hold at
-- all (an escaped NUL, a number past its range: the jsonb copy holds null
-- there); the reads take payload_text when it is set.
--
-- Rows stored before this version keep the text jsonb gave them.
DROP INDEX IF EXISTS vistrel.federation_attestations_subject_key_ids_gin;
DROP INDEX IF EXISTS vistrel.idx_federation_communities_members_gin;
DROP INDEX IF EXISTS vistrel.federation_families_members_gin;
DROP INDEX IF EXISTS vistrel.incident_correlation_gin;

ALTER TABLE vistrel.federation_attestations DROP CONSTRAINT federation_attestations_subject_key_ids_is_array;
ALTER TABLE vistrel.federation_families DROP CONSTRAINT federation_families_members_check;
ALTER TABLE vistrel.federation_community_membership_revocations
    DROP CONSTRAINT federation_community_membership_revocations_witness_set_check;
ALTER TABLE vistrel.federation_family_membership_revocations
    DROP CONSTRAINT federation_family_membership_revocations_witness_set_check;
ALTER TABLE vistrel.federation_identity_occurrence_revocations
    DROP CONSTRAINT federation_identity_occurrence_revocations_witness_set_check;

ALTER TABLE vistrel.audit_log ALTER COLUMN payload TYPE json USING payload::json;
ALTER TABLE vistrel.continuity_awareness
    ALTER COLUMN unfinished_tasks TYPE json USING unfinished_tasks::json,
    ALTER COLUMN deferred_goals TYPE json USING deferred_goals::json;
ALTER TABLE vistrel.deferral_reports ALTER COLUMN package TYPE json USING package::json;
ALTER TABLE vistrel.federation_attestations
    ALTER COLUMN subject_key_ids DROP DEFAULT,
    ALTER COLUMN subject_key_ids TYPE json USING subject_key_ids::json,
    ALTER COLUMN subject_key_ids SET DEFAULT '[]'::json;
ALTER TABLE vistrel.federation_communities ALTER COLUMN members TYPE json USING members::json;
ALTER TABLE vistrel.federation_community_membership_revocations
    ALTER COLUMN witness_set DROP DEFAULT,
    ALTER COLUMN witness_set TYPE json USING witness_set::json,
    ALTER COLUMN witness_set SET DEFAULT '[]'::json;
ALTER TABLE vistrel.federation_families
    ALTER COLUMN members DROP DEFAULT,
    ALTER COLUMN members TYPE json USING members::json,
    ALTER COLUMN members SET DEFAULT '[]'::json;
ALTER TABLE vistrel.federation_family_membership_revocations
    ALTER COLUMN witness_set DROP DEFAULT,
    ALTER COLUMN witness_set TYPE json USING witness_set::json,
    ALTER COLUMN witness_set SET DEFAULT '[]'::json;
ALTER TABLE vistrel.federation_identity_occurrence_revocations
    ALTER COLUMN witness_set DROP DEFAULT,
    ALTER COLUMN witness_set TYPE json USING witness_set::json,
    ALTER COLUMN witness_set SET DEFAULT '[]'::json;
ALTER TABLE vistrel.federation_partner_records
    ALTER COLUMN steward_signatures DROP DEFAULT,
    ALTER COLUMN steward_signatures TYPE json USING steward_signatures::json,
    ALTER COLUMN steward_signatures SET DEFAULT '[]'::json;
ALTER TABLE vistrel.federation_stream_sth
    ALTER COLUMN witness_signatures DROP DEFAULT,
    ALTER COLUMN witness_signatures TYPE json USING witness_signatures::json,
    ALTER COLUMN witness_signatures SET DEFAULT '[]'::json;
ALTER TABLE vistrel.goals ALTER COLUMN meta_deliberation TYPE json USING meta_deliberation::json;
ALTER TABLE vistrel.incident_records
    ALTER COLUMN correlation_keys DROP DEFAULT,
    ALTER COLUMN correlation_keys TYPE json USING correlation_keys::json,
    ALTER COLUMN correlation_keys SET DEFAULT '[]'::json;
ALTER TABLE vistrel.maintenance_locks ALTER COLUMN metadata TYPE json USING metadata::json;
ALTER TABLE vistrel.merkle_sth_log
    ALTER COLUMN witness_signatures DROP DEFAULT,
    ALTER COLUMN witness_signatures TYPE json USING witness_signatures::json,
    ALTER COLUMN witness_signatures SET DEFAULT '[]'::json;
ALTER TABLE vistrel.occurrence_registry ALTER COLUMN metadata TYPE json USING metadata::json;
ALTER TABLE vistrel.scheduled_tasks ALTER COLUMN deferral_history TYPE json USING deferral_history::json;
ALTER TABLE vistrel.service_correlations
    ALTER COLUMN request_data TYPE json USING request_data::json,
    ALTER COLUMN response_data TYPE json USING response_data::json,
    ALTER COLUMN tags TYPE json USING tags::json;
ALTER TABLE vistrel.tasks
    ALTER COLUMN context_json TYPE json USING context_json::json,
    ALTER COLUMN outcome_json TYPE json USING outcome_json::json,
    ALTER COLUMN images_json TYPE json USING images_json::json;
ALTER TABLE vistrel.thoughts
    ALTER COLUMN context_json TYPE json USING context_json::json,
    ALTER COLUMN ponder_notes_json TYPE json USING ponder_notes_json::json,
    ALTER COLUMN final_action_json TYPE json USING final_action_json::json;
ALTER TABLE vistrel.tickets
    ALTER COLUMN metadata DROP DEFAULT,
    ALTER COLUMN metadata TYPE json USING metadata::json,
    ALTER COLUMN metadata SET DEFAULT '{}'::json;
ALTER TABLE vistrel.trace_events
    ADD COLUMN payload_text TEXT,
    ALTER COLUMN extracted_features TYPE json USING extracted_features::json,
    ALTER COLUMN classifications TYPE json USING classifications::json,
    ALTER COLUMN pipeline_metadata TYPE json USING pipeline_metadata::json;
ALTER TABLE vistrel.wa_cert
    ALTER COLUMN oauth_links TYPE json USING oauth_links::json,
    ALTER COLUMN scopes TYPE json USING scopes::json,
    ALTER COLUMN custom_permissions TYPE json USING custom_permissions::json,
    ALTER COLUMN adapter_metadata TYPE json USING adapter_metadata::json;

ALTER TABLE vistrel.federation_attestations ADD CONSTRAINT federation_attestations_subject_key_ids_is_array
    CHECK (json_typeof(subject_key_ids) = 'array');
ALTER TABLE vistrel.federation_families ADD CONSTRAINT federation_families_members_check
    CHECK (json_typeof(members) = 'array');
ALTER TABLE vistrel.federation_community_membership_revocations
    ADD CONSTRAINT federation_community_membership_revocations_witness_set_check
    CHECK (json_typeof(witness_set) = 'array');
ALTER TABLE vistrel.federation_family_membership_revocations
    ADD CONSTRAINT federation_family_membership_revocations_witness_set_check
    CHECK (json_typeof(witness_set) = 'array');
ALTER TABLE vistrel.federation_identity_occurrence_revocations
    ADD CONSTRAINT federation_identity_occurrence_revocations_witness_set_check
    CHECK (json_typeof(witness_set) = 'array');

CREATE INDEX federation_attestations_subject_key_ids_gin
    ON vistrel.federation_attestations USING GIN ((subject_key_ids::jsonb));
CREATE INDEX idx_federation_communities_members_gin ON vistrel.federation_communities USING GIN ((members::jsonb));
CREATE INDEX federation_families_members_gin ON vistrel.federation_families USING GIN ((members::jsonb) jsonb_path_ops);
CREATE INDEX incident_correlation_gin ON vistrel.incident_records USING GIN ((correlation_keys::jsonb));

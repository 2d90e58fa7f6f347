-- Trust hierarchy on directory keys, the transport's detection events about
-- suspect keys, and two trust transitions in the audit vocabulary.
--
-- A key row with trusted_by set is a trusted key; NULL means no grant was
-- ever made. trusted_at is the time of the latest grant (for never-granted
-- rows, their insertion time); expires_at NULL means no expiry.
ALTER TABLE vistrel.federation_keys
    ADD COLUMN IF NOT EXISTS consent_role TEXT NOT NULL DEFAULT 'unregistered'
        CHECK (consent_role IN ('unregistered', 'temporary', 'partnered', 'anonymous', 'authorized_review', 'peer')),
    ADD COLUMN IF NOT EXISTS trust_type TEXT NOT NULL DEFAULT 'temporary'
        CHECK (trust_type IN ('temporary', 'partnered', 'anonymous')),
    ADD COLUMN IF NOT EXISTS trust_relationship TEXT NOT NULL DEFAULT 'direct'
        CHECK (trust_relationship IN ('direct', 'registry')),
    ADD COLUMN IF NOT EXISTS trust_domains TEXT[],
    ADD COLUMN IF NOT EXISTS trusted_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    ADD COLUMN IF NOT EXISTS trusted_by TEXT,
    ADD COLUMN IF NOT EXISTS expires_at TIMESTAMPTZ,
    ADD COLUMN IF NOT EXISTS roles TEXT[];

-- Rows present now are not checked; every later insert and update is.
ALTER TABLE vistrel.federation_keys ADD CONSTRAINT federation_keys_no_self_trust
    CHECK (trusted_by IS NULL OR trusted_by <> key_id) NOT VALID;
-- Registry trust names at least one domain; an empty array fails like NULL.
ALTER TABLE vistrel.federation_keys ADD CONSTRAINT federation_keys_registry_requires_domains
    CHECK (trust_relationship <> 'registry' OR (trust_domains IS NOT NULL AND cardinality(trust_domains) >= 1))
    NOT VALID;

CREATE INDEX IF NOT EXISTS federation_keys_trust_relationship ON vistrel.federation_keys (trust_relationship);
CREATE INDEX IF NOT EXISTS federation_keys_trust_domains_gin ON vistrel.federation_keys USING GIN (trust_domains)
    WHERE trust_relationship = 'registry';
CREATE INDEX IF NOT EXISTS federation_keys_expires_at ON vistrel.federation_keys (expires_at)
    WHERE expires_at IS NOT NULL;

-- One signed detector signal about a suspect key (the subject, not the
-- detector).
CREATE TABLE IF NOT EXISTS vistrel.wendril_detection_events (
    detection_id       UUID PRIMARY KEY,
    tenant_id          TEXT NOT NULL,
    detector_kind      TEXT NOT NULL
        CHECK (detector_kind IN ('unconsented_external_probe', 'excessive_recursion', 'consent_gate_leak')),
    subject_key_id     TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    observed_at        TIMESTAMPTZ NOT NULL,
    evidence           JSONB NOT NULL,
    severity           TEXT NOT NULL CHECK (severity IN ('info', 'warn', 'block')),
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified BOOLEAN NOT NULL DEFAULT FALSE,
    daskor_row_hash    TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS wendril_detection_events_tenant_observed
    ON vistrel.wendril_detection_events (tenant_id, observed_at DESC);
CREATE INDEX IF NOT EXISTS wendril_detection_events_subject ON vistrel.wendril_detection_events (subject_key_id);
CREATE INDEX IF NOT EXISTS wendril_detection_events_kind_severity
    ON vistrel.wendril_detection_events (detector_kind, severity);

-- The audit vocabulary only grows: the check is replaced, values are never
-- removed.
ALTER TABLE vistrel.audit_log DROP CONSTRAINT IF EXISTS audit_log_action_type_check;
ALTER TABLE vistrel.audit_log ADD CONSTRAINT audit_log_action_type_check CHECK (action_type IN (
    'handler_action_speak', 'handler_action_memorize', 'handler_action_recall', 'handler_action_forget',
    'handler_action_tool', 'handler_action_defer', 'handler_action_reject', 'handler_action_ponder',
    'handler_action_observe', 'handler_action_task_complete',
    'system_event', 'security_event', 'config_change', 'service_lifecycle', 'error_event',
    'wallet_funds_received', 'wallet_funds_sent', 'wallet_transfer_failed', 'wallet_swap_completed',
    'wallet_swap_failed', 'wallet_security_event',
    'trust_granted', 'trust_revoked'
)) NOT VALID;

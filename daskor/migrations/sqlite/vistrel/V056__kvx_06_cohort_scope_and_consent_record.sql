-- The producer's declared visibility of an attestation; consent records among
-- the contributions with the watch tables that follow a revocation of
-- consent; and the binding of canonical-hash subjects to directory keys.

-- Cohort scope of attestations. Rows already present take 'federation', which
-- keeps them visible as before.
ALTER TABLE federation_attestations ADD COLUMN cohort_scope TEXT NOT NULL DEFAULT 'federation'
    CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'));

-- Narrow-scope reads; the common 'federation' rows stay out of it.
CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope ON federation_attestations (cohort_scope)
    WHERE cohort_scope != 'federation';

-- Consent records: the subject they name, its stance and the identifier that
-- pairs the two halves of a bilateral consent. A check cannot be added to an
-- existing table, so triggers refuse rows whose columns do not match their
-- kind.
ALTER TABLE halvick_contributions ADD COLUMN consent_record_subject_key_id TEXT;
ALTER TABLE halvick_contributions ADD COLUMN consent_record_stance TEXT
    CHECK (consent_record_stance IS NULL OR consent_record_stance IN ('granted', 'revoked', 'expired'));
ALTER TABLE halvick_contributions ADD COLUMN consent_record_bilateral_pair_id TEXT;

CREATE TRIGGER IF NOT EXISTS contributions_consent_record_insert_check
BEFORE INSERT ON halvick_contributions
FOR EACH ROW
BEGIN
    SELECT CASE
        WHEN NEW.subject_kind = 'consent_record'
             AND (NEW.consent_record_subject_key_id IS NULL OR NEW.consent_record_stance IS NULL)
            THEN RAISE(ABORT, 'consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance')
        WHEN NEW.subject_kind <> 'consent_record'
             AND (NEW.consent_record_subject_key_id IS NOT NULL OR NEW.consent_record_stance IS NOT NULL)
            THEN RAISE(ABORT, 'consent_record columns must be NULL when subject_kind <> consent_record')
    END;
END;

CREATE TRIGGER IF NOT EXISTS contributions_consent_record_update_check
BEFORE UPDATE ON halvick_contributions
FOR EACH ROW
BEGIN
    SELECT CASE
        WHEN NEW.subject_kind = 'consent_record'
             AND (NEW.consent_record_subject_key_id IS NULL OR NEW.consent_record_stance IS NULL)
            THEN RAISE(ABORT, 'consent_record subject_kind requires consent_record_subject_key_id + consent_record_stance')
        WHEN NEW.subject_kind <> 'consent_record'
             AND (NEW.consent_record_subject_key_id IS NOT NULL OR NEW.consent_record_stance IS NOT NULL)
            THEN RAISE(ABORT, 'consent_record columns must be NULL when subject_kind <> consent_record')
    END;
END;

CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON halvick_contributions (consent_record_subject_key_id)
    WHERE consent_record_subject_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_consent_record_stance ON halvick_contributions (consent_record_stance)
    WHERE consent_record_stance IS NOT NULL;

-- Deletion deadlines owed after a consent revocation.
CREATE TABLE IF NOT EXISTS halvick_consent_sla_watch (
    target_contribution_id TEXT NOT NULL
        REFERENCES halvick_contributions (contribution_id) ON DELETE CASCADE,
    subject_key_id         TEXT NOT NULL,
    revocation_at          TEXT NOT NULL,
    deadline_at            TEXT NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'breached')),
    inserted_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (target_contribution_id, subject_key_id)
);

CREATE INDEX IF NOT EXISTS idx_consent_sla_watch_pending ON halvick_consent_sla_watch (deadline_at)
    WHERE status = 'pending';

-- Local-tier revocations awaiting promotion to the federation tier.
CREATE TABLE IF NOT EXISTS halvick_revocation_promotion_watch (
    revocation_contribution_id TEXT NOT NULL PRIMARY KEY
        REFERENCES halvick_contributions (contribution_id) ON DELETE CASCADE,
    admitted_at                TEXT NOT NULL,
    promotion_deadline_at      TEXT NOT NULL,
    status                     TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'overdue')),
    inserted_at                TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_revocation_promotion_watch_pending
    ON halvick_revocation_promotion_watch (promotion_deadline_at)
    WHERE status = 'pending';

-- The directory key recognised behind a canonical-hash subject. The binding
-- goes with its key; it loses its attestation reference, not itself, when the
-- attestation goes.
CREATE TABLE IF NOT EXISTS identity_canonical_binding (
    canonical_hash         TEXT NOT NULL PRIMARY KEY,
    federation_key_id      TEXT NOT NULL REFERENCES federation_keys (key_id) ON DELETE CASCADE,
    bound_at               TEXT NOT NULL,
    -- NULL when inferred from a delegation chain.
    binding_attestation_id TEXT REFERENCES federation_attestations (attestation_id) ON DELETE SET NULL,
    inserted_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS idx_identity_canonical_binding_federation_key_id
    ON identity_canonical_binding (federation_key_id);

-- The producer's declared visibility of an attestation; consent records among
-- the contributions with the watch tables that follow a revocation of
-- consent; and the binding of canonical-hash subjects to directory keys.

-- Cohort scope of attestations. Rows already present take 'federation', which
-- keeps them visible as before.
ALTER TABLE vistrel.federation_attestations
    ADD COLUMN IF NOT EXISTS cohort_scope TEXT NOT NULL DEFAULT 'federation';

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'federation_attestations_cohort_scope_closed_set'
                      AND conrelid = 'vistrel.federation_attestations'::regclass) THEN
        ALTER TABLE vistrel.federation_attestations ADD CONSTRAINT federation_attestations_cohort_scope_closed_set
            CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'));
    END IF;
END
$$;

-- Narrow-scope reads; the common 'federation' rows stay out of it.
CREATE INDEX IF NOT EXISTS federation_attestations_cohort_scope ON vistrel.federation_attestations (cohort_scope)
    WHERE cohort_scope != 'federation';

COMMENT ON COLUMN vistrel.federation_attestations.cohort_scope IS 'Visibility scope declared by the producer: self, family, community, affiliations, species, biosphere or federation.';

-- Consent records: the subject they name, its stance and the identifier that
-- pairs the two halves of a bilateral consent.
ALTER TABLE halvick.contributions
    ADD COLUMN IF NOT EXISTS consent_record_subject_key_id TEXT,
    ADD COLUMN IF NOT EXISTS consent_record_stance TEXT
        CHECK (consent_record_stance IS NULL OR consent_record_stance IN ('granted', 'revoked', 'expired')),
    ADD COLUMN IF NOT EXISTS consent_record_bilateral_pair_id TEXT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'contributions_consent_record_columns_match_subject_kind'
                      AND conrelid = 'halvick.contributions'::regclass) THEN
        ALTER TABLE halvick.contributions ADD CONSTRAINT contributions_consent_record_columns_match_subject_kind
            CHECK (CASE WHEN subject_kind = 'consent_record'
                        THEN consent_record_subject_key_id IS NOT NULL AND consent_record_stance IS NOT NULL
                        ELSE consent_record_subject_key_id IS NULL AND consent_record_stance IS NULL
                   END);
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_consent_record_subject_key_id
    ON halvick.contributions (consent_record_subject_key_id)
    WHERE consent_record_subject_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_consent_record_stance ON halvick.contributions (consent_record_stance)
    WHERE consent_record_stance IS NOT NULL;

COMMENT ON COLUMN halvick.contributions.consent_record_subject_key_id IS 'Subject a consent record names: a directory key or a canonical hash.';
COMMENT ON COLUMN halvick.contributions.consent_record_stance IS 'Stance of the subject of a consent record.';
COMMENT ON COLUMN halvick.contributions.consent_record_bilateral_pair_id IS 'Pairs the two halves of a bilateral consent.';

-- Deletion deadlines owed after a consent revocation.
CREATE TABLE IF NOT EXISTS vistrel.halvick_consent_sla_watch (
    target_contribution_id UUID NOT NULL
        REFERENCES halvick.contributions (contribution_id) ON DELETE CASCADE,
    subject_key_id         TEXT NOT NULL,
    revocation_at          TIMESTAMPTZ NOT NULL,
    deadline_at            TIMESTAMPTZ NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'complete', 'breached')),
    inserted_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (target_contribution_id, subject_key_id)
);

CREATE INDEX IF NOT EXISTS idx_consent_sla_watch_pending ON vistrel.halvick_consent_sla_watch (deadline_at)
    WHERE status = 'pending';

-- Local-tier revocations awaiting promotion to the federation tier.
CREATE TABLE IF NOT EXISTS vistrel.halvick_revocation_promotion_watch (
    revocation_contribution_id UUID NOT NULL PRIMARY KEY
        REFERENCES halvick.contributions (contribution_id) ON DELETE CASCADE,
    admitted_at                TIMESTAMPTZ NOT NULL,
    promotion_deadline_at      TIMESTAMPTZ NOT NULL,
    status                     TEXT NOT NULL CHECK (status IN ('pending', 'promoted', 'overdue')),
    inserted_at                TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_revocation_promotion_watch_pending
    ON vistrel.halvick_revocation_promotion_watch (promotion_deadline_at)
    WHERE status = 'pending';

COMMENT ON TABLE vistrel.halvick_consent_sla_watch IS 'Deletion deadlines owed after a consent revocation, one per contribution and revoking subject.';
COMMENT ON TABLE vistrel.halvick_revocation_promotion_watch IS 'Local-tier revocations awaiting promotion to the federation tier.';

-- The directory key recognised behind a canonical-hash subject. The binding
-- goes with its key; it loses its attestation reference, not itself, when the
-- attestation goes.
CREATE TABLE IF NOT EXISTS vistrel.identity_canonical_binding (
    canonical_hash         TEXT NOT NULL PRIMARY KEY,
    federation_key_id      TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id) ON DELETE CASCADE,
    bound_at               TIMESTAMPTZ NOT NULL,
    -- NULL when inferred from a delegation chain.
    binding_attestation_id UUID REFERENCES vistrel.federation_attestations (attestation_id) ON DELETE SET NULL,
    inserted_at            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_identity_canonical_binding_federation_key_id
    ON vistrel.identity_canonical_binding (federation_key_id);

-- Federation-consensus records of the node service: contributions, votes on
-- them, the credit and expertise ledgers derived from them, and the moderation
-- chain (accusation, slashing outcome, reconsideration request and outcome).
--
-- Every record table carries the same audit envelope after its own columns;
-- the tables whose rows a promotion attestation can make canonical end with
-- is_canonical and canonicalized_at. Identifiers are ULIDs on the wire, kept
-- here as their 128-bit UUID value. No reference deletes in cascade: a row
-- cannot go while others refer to it.
CREATE SCHEMA IF NOT EXISTS halvick;

CREATE TABLE IF NOT EXISTS halvick.contributions (
    contribution_id           UUID PRIMARY KEY,
    contribution_type         TEXT NOT NULL CHECK (contribution_type IN (
                                  'deferral_request', 'deferral_response', 'proposal', 'wa_candidacy',
                                  'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    subject_kind              TEXT NOT NULL,
    -- The author's Ed25519 public key (base64url); the author is the signer.
    author_id                 TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    witness_set               JSONB,
    submitted_at              TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS contributions_type ON halvick.contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON halvick.contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON halvick.contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON halvick.contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical ON halvick.contributions (is_canonical, canonicalized_at)
    WHERE is_canonical = TRUE;

CREATE TABLE IF NOT EXISTS halvick.votes (
    vote_id                   UUID PRIMARY KEY,
    -- NULL for a vote on something other than a contribution.
    contribution_id           UUID REFERENCES halvick.contributions (contribution_id),
    voter_id                  TEXT NOT NULL,
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    cast_at                   TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS votes_contribution ON halvick.votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON halvick.votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON halvick.votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON halvick.votes (cast_at);

-- Derived balances; may go negative after slashing.
CREATE TABLE IF NOT EXISTS halvick.credits_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    subject                  TEXT NOT NULL,
    balance                  DOUBLE PRECISION NOT NULL DEFAULT 0,
    last_update_contribution UUID REFERENCES halvick.contributions (contribution_id),
    last_updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON halvick.credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON halvick.credits_ledger (domain, language);

-- Derived expertise, the multiplier of vote weighting.
CREATE TABLE IF NOT EXISTS halvick.expertise_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    expertise                DOUBLE PRECISION NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active                BOOLEAN NOT NULL DEFAULT FALSE,
    last_updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    last_update_contribution UUID REFERENCES halvick.contributions (contribution_id),
    created_at               TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON halvick.expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON halvick.expertise_ledger (domain, language);
-- Contributors that routing may pick.
CREATE INDEX IF NOT EXISTS expertise_routable ON halvick.expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = TRUE;

CREATE TABLE IF NOT EXISTS halvick.moderation_events (
    moderation_id             UUID PRIMARY KEY,
    target_contributor        TEXT NOT NULL,
    accuser_id                TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    filed_at                  TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS moderation_target ON halvick.moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON halvick.moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON halvick.moderation_events (filed_at);

CREATE TABLE IF NOT EXISTS halvick.slashing_attestations (
    slashing_id               UUID PRIMARY KEY,
    moderation_id             UUID NOT NULL REFERENCES halvick.moderation_events (moderation_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON halvick.slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON halvick.slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON halvick.slashing_attestations (attested_at);

CREATE TABLE IF NOT EXISTS halvick.reconsideration_requests (
    request_id                UUID PRIMARY KEY,
    slashing_id               UUID NOT NULL REFERENCES halvick.slashing_attestations (slashing_id),
    requester_id              TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    requested_at              TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing ON halvick.reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester ON halvick.reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS halvick.reconsideration_attestations (
    reconsideration_id        UUID PRIMARY KEY,
    request_id                UUID NOT NULL REFERENCES halvick.reconsideration_requests (request_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   JSONB NOT NULL,
    attested_at               TIMESTAMPTZ NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash     BYTEA,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TIMESTAMPTZ,
    pqc_completed_at          TIMESTAMPTZ,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              BOOLEAN NOT NULL DEFAULT FALSE,
    canonicalized_at          TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request ON halvick.reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator ON halvick.reconsideration_attestations (adjudicator_id);

-- Federation-consensus records of the node service: contributions, votes on
-- them, the credit and expertise ledgers derived from them, and the moderation
-- chain (accusation, slashing outcome, reconsideration request and outcome).
--
-- Every record table carries the same audit envelope after its own columns;
-- the tables whose rows a promotion attestation can make canonical end with
-- is_canonical and canonicalized_at. Identifiers are ULIDs on the wire, kept
-- here as 36-character hyphenated text. No reference deletes in cascade: a row
-- cannot go while others refer to it.
CREATE TABLE IF NOT EXISTS halvick_contributions (
    contribution_id           TEXT NOT NULL PRIMARY KEY,
    contribution_type         TEXT NOT NULL CHECK (contribution_type IN (
                                  'deferral_request', 'deferral_response', 'proposal', 'wa_candidacy',
                                  'expertise_attestation', 'moderation_event', 'reconsideration_request')),
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    subject_kind              TEXT NOT NULL,
    -- The author's Ed25519 public key (base64url); the author is the signer.
    author_id                 TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    witness_set               TEXT,
    submitted_at              TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS contributions_type ON halvick_contributions (contribution_type);
CREATE INDEX IF NOT EXISTS contributions_cell ON halvick_contributions (domain, language);
CREATE INDEX IF NOT EXISTS contributions_author ON halvick_contributions (author_id);
CREATE INDEX IF NOT EXISTS contributions_submitted ON halvick_contributions (submitted_at);
CREATE INDEX IF NOT EXISTS contributions_canonical ON halvick_contributions (is_canonical, canonicalized_at)
    WHERE is_canonical = 1;

CREATE TABLE IF NOT EXISTS halvick_votes (
    vote_id                   TEXT NOT NULL PRIMARY KEY,
    -- NULL for a vote on something other than a contribution.
    contribution_id           TEXT REFERENCES halvick_contributions (contribution_id),
    voter_id                  TEXT NOT NULL,
    domain                    TEXT NOT NULL,
    language                  TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    cast_at                   TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS votes_contribution ON halvick_votes (contribution_id) WHERE contribution_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS votes_voter ON halvick_votes (voter_id);
CREATE INDEX IF NOT EXISTS votes_cell ON halvick_votes (domain, language);
CREATE INDEX IF NOT EXISTS votes_cast_at ON halvick_votes (cast_at);

-- Derived balances; may go negative after slashing.
CREATE TABLE IF NOT EXISTS halvick_credits_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    subject                  TEXT NOT NULL,
    balance                  REAL NOT NULL DEFAULT 0,
    last_update_contribution TEXT REFERENCES halvick_contributions (contribution_id),
    last_updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    created_at               TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (contributor_id, domain, language, subject)
);

CREATE INDEX IF NOT EXISTS credits_contributor ON halvick_credits_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS credits_cell ON halvick_credits_ledger (domain, language);

-- Derived expertise, the multiplier of vote weighting.
CREATE TABLE IF NOT EXISTS halvick_expertise_ledger (
    contributor_id           TEXT NOT NULL,
    domain                   TEXT NOT NULL,
    language                 TEXT NOT NULL,
    expertise                REAL NOT NULL DEFAULT 0 CHECK (expertise >= 0 AND expertise <= 1),
    is_active                INTEGER NOT NULL DEFAULT 0,
    last_updated_at          TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    last_update_contribution TEXT REFERENCES halvick_contributions (contribution_id),
    created_at               TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    PRIMARY KEY (contributor_id, domain, language)
);

CREATE INDEX IF NOT EXISTS expertise_contributor ON halvick_expertise_ledger (contributor_id);
CREATE INDEX IF NOT EXISTS expertise_cell ON halvick_expertise_ledger (domain, language);
-- Contributors that routing may pick.
CREATE INDEX IF NOT EXISTS expertise_routable ON halvick_expertise_ledger (domain, language, is_active)
    WHERE expertise > 0 AND is_active = 1;

CREATE TABLE IF NOT EXISTS halvick_moderation_events (
    moderation_id             TEXT NOT NULL PRIMARY KEY,
    target_contributor        TEXT NOT NULL,
    accuser_id                TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    filed_at                  TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS moderation_target ON halvick_moderation_events (target_contributor);
CREATE INDEX IF NOT EXISTS moderation_accuser ON halvick_moderation_events (accuser_id);
CREATE INDEX IF NOT EXISTS moderation_filed_at ON halvick_moderation_events (filed_at);

CREATE TABLE IF NOT EXISTS halvick_slashing_attestations (
    slashing_id               TEXT NOT NULL PRIMARY KEY,
    moderation_id             TEXT NOT NULL REFERENCES halvick_moderation_events (moderation_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    attested_at               TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS slashing_moderation ON halvick_slashing_attestations (moderation_id);
CREATE INDEX IF NOT EXISTS slashing_adjudicator ON halvick_slashing_attestations (adjudicator_id);
CREATE INDEX IF NOT EXISTS slashing_attested_at ON halvick_slashing_attestations (attested_at);

CREATE TABLE IF NOT EXISTS halvick_reconsideration_requests (
    request_id                TEXT NOT NULL PRIMARY KEY,
    slashing_id               TEXT NOT NULL REFERENCES halvick_slashing_attestations (slashing_id),
    requester_id              TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    requested_at              TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    daskor_row_hash           TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS reconsideration_req_slashing ON halvick_reconsideration_requests (slashing_id);
CREATE INDEX IF NOT EXISTS reconsideration_req_requester ON halvick_reconsideration_requests (requester_id);

CREATE TABLE IF NOT EXISTS halvick_reconsideration_attestations (
    reconsideration_id        TEXT NOT NULL PRIMARY KEY,
    request_id                TEXT NOT NULL REFERENCES halvick_reconsideration_requests (request_id),
    adjudicator_id            TEXT NOT NULL,
    payload                   TEXT NOT NULL,
    attested_at               TEXT NOT NULL,
    signature                 TEXT NOT NULL,
    signing_key_id            TEXT NOT NULL,
    signature_verified        INTEGER NOT NULL DEFAULT 0,
    original_content_hash     BLOB,
    scrub_signature_classical TEXT,
    scrub_signature_pqc       TEXT,
    scrub_key_id              TEXT,
    scrub_timestamp           TEXT,
    pqc_completed_at          TEXT,
    daskor_row_hash           TEXT NOT NULL,
    is_canonical              INTEGER NOT NULL DEFAULT 0,
    canonicalized_at          TEXT
);

CREATE INDEX IF NOT EXISTS reconsideration_att_request ON halvick_reconsideration_attestations (request_id);
CREATE INDEX IF NOT EXISTS reconsideration_att_adjudicator ON halvick_reconsideration_attestations (adjudicator_id);

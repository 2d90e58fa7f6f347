-- A signed attestation of the consensus service promoting one or more rows of
-- one kind from pending to canonical. The writer inserts it and flags the
-- named rows canonical in the same transaction.
CREATE TABLE IF NOT EXISTS halvick.promotion_attestations (
    attestation_id            UUID PRIMARY KEY,
    target_kind               TEXT NOT NULL CHECK (target_kind IN (
                                  'contribution', 'vote', 'moderation_event',
                                  'slashing_attestation', 'reconsideration_attestation')),
    -- The promoted rows, all in the table that target_kind names.
    target_ids                UUID[] NOT NULL,
    -- The signing consensus service (base64url Ed25519 public key).
    attested_by               TEXT NOT NULL,
    aggregate_evidence        JSONB NOT NULL,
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
    created_at                TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind ON halvick.promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by ON halvick.promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at ON halvick.promotion_attestations (attested_at);
-- Which attestation promoted a given row.
CREATE INDEX IF NOT EXISTS promotion_attestations_target_ids_gin
    ON halvick.promotion_attestations USING GIN (target_ids);

-- A signed attestation of the consensus service promoting one or more rows of
-- one kind from pending to canonical. The writer inserts it and flags the
-- named rows canonical in the same transaction.
CREATE TABLE IF NOT EXISTS halvick_promotion_attestations (
    attestation_id            TEXT NOT NULL PRIMARY KEY,
    target_kind               TEXT NOT NULL CHECK (target_kind IN (
                                  'contribution', 'vote', 'moderation_event',
                                  'slashing_attestation', 'reconsideration_attestation')),
    -- JSON array of the promoted rows' identifiers, all in the table that
    -- target_kind names; looked up with json_each.
    target_ids                TEXT NOT NULL,
    -- The signing consensus service (base64url Ed25519 public key).
    attested_by               TEXT NOT NULL,
    aggregate_evidence        TEXT NOT NULL,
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
    created_at                TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS promotion_attestations_target_kind ON halvick_promotion_attestations (target_kind);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_by ON halvick_promotion_attestations (attested_by);
CREATE INDEX IF NOT EXISTS promotion_attestations_attested_at ON halvick_promotion_attestations (attested_at);

-- Federation announcements among the contributions: their priority and the
-- class of the authority that signed them, and the peers' signed receipts.
-- Priority "accord_carrier" and authority class "humanity_accord" only ever
-- occur together. A check cannot be added to an existing table, so triggers
-- refuse rows that break the rules.
ALTER TABLE halvick_contributions ADD COLUMN announcement_priority TEXT
    CHECK (announcement_priority IS NULL
           OR announcement_priority IN ('informational', 'advisory', 'urgent', 'accord_carrier'));
ALTER TABLE halvick_contributions ADD COLUMN announcement_authority_class TEXT
    CHECK (announcement_authority_class IS NULL
           OR announcement_authority_class IN ('bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord'));

CREATE TRIGGER IF NOT EXISTS halvick_contributions_accord_carrier_asymmetry_ins
BEFORE INSERT ON halvick_contributions
FOR EACH ROW
WHEN (NEW.announcement_priority IS 'accord_carrier' AND NEW.announcement_authority_class IS NOT 'humanity_accord')
  OR (NEW.announcement_authority_class IS 'humanity_accord' AND NEW.announcement_priority IS NOT 'accord_carrier')
  OR (NEW.subject_kind = 'federation_announcement'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL))
  OR (NEW.subject_kind <> 'federation_announcement'
      AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'halvick_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)');
END;

CREATE TRIGGER IF NOT EXISTS halvick_contributions_accord_carrier_asymmetry_upd
BEFORE UPDATE ON halvick_contributions
FOR EACH ROW
WHEN (NEW.announcement_priority IS 'accord_carrier' AND NEW.announcement_authority_class IS NOT 'humanity_accord')
  OR (NEW.announcement_authority_class IS 'humanity_accord' AND NEW.announcement_priority IS NOT 'accord_carrier')
  OR (NEW.subject_kind = 'federation_announcement'
      AND (NEW.announcement_priority IS NULL OR NEW.announcement_authority_class IS NULL))
  OR (NEW.subject_kind <> 'federation_announcement'
      AND (NEW.announcement_priority IS NOT NULL OR NEW.announcement_authority_class IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'halvick_contributions: announcement_priority/authority_class constitutional asymmetry violation (FSD §4.5)');
END;

CREATE INDEX IF NOT EXISTS contributions_announcement_priority ON halvick_contributions (announcement_priority)
    WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON halvick_contributions (announcement_authority_class)
    WHERE announcement_authority_class IS NOT NULL;

-- One peer's signed confirmation that it received an announcement; one per
-- peer and announcement.
CREATE TABLE IF NOT EXISTS halvick_federation_delivery_attestations (
    announcement_id             TEXT NOT NULL
        REFERENCES halvick_contributions (contribution_id) ON DELETE RESTRICT,
    -- SHA-256 of the announcement's full canonical envelope, signature included.
    announcement_canonical_hash BLOB NOT NULL CHECK (length(announcement_canonical_hash) = 32),
    -- The confirming peer's directory key; not a reference.
    peer_key_id                 TEXT NOT NULL,
    -- Copied for offline verification.
    peer_pubkey_ed25519_base64  TEXT NOT NULL,
    received_at                 TEXT NOT NULL,
    transport_id                TEXT NOT NULL CHECK (transport_id IN ('telvane', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical         BLOB NOT NULL CHECK (length(signature_classical) = 64),
    signature_pqc               BLOB CHECK (signature_pqc IS NULL OR length(signature_pqc) = 3309),
    inserted_at                 TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    signature_verified          INTEGER NOT NULL DEFAULT 0,
    daskor_row_hash             TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON halvick_federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON halvick_federation_delivery_attestations (received_at);

-- Federation announcements among the contributions: their priority and the
-- class of the authority that signed them, and the peers' signed receipts.
-- Priority "accord_carrier" and authority class "humanity_accord" only ever
-- occur together.
ALTER TABLE halvick.contributions
    ADD COLUMN IF NOT EXISTS announcement_priority TEXT
        CHECK (announcement_priority IS NULL
               OR announcement_priority IN ('informational', 'advisory', 'urgent', 'accord_carrier')),
    ADD COLUMN IF NOT EXISTS announcement_authority_class TEXT
        CHECK (announcement_authority_class IS NULL
               OR announcement_authority_class IN ('bootstrap_seed', 'root_wa', 'wa_quorum', 'humanity_accord'));

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'contributions_accord_carrier_humanity_accord_only'
                      AND conrelid = 'halvick.contributions'::regclass) THEN
        ALTER TABLE halvick.contributions ADD CONSTRAINT contributions_accord_carrier_humanity_accord_only
            CHECK (announcement_priority IS DISTINCT FROM 'accord_carrier'
                   OR announcement_authority_class IS NOT DISTINCT FROM 'humanity_accord');
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'contributions_humanity_accord_accord_carrier_only'
                      AND conrelid = 'halvick.contributions'::regclass) THEN
        ALTER TABLE halvick.contributions ADD CONSTRAINT contributions_humanity_accord_accord_carrier_only
            CHECK (announcement_authority_class IS DISTINCT FROM 'humanity_accord'
                   OR announcement_priority IS NOT DISTINCT FROM 'accord_carrier');
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'contributions_announcement_columns_match_subject_kind'
                      AND conrelid = 'halvick.contributions'::regclass) THEN
        ALTER TABLE halvick.contributions ADD CONSTRAINT contributions_announcement_columns_match_subject_kind
            CHECK (CASE WHEN subject_kind = 'federation_announcement'
                        THEN announcement_priority IS NOT NULL AND announcement_authority_class IS NOT NULL
                        ELSE announcement_priority IS NULL AND announcement_authority_class IS NULL
                   END);
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_announcement_priority ON halvick.contributions (announcement_priority)
    WHERE announcement_priority IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_announcement_authority_class
    ON halvick.contributions (announcement_authority_class)
    WHERE announcement_authority_class IS NOT NULL;

-- One peer's signed confirmation that it received an announcement; one per
-- peer and announcement.
CREATE TABLE IF NOT EXISTS halvick.federation_delivery_attestations (
    announcement_id             UUID NOT NULL
        REFERENCES halvick.contributions (contribution_id) ON DELETE RESTRICT,
    -- SHA-256 of the announcement's full canonical envelope, signature included.
    announcement_canonical_hash BYTEA NOT NULL CHECK (octet_length(announcement_canonical_hash) = 32),
    -- The confirming peer's directory key; no reference across schemas.
    peer_key_id                 TEXT NOT NULL,
    -- Copied for offline verification.
    peer_pubkey_ed25519_base64  TEXT NOT NULL,
    received_at                 TIMESTAMPTZ NOT NULL,
    transport_id                TEXT NOT NULL CHECK (transport_id IN ('telvane', 'tcp_tls', 'http_over_tls', 'other')),
    signature_classical         BYTEA NOT NULL CHECK (octet_length(signature_classical) = 64),
    signature_pqc               BYTEA CHECK (signature_pqc IS NULL OR octet_length(signature_pqc) = 3309),
    inserted_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature_verified          BOOLEAN NOT NULL DEFAULT FALSE,
    daskor_row_hash             TEXT NOT NULL,
    PRIMARY KEY (announcement_id, peer_key_id)
);

CREATE INDEX IF NOT EXISTS federation_delivery_attestations_peer
    ON halvick.federation_delivery_attestations (peer_key_id);
CREATE INDEX IF NOT EXISTS federation_delivery_attestations_received_at
    ON halvick.federation_delivery_attestations (received_at);

COMMENT ON COLUMN halvick.contributions.announcement_priority IS 'Priority of a federation announcement; accord_carrier only with authority class humanity_accord.';
COMMENT ON COLUMN halvick.contributions.announcement_authority_class IS 'Class of the authority that signed a federation announcement.';
COMMENT ON TABLE halvick.federation_delivery_attestations IS 'Signed receipts of peers for federation announcements, one per peer and announcement.';

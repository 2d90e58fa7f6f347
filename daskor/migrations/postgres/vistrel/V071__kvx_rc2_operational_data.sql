-- Signed operational records that federate between regions: organizations,
-- memberships of users in organizations, and partner records (an
-- organization's partner licence terms). Each is stored whole with the
-- columns reads filter on, so it can be re-emitted byte for byte. Append-only:
-- a change is a new envelope with its own attestation_id. Values, roles and
-- quorums are checked at admission, not here.
CREATE TABLE IF NOT EXISTS vistrel.federation_organizations (
    attestation_id           TEXT NOT NULL PRIMARY KEY,
    org_id                   TEXT NOT NULL,
    name                     TEXT NOT NULL,
    org_type                 TEXT NOT NULL,
    parent_org_id            TEXT,
    partner_id               TEXT,
    status                   TEXT NOT NULL,
    asserted_at              TIMESTAMPTZ NOT NULL,
    valid_until              TIMESTAMPTZ,
    attesting_key_id         TEXT NOT NULL,
    signed_envelope          JSONB NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at             TIMESTAMPTZ,
    daskor_row_hash          TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_organizations_by_org_id ON vistrel.federation_organizations (org_id);

CREATE TABLE IF NOT EXISTS vistrel.federation_org_memberships (
    attestation_id           TEXT NOT NULL PRIMARY KEY,
    user_id                  TEXT NOT NULL,
    org_id                   TEXT NOT NULL,
    role                     TEXT NOT NULL,
    status                   TEXT NOT NULL,
    asserted_at              TIMESTAMPTZ NOT NULL,
    valid_until              TIMESTAMPTZ,
    attesting_key_id         TEXT NOT NULL,
    signed_envelope          JSONB NOT NULL,
    ed25519_signature_base64 TEXT NOT NULL,
    mldsa65_signature_base64 TEXT,
    withdrawn_at             TIMESTAMPTZ,
    daskor_row_hash          TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_org_memberships_by_user_org ON vistrel.federation_org_memberships (user_id, org_id);
CREATE INDEX IF NOT EXISTS federation_org_memberships_by_org ON vistrel.federation_org_memberships (org_id);

CREATE TABLE IF NOT EXISTS vistrel.federation_partner_records (
    attestation_id      TEXT NOT NULL PRIMARY KEY,
    license_id          TEXT NOT NULL,
    partner_id          TEXT NOT NULL,
    org_id              TEXT NOT NULL,
    license_type        TEXT NOT NULL,
    max_autonomy_tier   TEXT NOT NULL,
    requires_supervisor BOOLEAN NOT NULL,
    deployment_limit    BIGINT NOT NULL,
    offline_grace_hours BIGINT NOT NULL,
    status              TEXT NOT NULL,
    -- Strictly increasing per license_id, checked by the writer.
    revision            BIGINT NOT NULL,
    issued_at           TIMESTAMPTZ NOT NULL,
    expires_at          TIMESTAMPTZ NOT NULL,
    asserted_at         TIMESTAMPTZ NOT NULL,
    signed_envelope     JSONB NOT NULL,
    withdrawn_at        TIMESTAMPTZ,
    daskor_row_hash     TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS federation_partner_records_by_license_id ON vistrel.federation_partner_records (license_id);

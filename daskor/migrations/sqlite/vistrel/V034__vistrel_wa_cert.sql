-- Directory of wise-authority certificates. password_hash and api_key_hash
-- hold digests made by the certificate's issuer, never the credentials.
CREATE TABLE vistrel_wa_cert (
    wa_id              TEXT NOT NULL PRIMARY KEY,
    name               TEXT NOT NULL,
    role               TEXT NOT NULL CHECK (role IN ('root', 'authority', 'observer')),
    pubkey             TEXT NOT NULL,
    jwt_kid            TEXT NOT NULL UNIQUE,
    password_hash      TEXT,
    api_key_hash       TEXT,
    oauth_provider     TEXT,
    oauth_external_id  TEXT,
    oauth_links        TEXT,
    veilid_id          TEXT,
    auto_minted        INTEGER NOT NULL DEFAULT 0,
    parent_wa_id       TEXT,
    parent_signature   TEXT,
    scopes             TEXT NOT NULL,
    custom_permissions TEXT,
    adapter_id         TEXT,
    adapter_name       TEXT,
    adapter_metadata   TEXT,
    token_type         TEXT NOT NULL DEFAULT 'standard'
        CHECK (token_type IN ('standard', 'session', 'api_key', 'oauth', 'service')),
    created            TEXT NOT NULL,
    last_login         TEXT,
    active             INTEGER NOT NULL DEFAULT 1,
    CONSTRAINT wa_cert_parent_fk FOREIGN KEY (parent_wa_id)
        REFERENCES vistrel_wa_cert (wa_id)
);

CREATE UNIQUE INDEX wa_cert_jwt_kid ON vistrel_wa_cert (jwt_kid);
CREATE INDEX wa_cert_oauth ON vistrel_wa_cert (oauth_provider, oauth_external_id)
    WHERE oauth_provider IS NOT NULL AND oauth_external_id IS NOT NULL;
CREATE INDEX wa_cert_role_active ON vistrel_wa_cert (role, active) WHERE active = 1;
CREATE INDEX wa_cert_adapter ON vistrel_wa_cert (adapter_id) WHERE adapter_id IS NOT NULL;
CREATE INDEX wa_cert_parent ON vistrel_wa_cert (parent_wa_id) WHERE parent_wa_id IS NOT NULL;

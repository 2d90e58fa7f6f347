-- Storage of a secrets service: encrypted secrets, an access log of every
-- operation on them, the life cycle of the master keys that protect them, the
-- configuration of the pattern catalogue that detects them, and stable
-- pseudonyms. Plain text is never stored: encrypted_value is AES-256-GCM
-- ciphertext with its tag, beside the salt and nonce it was made with.
CREATE TABLE IF NOT EXISTS vistrel_secrets_secrets (
    secret_uuid                  TEXT NOT NULL PRIMARY KEY,
    encrypted_value              BLOB NOT NULL,
    -- key_ref of the master key used; the row may outlive the key's metadata.
    encryption_key_ref           TEXT NOT NULL,
    salt                         BLOB NOT NULL,
    nonce                        BLOB NOT NULL,
    description                  TEXT NOT NULL,
    sensitivity_level            TEXT NOT NULL CHECK (sensitivity_level IN ('low', 'medium', 'high', 'critical')),
    detected_pattern             TEXT NOT NULL,
    context_hint                 TEXT,
    created_at                   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    last_accessed                TEXT,
    access_count                 INTEGER NOT NULL DEFAULT 0,
    source_message_id            TEXT,
    -- JSON array of action types.
    auto_decapsulate_for_actions TEXT NOT NULL DEFAULT '[]',
    manual_access_only           INTEGER NOT NULL DEFAULT 0,
    record_schema_version        TEXT NOT NULL DEFAULT '1.0'
);

CREATE INDEX IF NOT EXISTS secrets_created_at ON vistrel_secrets_secrets (created_at);
CREATE INDEX IF NOT EXISTS secrets_sensitivity ON vistrel_secrets_secrets (sensitivity_level);
CREATE INDEX IF NOT EXISTS secrets_pattern ON vistrel_secrets_secrets (detected_pattern);
CREATE INDEX IF NOT EXISTS secrets_source_message ON vistrel_secrets_secrets (source_message_id)
    WHERE source_message_id IS NOT NULL;

CREATE TABLE IF NOT EXISTS vistrel_secrets_access_log (
    log_id      INTEGER PRIMARY KEY AUTOINCREMENT,
    secret_uuid TEXT,
    accessor    TEXT NOT NULL,
    operation   TEXT NOT NULL CHECK (operation IN ('store', 'retrieve', 'recall', 'forget',
                                                   'encrypt', 'decrypt', 'reencrypt', 'rotate')),
    action_type TEXT,
    purpose     TEXT,
    success     INTEGER NOT NULL,
    error       TEXT,
    trace_id    TEXT,
    thought_id  TEXT,
    created_at  TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS access_log_secret_uuid ON vistrel_secrets_access_log (secret_uuid)
    WHERE secret_uuid IS NOT NULL;
CREATE INDEX IF NOT EXISTS access_log_accessor ON vistrel_secrets_access_log (accessor);
CREATE INDEX IF NOT EXISTS access_log_created_at ON vistrel_secrets_access_log (created_at);
CREATE INDEX IF NOT EXISTS access_log_trace_id ON vistrel_secrets_access_log (trace_id)
    WHERE trace_id IS NOT NULL;

-- Staged (activated_at NULL), active (activated_at set, deactivated_at NULL)
-- or retired (deactivated_at set).
CREATE TABLE IF NOT EXISTS vistrel_secrets_master_key_meta (
    key_ref        TEXT NOT NULL PRIMARY KEY,
    key_kind       TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    descriptor     TEXT,
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    activated_at   TEXT,
    deactivated_at TEXT,
    rotated_to     TEXT REFERENCES vistrel_secrets_master_key_meta (key_ref)
);

CREATE INDEX IF NOT EXISTS master_key_active ON vistrel_secrets_master_key_meta (activated_at)
    WHERE deactivated_at IS NULL;

CREATE TABLE IF NOT EXISTS vistrel_secrets_filter_config (
    config_id    TEXT NOT NULL PRIMARY KEY,
    config_value TEXT NOT NULL,
    version      INTEGER NOT NULL DEFAULT 1,
    updated_at   TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    updated_by   TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS vistrel_pseudonyms (
    original_hash BLOB NOT NULL PRIMARY KEY,
    pseudonym     TEXT NOT NULL UNIQUE,
    class         TEXT NOT NULL,
    created_at    TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS vistrel_pseudonyms_class ON vistrel_pseudonyms (class);

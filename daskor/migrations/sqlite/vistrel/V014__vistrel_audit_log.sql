-- Hash-chained, signed audit log with one independent chain per tenant. The
-- database guards the positions of a chain; the writer, which holds the
-- previous entry, keeps them gap-free and links prev_hash to it.
CREATE TABLE IF NOT EXISTS vistrel_audit_log (
    entry_id           TEXT NOT NULL PRIMARY KEY,
    sequence_number    INTEGER NOT NULL CHECK (sequence_number >= 1),
    tenant_id          TEXT NOT NULL,
    -- The actor's Ed25519 public key; the entry is self-signed by it.
    actor_id           TEXT NOT NULL,
    action_type        TEXT NOT NULL,
    subject_kind       TEXT NOT NULL,
    subject_id         TEXT NOT NULL,
    payload            TEXT NOT NULL,
    -- entry_hash of the previous entry; 32 zero bytes for the first one.
    prev_hash          BLOB NOT NULL,
    entry_hash         BLOB NOT NULL,
    recorded_at        TEXT NOT NULL,
    signature          TEXT NOT NULL,
    signing_key_id     TEXT NOT NULL,
    signature_verified INTEGER NOT NULL DEFAULT 0,
    daskor_row_hash    TEXT NOT NULL,
    UNIQUE (tenant_id, sequence_number)
);

CREATE INDEX IF NOT EXISTS audit_log_tenant_seq ON vistrel_audit_log (tenant_id, sequence_number);
CREATE INDEX IF NOT EXISTS audit_log_subject ON vistrel_audit_log (subject_kind, subject_id);
CREATE INDEX IF NOT EXISTS audit_log_actor ON vistrel_audit_log (actor_id);
CREATE INDEX IF NOT EXISTS audit_log_recorded_at ON vistrel_audit_log (recorded_at);
CREATE INDEX IF NOT EXISTS audit_log_action_type ON vistrel_audit_log (action_type);

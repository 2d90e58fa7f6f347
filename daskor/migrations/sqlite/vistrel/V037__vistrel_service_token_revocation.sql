-- Revoked service tokens, by digest; the token itself is never stored.
CREATE TABLE vistrel_revoked_service_tokens (
    token_hash TEXT NOT NULL PRIMARY KEY,
    revoked_at TEXT NOT NULL,
    revoked_by TEXT NOT NULL,
    reason     TEXT NOT NULL
);

-- Revoked service tokens, by digest; the token itself is never stored.
CREATE TABLE vistrel.revoked_service_tokens (
    token_hash TEXT PRIMARY KEY,
    revoked_at TIMESTAMPTZ NOT NULL,
    revoked_by TEXT NOT NULL,
    reason     TEXT NOT NULL
);

COMMENT ON TABLE vistrel.revoked_service_tokens IS 'Digests of revoked service tokens; service tokens are not wise-authority certificates.';

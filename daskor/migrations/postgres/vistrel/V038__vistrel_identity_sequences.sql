-- Monotonic counters per signing identity and named stream, shared by every
-- occurrence of the identity.
CREATE TABLE vistrel.identity_sequences (
    identity   TEXT NOT NULL,
    stream     TEXT NOT NULL,
    -- The last value issued; the first issue returns 1.
    next_value BIGINT NOT NULL DEFAULT 0,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    PRIMARY KEY (identity, stream)
);

COMMENT ON TABLE vistrel.identity_sequences IS 'Per-identity counters: next_value holds the last value issued; one statement inserts the pair with 1 or increments it and returns the result, so concurrent issuers get consecutive values.';

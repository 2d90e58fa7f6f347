-- Monotonic counters per signing identity and named stream, shared by every
-- occurrence of the identity.
CREATE TABLE vistrel_identity_sequences (
    identity   TEXT NOT NULL,
    stream     TEXT NOT NULL,
    -- The last value issued; the first issue returns 1.
    next_value INTEGER NOT NULL DEFAULT 0,
    -- Supplied by the writer with each issue.
    updated_at TEXT NOT NULL,
    PRIMARY KEY (identity, stream)
);

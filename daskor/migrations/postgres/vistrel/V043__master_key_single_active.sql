-- At most one active master key. The index is over a constant, so at most one
-- row can satisfy its predicate: a second activation fails with a unique
-- violation, and the writer that loses re-reads and uses the winner.
CREATE UNIQUE INDEX IF NOT EXISTS master_key_one_active ON vistrel_secrets.master_key_meta ((TRUE))
    WHERE activated_at IS NOT NULL AND deactivated_at IS NULL;

-- Who established that a trace's signature is valid: the engine itself
-- ('daskor'), or an upstream transport verifier that attested the batch
-- ('wendril'). Earlier rows were all verified by the engine.
ALTER TABLE vistrel.trace_events ADD COLUMN IF NOT EXISTS verification_source TEXT NOT NULL DEFAULT 'daskor'
    CHECK (verification_source IN ('daskor', 'wendril'));

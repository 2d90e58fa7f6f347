-- Whether a revocation counts: the directory's write admits one only when its
-- signature verifies under its revoking key and that key may revoke the
-- revoked one (the key itself, or a key the revoked key's registration roots
-- under), and says so here (1). A row this directory found not to verify is
-- kept as it was stored, marked 0, and counts for nothing: not in a key's
-- standing, not against a later revocation's signed time, not in what
-- replication offers. NULL is a row nobody judged yet: every row stored
-- before this version (and one a store wrote without the engine), which the
-- engine judges when it opens and which counts as it did until then.
ALTER TABLE federation_revocations ADD COLUMN admitted INTEGER;

-- Where a key row came from. A trust anchor's record (the operator's own
-- put, its bootstrap list, this engine's registration, a peer holding a
-- trust grant or passing the installed trust gate) is that anchor's word
-- where its signature does not cover what it says, and takes the place of a
-- row another source gave for its key id; a row a peer without either gave
-- (false) counts for the identity it names only when its registration roots
-- at a steward an anchor gave (rooted_at_steward, true), and is replaced by
-- an anchor's record of its key id. Rows stored before this version are the
-- directory's as it stood: true.
ALTER TABLE vistrel.federation_keys ADD COLUMN from_anchor BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE vistrel.federation_keys ADD COLUMN rooted_at_steward BOOLEAN NOT NULL DEFAULT FALSE;
-- The rule that made a revocation's verdict (admitted): 2 for this version's,
-- which counts a revocation signed by the key itself, a key its registration
-- roots under, one of this engine's keys or a steward an anchor gave, or
-- given by an anchor. A verdict of false made before (NULL here) is made
-- again when the engine next opens; until then the row counts for nothing,
-- as it did.
ALTER TABLE vistrel.federation_revocations ADD COLUMN verdict_rule SMALLINT;

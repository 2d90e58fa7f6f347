-- Whom a key speaks for is judged when the key is used, along its chain of
-- registrations, from what each row keeps of how it came:
--   given_by: the peer whose delivery stored the row (NULL: the operator's
--     write or this engine's own);
--   given_on_grant: that peer was a trust anchor by its trust grant when it
--     gave the row, so the row is an anchor's word only while the grant is
--     in force;
--   registered_under: the Ed25519 key of the registrar the registration
--     verified under (NULL for a self-signed or unsigned row): a registrar
--     whose row holds another key since no longer vouches for it;
--   identity_bound_elsewhere: the identity the row names was bound through
--     another chain when the row was stored, so the registration binds
--     nothing unless an anchor gave the row;
--   standing_lost_at_upgrade: this version took the row's standing (below),
--     and the next open names it, once.
-- A revocation a peer signed of a key it gave counts while the peer's grant
-- is in force (counts_on_grant_of, that peer's key id).
ALTER TABLE vistrel.federation_keys ADD COLUMN given_by TEXT;
ALTER TABLE vistrel.federation_keys ADD COLUMN given_on_grant BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE vistrel.federation_keys ADD COLUMN registered_under TEXT;
ALTER TABLE vistrel.federation_keys ADD COLUMN identity_bound_elsewhere BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE vistrel.federation_keys ADD COLUMN standing_lost_at_upgrade BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE vistrel.federation_revocations ADD COLUMN counts_on_grant_of TEXT;
-- The few rows the next open is to name, found without reading every row.
CREATE INDEX federation_keys_standing_lost_at_upgrade ON vistrel.federation_keys (key_id) WHERE standing_lost_at_upgrade = TRUE;
-- Each earlier registration vouched for under its registrar's key as the
-- registrar's row holds it now.
UPDATE vistrel.federation_keys SET registered_under =
    (SELECT r.pubkey_ed25519_base64 FROM vistrel.federation_keys r WHERE r.key_id = vistrel.federation_keys.scrub_key_id)
WHERE scrub_key_id <> key_id AND scrub_signature_classical <> '';
-- V125 took every row stored before it as an anchor's (from_anchor true),
-- rooted_at_steward false; a self-signed steward an anchor gave after V125
-- was stored rooted_at_steward true. So a self-signed steward row of true
-- and false was
-- stored before V125, by whoever gave it, a peer without a trust grant
-- among them. Where nothing the earlier versions kept shows an anchor gave
-- it (a bare row add_peer_record wrote, a peer the operator added, a key
-- the operator granted trust), that steward and what was stored before
-- V125 under it are a stranger's: they keep verifying their own signatures
-- and bind nothing until the operator puts their records again. The
-- engine's open gives this deployment's own chain back its standing.
WITH RECURSIVE suspect(key_id) AS (
    SELECT key_id FROM vistrel.federation_keys
    WHERE scrub_key_id = key_id AND identity_type = 'steward'
      AND from_anchor AND NOT rooted_at_steward AND NOT bare_peer_row AND trusted_by IS NULL
      AND NOT EXISTS (SELECT 1 FROM vistrel.federation_peer_metadata m WHERE m.key_id = vistrel.federation_keys.key_id)
    UNION
    SELECT k.key_id FROM vistrel.federation_keys k JOIN suspect s ON k.scrub_key_id = s.key_id
    WHERE k.key_id <> k.scrub_key_id
)
UPDATE vistrel.federation_keys SET standing_lost_at_upgrade = TRUE
WHERE key_id IN (SELECT key_id FROM suspect)
  AND from_anchor AND NOT rooted_at_steward AND NOT bare_peer_row AND trusted_by IS NULL
  AND NOT EXISTS (SELECT 1 FROM vistrel.federation_peer_metadata m WHERE m.key_id = vistrel.federation_keys.key_id);
UPDATE vistrel.federation_keys SET from_anchor = FALSE WHERE standing_lost_at_upgrade;

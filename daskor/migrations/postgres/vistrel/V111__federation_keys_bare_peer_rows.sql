-- Which key rows add_peer_record wrote: the bare row of a peer it did not
-- hold yet, the operator's word for the peer's Ed25519 key, signed by nobody,
-- whose ML-DSA-65 half the operator later attaches from the peer's own
-- record. Such a row takes that half without a signature of its own to check
-- it over, so whether a row is one must be what wrote it, not what it holds:
-- a record of the same content put by put_public_key (or put in the operator
-- row's place by a replacement) is a signed record like any other, and its
-- half must verify.
--
-- Rows stored before this version are marked as every earlier version of
-- add_peer_record wrote them, column for column, with the peer's metadata
-- row beside them; a row already complete keeps false, as nothing more is
-- attached to it.
ALTER TABLE vistrel.federation_keys ADD COLUMN bare_peer_row BOOLEAN NOT NULL DEFAULT FALSE;
UPDATE vistrel.federation_keys k SET bare_peer_row = TRUE
WHERE k.registration_envelope IN ('{"peer_added_by_operator":true}', '{"peer_added_by_operator": true}')
  AND k.scrub_signature_classical = ''
  AND k.original_content_hash = decode(repeat('00', 32), 'hex')
  AND k.algorithm = 'hybrid'
  AND k.identity_ref = k.key_id
  AND k.scrub_key_id = k.key_id
  AND k.valid_until IS NULL
  AND k.scrub_timestamp = k.valid_from
  AND k.pubkey_ml_dsa_65_base64 IS NULL
  AND k.scrub_signature_pqc IS NULL
  AND (k.roles IS NULL OR k.roles = '{}')
  AND k.attestation_evidence IS NULL
  AND EXISTS (SELECT 1 FROM vistrel.federation_peer_metadata m WHERE m.key_id = k.key_id);

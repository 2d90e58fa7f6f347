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
-- row beside them; a row already complete keeps 0, as nothing more is
-- attached to it.
ALTER TABLE federation_keys ADD COLUMN bare_peer_row INTEGER NOT NULL DEFAULT 0;
UPDATE federation_keys SET bare_peer_row = 1
WHERE registration_envelope IN ('{"peer_added_by_operator":true}', '{"peer_added_by_operator": true}')
  AND scrub_signature_classical = ''
  AND original_content_hash = zeroblob(32)
  AND algorithm = 'hybrid'
  AND identity_ref = key_id
  AND scrub_key_id = key_id
  AND valid_until IS NULL
  AND scrub_timestamp = valid_from
  AND pubkey_ml_dsa_65_base64 IS NULL
  AND scrub_signature_pqc IS NULL
  AND (roles IS NULL OR roles = '[]')
  AND attestation_evidence IS NULL
  AND EXISTS (SELECT 1 FROM federation_peer_metadata m WHERE m.key_id = federation_keys.key_id);

-- V111 marked the rows stored before it as add_peer_record's bare rows by
-- their content, and a row of that content could have come another way: a
-- record put unsigned with put_public_key (a peer's replica, say), whose peer
-- was added afterwards. Such a row took any well-formed ML-DSA-65 half on the
-- operator's word, and its valid_from bounded nothing. add_peer_record writes
-- a new peer's key row and its metadata row with one instant: the key's
-- valid_from is the metadata row's inserted_at. A marked row without a
-- metadata row of that instant was not written so (or its peer was removed
-- and added again since, when the row is no longer the one the operator
-- added): it is a record like any other from now on, whose half must verify
-- and whose valid_from counts, and its operator mends it with
-- put_public_key(..., replace=True).
UPDATE federation_keys SET bare_peer_row = 0
WHERE bare_peer_row = 1
  AND NOT EXISTS (SELECT 1 FROM federation_peer_metadata m
                  WHERE m.key_id = federation_keys.key_id AND m.inserted_at = federation_keys.valid_from);

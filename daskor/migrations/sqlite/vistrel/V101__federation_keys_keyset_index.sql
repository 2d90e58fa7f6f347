-- The key listing walks keys newest valid_from first, ties by key_id, and
-- starts a later page at the previous page's last pair: with both columns in
-- one index a page is a range read however deep it starts, instead of a sort
-- of every key for every page.
CREATE INDEX IF NOT EXISTS federation_keys_keyset
    ON federation_keys (valid_from, key_id);

-- An occurrence's content-encryption public keys (X25519 and ML-KEM-768,
-- base64), distinct from its signing and transport keys. They come as one
-- optional pair: present together or absent together.
ALTER TABLE vistrel.federation_identity_occurrences
    ADD COLUMN IF NOT EXISTS pubkey_x25519_base64 TEXT,
    ADD COLUMN IF NOT EXISTS pubkey_ml_kem_768_base64 TEXT;

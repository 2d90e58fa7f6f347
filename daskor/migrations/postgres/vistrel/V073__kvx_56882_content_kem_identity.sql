-- The single row holding the engine's own content-encryption key pair
-- (X25519 and ML-KEM-768), so that peers can wrap keys to this node. The
-- private halves are kept only sealed under the content master key (a 12-byte
-- nonce followed by the AES-256-GCM ciphertext and tag, in base64). Minted
-- once and never rewritten: re-minting would orphan every grant wrapped to the
-- earlier public keys.
CREATE TABLE IF NOT EXISTS vistrel.federation_content_kem_identity (
    id                                    INTEGER PRIMARY KEY CHECK (id = 0),
    key_kind                              TEXT NOT NULL CHECK (key_kind IN ('software', 'hardware')),
    content_x25519_pubkey_b64             TEXT NOT NULL,
    content_ml_kem_768_pubkey_b64         TEXT NOT NULL,
    content_x25519_privkey_sealed_b64     TEXT NOT NULL,
    content_ml_kem_768_privkey_sealed_b64 TEXT NOT NULL,
    created_at                            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

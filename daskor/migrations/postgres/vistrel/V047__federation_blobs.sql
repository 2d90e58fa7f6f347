-- Content-addressed bytes, keyed by their SHA-256: kept inline in the row or
-- behind an external reference. Holders are attestations in the key
-- directory, not recorded here. The body columns are written once.
--
-- The storage_kind column check keeps the server's own name,
-- federation_blobs_storage_kind_check: later migrations replace it by name.
CREATE TABLE IF NOT EXISTS vistrel.federation_blobs (
    sha256        BYTEA PRIMARY KEY CHECK (octet_length(sha256) = 32),
    storage_kind  TEXT NOT NULL CHECK (storage_kind IN ('inline', 's3', 'external_url')),
    bytes_inline  BYTEA,
    -- An s3:// object URI for "s3", a plain web URL for "external_url".
    external_ref  TEXT,
    -- Declared full size of the content.
    size_bytes    BIGINT NOT NULL CHECK (size_bytes >= 0),
    -- As the writer gave it; never validated.
    media_type    TEXT,
    first_seen_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- Per-region replication tracking by free-form region name.
    regions_held  TEXT[] NOT NULL DEFAULT '{}',
    CONSTRAINT federation_blobs_storage_kind_columns_match CHECK (
        (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL))
);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes ON vistrel.federation_blobs (size_bytes);
CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at ON vistrel.federation_blobs (first_seen_at DESC);

COMMENT ON TABLE vistrel.federation_blobs IS 'Content-addressed blobs keyed by the SHA-256 of their body; holders are holds_bytes attestations of the key directory.';

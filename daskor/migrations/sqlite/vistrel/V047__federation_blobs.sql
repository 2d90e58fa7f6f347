-- Content-addressed bytes, keyed by their SHA-256: kept inline in the row or
-- behind an external reference. Holders are attestations in the key
-- directory, not recorded here. The body columns are written once.
CREATE TABLE IF NOT EXISTS federation_blobs (
    sha256        BLOB NOT NULL PRIMARY KEY CHECK (length(sha256) = 32),
    storage_kind  TEXT NOT NULL CHECK (storage_kind IN ('inline', 's3', 'external_url')),
    bytes_inline  BLOB,
    -- An s3:// object URI for "s3", a plain web URL for "external_url".
    external_ref  TEXT,
    -- Declared full size of the content.
    size_bytes    INTEGER NOT NULL CHECK (size_bytes >= 0),
    -- As the writer gave it; never validated.
    media_type    TEXT,
    first_seen_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    -- JSON array of region names.
    regions_held  TEXT NOT NULL DEFAULT '[]',
    CHECK (
        (storage_kind = 'inline' AND bytes_inline IS NOT NULL AND external_ref IS NULL)
        OR (storage_kind IN ('s3', 'external_url') AND bytes_inline IS NULL AND external_ref IS NOT NULL))
);

CREATE INDEX IF NOT EXISTS federation_blobs_size_bytes ON federation_blobs (size_bytes);
CREATE INDEX IF NOT EXISTS federation_blobs_first_seen_at ON federation_blobs (first_seen_at DESC);

-- Reads of a blob are counted in a table of their own: counting them in the
-- blob's row wrote a new version of the row on every read. A blob's reads are
-- its row's access_count (the reads before this table) plus the count here;
-- its last read is the time here when there is one.
CREATE TABLE IF NOT EXISTS vistrel.federation_blob_reads (
    sha256           BYTEA PRIMARY KEY CHECK (octet_length(sha256) = 32),
    access_count     BIGINT NOT NULL DEFAULT 0 CHECK (access_count >= 0),
    last_accessed_at TIMESTAMPTZ NOT NULL
);

-- The SHA-256 of each 16 KiB piece of an inline row's bytes (the last piece
-- may be shorter), 32 bytes each in order, so a byte range reads and checks
-- only the pieces it covers. Rows written before this column, and rows
-- written without it, have none: their ranges are checked against the
-- whole row's hash.
ALTER TABLE vistrel.federation_blobs ADD COLUMN IF NOT EXISTS piece_hashes BYTEA;

-- Reads of a blob are counted in a table of their own: counting them in the
-- blob's row rewrote the row, its inline bytes included, on every read, and
-- made a read fail when there was no room left for that rewrite. A blob's
-- reads are its row's access_count (the reads before this table) plus the
-- count here; its last read is the time here when there is one.
CREATE TABLE IF NOT EXISTS federation_blob_reads (
    sha256           BLOB NOT NULL PRIMARY KEY,
    access_count     INTEGER NOT NULL DEFAULT 0,
    last_accessed_at TEXT NOT NULL
);

-- The SHA-256 of each 16 KiB piece of an inline row's bytes (the last piece
-- may be shorter), 32 bytes each in order, so a byte range reads and checks
-- only the pieces it covers. Rows written before this column, and rows
-- written without it, have none: their ranges are checked against the
-- whole row's hash.
ALTER TABLE federation_blobs ADD COLUMN piece_hashes BLOB;

-- The chunks of live streams, indexed into their stream at a sequence number.
-- The bytes are ordinary content-addressed blobs; a chunk is never stored
-- twice. A (stream_id, seq) pair is taken at most once.
CREATE TABLE IF NOT EXISTS federation_stream_chunks (
    -- Chosen by the producer; there is no stream table to reference.
    stream_id  TEXT NOT NULL,
    seq        INTEGER NOT NULL,
    -- Key of the chunk's blob row, kept by the writers.
    chunk_sha  BLOB NOT NULL CHECK (length(chunk_sha) = 32),
    epoch      INTEGER NOT NULL DEFAULT 0,
    size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    -- NULL while the stream is live; set on all its rows when it is sealed.
    sealed_at  TEXT,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch ON federation_stream_chunks (stream_id, epoch);

-- The chunks of live streams, indexed into their stream at a sequence number.
-- The bytes are ordinary content-addressed blobs; a chunk is never stored
-- twice. A (stream_id, seq) pair is taken at most once.
CREATE TABLE IF NOT EXISTS vistrel.federation_stream_chunks (
    -- Chosen by the producer; there is no stream table to reference.
    stream_id  TEXT NOT NULL,
    seq        BIGINT NOT NULL,
    -- Key of the chunk's blob row, kept by the writers.
    chunk_sha  BYTEA NOT NULL CHECK (octet_length(chunk_sha) = 32),
    epoch      BIGINT NOT NULL DEFAULT 0,
    size_bytes BIGINT NOT NULL CHECK (size_bytes >= 0),
    created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- NULL while the stream is live; set on all its rows when it is sealed.
    sealed_at  TIMESTAMPTZ,
    PRIMARY KEY (stream_id, seq)
);

CREATE INDEX IF NOT EXISTS federation_stream_chunks_stream_epoch ON vistrel.federation_stream_chunks (stream_id, epoch);

COMMENT ON TABLE vistrel.federation_stream_chunks IS 'Chunks of live streams by sequence number; the bytes are rows of federation_blobs.';

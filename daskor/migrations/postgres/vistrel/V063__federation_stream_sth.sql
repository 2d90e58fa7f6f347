-- Producer-signed tree heads of each stream, the stream being its own
-- transparency log over its chunk hashes in seq order. One head per
-- (stream_id, tree_size).
CREATE TABLE IF NOT EXISTS vistrel.federation_stream_sth (
    stream_id          TEXT NOT NULL,
    tree_size          BIGINT NOT NULL,
    epoch              BIGINT NOT NULL DEFAULT 0,
    root_hash          BYTEA NOT NULL CHECK (octet_length(root_hash) = 32),
    -- The head's own time, part of the signed bytes.
    signed_at          TIMESTAMPTZ NOT NULL,
    -- The verifying key comes from this directory row, never from the signature.
    producer_key_id    TEXT NOT NULL,
    signature_blob     BYTEA NOT NULL,
    witness_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size ON vistrel.federation_stream_sth (stream_id, tree_size DESC);

COMMENT ON TABLE vistrel.federation_stream_sth IS 'Producer-signed tree heads of streams, one per stream and tree size.';

-- Producer-signed tree heads of each stream, the stream being its own
-- transparency log over its chunk hashes in seq order. One head per
-- (stream_id, tree_size).
CREATE TABLE IF NOT EXISTS federation_stream_sth (
    stream_id          TEXT NOT NULL,
    tree_size          INTEGER NOT NULL,
    epoch              INTEGER NOT NULL DEFAULT 0,
    root_hash          BLOB NOT NULL CHECK (length(root_hash) = 32),
    -- The head's own time, part of the signed bytes.
    signed_at          TEXT NOT NULL,
    -- The verifying key comes from this directory row, never from the signature.
    producer_key_id    TEXT NOT NULL,
    signature_blob     BLOB NOT NULL,
    witness_signatures TEXT NOT NULL DEFAULT '[]',
    PRIMARY KEY (stream_id, tree_size)
);

CREATE INDEX IF NOT EXISTS federation_stream_sth_stream_size ON federation_stream_sth (stream_id, tree_size DESC);

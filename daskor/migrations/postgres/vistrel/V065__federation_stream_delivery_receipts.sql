-- Subscribers' signed receipts naming a published tree-head root of a stream.
-- One receipt per (stream_id, subscriber_key_id, k).
CREATE TABLE IF NOT EXISTS vistrel.federation_stream_delivery_receipts (
    stream_id         TEXT NOT NULL,
    -- The verifying key comes from this directory row.
    subscriber_key_id TEXT NOT NULL,
    epoch             BIGINT NOT NULL DEFAULT 0,
    -- Index of the confirmed chunk.
    k                 BIGINT NOT NULL,
    chunk_root        BYTEA NOT NULL CHECK (octet_length(chunk_root) = 32),
    signature_blob    BYTEA NOT NULL,
    -- Bound by the writer when it accepts the receipt.
    received_at       TIMESTAMPTZ NOT NULL,
    PRIMARY KEY (stream_id, subscriber_key_id, k)
);

CREATE INDEX IF NOT EXISTS federation_stream_delivery_receipts_stream_k
    ON vistrel.federation_stream_delivery_receipts (stream_id, k);

COMMENT ON TABLE vistrel.federation_stream_delivery_receipts IS 'Subscribers'' signed receipts for published stream tree heads.';

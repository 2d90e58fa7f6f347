-- A queued envelope its receiver refused for good (it answered why, and the
-- same envelope can never pass) ends 'failed' instead of being retried until
-- its attempts or its lifetime run out; last_error_class keeps the
-- receiver's reason. 'failed' is final, like 'delivered'.
--
-- SQLite cannot change a table's CHECK: the table is made again with the
-- wider one, its rows copied as they are stored, and its indexes made again
-- (no other table, view or trigger refers to it).
CREATE TABLE wendril_outbound_queue_v109 (
    queue_id               TEXT NOT NULL PRIMARY KEY,
    sender_key_id          TEXT NOT NULL REFERENCES federation_keys (key_id),
    destination_key_id     TEXT NOT NULL REFERENCES federation_keys (key_id),
    message_type           TEXT NOT NULL,
    wendril_schema_version TEXT NOT NULL,
    envelope_bytes         BLOB NOT NULL,
    body_sha256            BLOB NOT NULL,
    body_size_bytes        INTEGER NOT NULL,
    status                 TEXT NOT NULL,
    enqueued_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    next_attempt_after     TEXT NOT NULL,
    last_attempt_at        TEXT,
    transport_delivered_at TEXT,
    delivered_at           TEXT,
    abandoned_at           TEXT,
    abandoned_reason       TEXT,
    attempt_count          INTEGER NOT NULL DEFAULT 0,
    max_attempts           INTEGER NOT NULL,
    ttl_seconds            INTEGER NOT NULL,
    last_error_class       TEXT,
    last_error_detail      TEXT,
    last_transport         TEXT,
    requires_ack           INTEGER NOT NULL,
    ack_timeout_seconds    INTEGER,
    ack_envelope_bytes     BLOB,
    ack_received_at        TEXT,
    claimed_until          TEXT,
    claimed_by             TEXT,

    CHECK (status IN ('pending', 'sending', 'awaiting_ack', 'delivered', 'abandoned', 'failed')),
    CHECK (abandoned_reason IS NULL OR abandoned_reason IN ('max_attempts', 'ttl_expired', 'operator_cancel')),
    -- 8 MiB, the ingest body limit.
    CHECK (body_size_bytes BETWEEN 1 AND 8388608),
    CHECK (length(body_sha256) = 32),
    CHECK (max_attempts > 0),
    CHECK (ttl_seconds > 0),
    CHECK ((NOT requires_ack) OR (ack_timeout_seconds IS NOT NULL AND ack_timeout_seconds > 0)),
    CHECK ((status = 'delivered') = (delivered_at IS NOT NULL)),
    CHECK ((status = 'abandoned') = (abandoned_at IS NOT NULL AND abandoned_reason IS NOT NULL)),
    CHECK ((ack_envelope_bytes IS NOT NULL) = (ack_received_at IS NOT NULL)),
    CHECK (ack_received_at IS NULL OR requires_ack = 1)
);

INSERT INTO wendril_outbound_queue_v109 SELECT * FROM wendril_outbound_queue;
DROP TABLE wendril_outbound_queue;
ALTER TABLE wendril_outbound_queue_v109 RENAME TO wendril_outbound_queue;

-- Claim of due rows, earliest first.
CREATE INDEX IF NOT EXISTS wendril_outbound_queue_pending_dispatch
    ON wendril_outbound_queue (next_attempt_after) WHERE status = 'pending';
-- Acknowledgement time-out sweep, oldest first.
CREATE INDEX IF NOT EXISTS wendril_outbound_queue_awaiting_ack_sweep
    ON wendril_outbound_queue (transport_delivered_at) WHERE status = 'awaiting_ack';
-- Matching an incoming acknowledgement to the row it answers.
CREATE INDEX IF NOT EXISTS wendril_outbound_queue_body_sha256_awaiting
    ON wendril_outbound_queue (body_sha256) WHERE status = 'awaiting_ack';
CREATE INDEX IF NOT EXISTS wendril_outbound_queue_destination
    ON wendril_outbound_queue (destination_key_id, status);
CREATE INDEX IF NOT EXISTS wendril_outbound_queue_status_enqueued
    ON wendril_outbound_queue (status, enqueued_at);
-- Returning expired claims to pending.
CREATE INDEX IF NOT EXISTS wendril_outbound_queue_claimed_until_sweep
    ON wendril_outbound_queue (claimed_until) WHERE status = 'sending';
-- The claim compares and orders next_attempt_after as an instant
-- (julianday() of the stored text), which the index over the text itself
-- cannot serve: without this one every claim sorts all pending rows.
CREATE INDEX IF NOT EXISTS wendril_outbound_queue_pending_due_instant
    ON wendril_outbound_queue (julianday(next_attempt_after)) WHERE status = 'pending';

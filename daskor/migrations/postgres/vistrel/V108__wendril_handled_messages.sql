-- The durable messages this node handed to its consumers and saw them
-- return, by the sender's key and the message's own id: a retry of one of
-- them (a fresh signature over the same body) is acknowledged again, not
-- handed on again. Rows are numbered as they are recorded, so the writer
-- keeps the newest of them and drops the rest by number; each also goes once
-- its sender can no longer retry it (expires_at).
CREATE TABLE IF NOT EXISTS vistrel.wendril_handled_messages (
    seq           BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    sender_key_id TEXT NOT NULL,
    message_id    TEXT NOT NULL,
    body_sha256   BYTEA NOT NULL CHECK (octet_length(body_sha256) = 32),
    handled_at    TIMESTAMPTZ NOT NULL,
    expires_at    TIMESTAMPTZ NOT NULL,
    UNIQUE (sender_key_id, message_id)
);
CREATE INDEX IF NOT EXISTS wendril_handled_messages_expires ON vistrel.wendril_handled_messages (expires_at);

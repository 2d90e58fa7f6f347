-- The ledger of handled durable messages keeps the messages whose attempts
-- were sent last, by their sent_at, whatever order they arrive in: rows are
-- let go oldest sent first, not by the number each got as it was recorded
-- (which followed the order of arrival for any message sent between the
-- oldest row held and the newest). The ledger's own count of its rows tells
-- how many must go, without counting the table at each record.
CREATE INDEX IF NOT EXISTS wendril_handled_messages_sent ON wendril_handled_messages (sent_at, seq);
CREATE TABLE IF NOT EXISTS wendril_handled_messages_size (
    only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
    held     INTEGER NOT NULL CHECK (held >= 0)
);
INSERT INTO wendril_handled_messages_size (only_row, held) SELECT 1, COUNT(*) FROM wendril_handled_messages;

-- The ledger of handled durable messages keeps the messages sent last: each
-- row now records when the attempt it handled was sent (its envelope's
-- sent_at), and a message whose attempt was sent before the oldest row held
-- (a copy of an old attempt that a restart's empty replay window handed on
-- again) is numbered before that row, so that recording it pushes out no
-- message sent after it.
--
-- Rows stored before this version take their handled_at: they were numbered
-- as they were recorded, which is as near their sending as they tell.
ALTER TABLE wendril_handled_messages ADD COLUMN sent_at TEXT NOT NULL DEFAULT '';
UPDATE wendril_handled_messages SET sent_at = handled_at;

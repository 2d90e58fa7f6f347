-- The ledger of handled durable messages no longer keeps a count of its
-- rows: a record lets rows go only at its batch's turn (told by the number
-- its insert drew), and that one then keeps the rows sent last by a walk
-- down the (sent_at, seq) index, so nothing needs the count. The ledger's
-- rows stay as they are.
DROP TABLE IF EXISTS wendril_handled_messages_size;

-- The steward signature set that admitted a partner record (a JSON array of
-- threshold signatures) and the M of its M-of-N quorum. Records stored before
-- read an empty set and threshold 0.
ALTER TABLE federation_partner_records ADD COLUMN steward_signatures TEXT NOT NULL DEFAULT '[]';
ALTER TABLE federation_partner_records ADD COLUMN threshold INTEGER NOT NULL DEFAULT 0;

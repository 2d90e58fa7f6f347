-- The steward signature set that admitted a partner record (a JSON array of
-- threshold signatures) and the M of its M-of-N quorum. Records stored before
-- read an empty set and threshold 0.
ALTER TABLE vistrel.federation_partner_records
    ADD COLUMN IF NOT EXISTS steward_signatures JSONB NOT NULL DEFAULT '[]'::jsonb,
    ADD COLUMN IF NOT EXISTS threshold INTEGER NOT NULL DEFAULT 0;

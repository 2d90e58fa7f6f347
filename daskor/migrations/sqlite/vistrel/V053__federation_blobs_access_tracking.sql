-- Access counters that the eviction sweep ranks blobs by. An added column can
-- only take a constant default here, so rows start at a sentinel time that is
-- then replaced by the row's first_seen_at: a row stored before this migration
-- reads as never accessed since its birth. The writers always bind
-- last_accessed_at themselves.
ALTER TABLE federation_blobs ADD COLUMN last_accessed_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00+00:00';
ALTER TABLE federation_blobs ADD COLUMN access_count INTEGER NOT NULL DEFAULT 0;

UPDATE federation_blobs SET last_accessed_at = first_seen_at WHERE last_accessed_at = '1970-01-01T00:00:00+00:00';

-- Leads with the access time so the coldest rows are read first.
CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score ON federation_blobs (last_accessed_at ASC, access_count ASC);

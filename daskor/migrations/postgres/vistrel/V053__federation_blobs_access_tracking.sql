-- Access counters that the eviction sweep ranks blobs by. A row stored before
-- this migration reads as never accessed since its birth: the columns' default
-- stamps every existing row with the migration's time, which is then moved
-- back to the row's first_seen_at.
ALTER TABLE vistrel.federation_blobs ADD COLUMN IF NOT EXISTS last_accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW();
ALTER TABLE vistrel.federation_blobs ADD COLUMN IF NOT EXISTS access_count BIGINT NOT NULL DEFAULT 0;

UPDATE vistrel.federation_blobs SET last_accessed_at = first_seen_at WHERE last_accessed_at >= first_seen_at;

CREATE INDEX IF NOT EXISTS federation_blobs_eviction_score
    ON vistrel.federation_blobs (last_accessed_at ASC, access_count ASC);

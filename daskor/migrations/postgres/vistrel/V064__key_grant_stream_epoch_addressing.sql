-- A second way for a key grant to address what it unlocks: a stream and an
-- epoch instead of a content hash. A key grant names its recipient and exactly
-- one of the two; other kinds carry none of these columns.
ALTER TABLE halvick.contributions ADD COLUMN IF NOT EXISTS key_grant_stream_id TEXT;
ALTER TABLE halvick.contributions ADD COLUMN IF NOT EXISTS key_grant_stream_epoch BIGINT;

DO $$
BEGIN
    ALTER TABLE halvick.contributions DROP CONSTRAINT IF EXISTS contributions_key_grant_columns_match_subject_kind;
    ALTER TABLE halvick.contributions ADD CONSTRAINT contributions_key_grant_columns_match_subject_kind
        CHECK (CASE WHEN subject_kind = 'key_grant'
                    THEN key_grant_recipient_key_id IS NOT NULL
                         AND ((media_content_sha256 IS NOT NULL
                               AND key_grant_stream_id IS NULL AND key_grant_stream_epoch IS NULL)
                              OR (media_content_sha256 IS NULL
                                  AND key_grant_stream_id IS NOT NULL AND key_grant_stream_epoch IS NOT NULL))
                    ELSE key_grant_recipient_key_id IS NULL
                         AND key_grant_stream_id IS NULL AND key_grant_stream_epoch IS NULL
               END);
END
$$;

CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON halvick.contributions (key_grant_stream_id, key_grant_stream_epoch)
    WHERE key_grant_stream_id IS NOT NULL;

COMMENT ON COLUMN halvick.contributions.key_grant_stream_id IS 'Stream that a stream-addressed key grant covers.';
COMMENT ON COLUMN halvick.contributions.key_grant_stream_epoch IS 'Epoch within that stream.';

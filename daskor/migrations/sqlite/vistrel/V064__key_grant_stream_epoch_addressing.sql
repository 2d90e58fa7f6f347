-- A second way for a key grant to address what it unlocks: a stream and an
-- epoch instead of a content hash. A key grant names its recipient and exactly
-- one of the two; other kinds carry none of these columns. The key-grant
-- triggers are replaced by the widened rule.
ALTER TABLE halvick_contributions ADD COLUMN key_grant_stream_id TEXT;
ALTER TABLE halvick_contributions ADD COLUMN key_grant_stream_epoch INTEGER;

DROP TRIGGER IF EXISTS halvick_contributions_key_grant_asymmetry_ins;
DROP TRIGGER IF EXISTS halvick_contributions_key_grant_asymmetry_upd;

CREATE TRIGGER IF NOT EXISTS halvick_contributions_key_grant_asymmetry_ins
BEFORE INSERT ON halvick_contributions
FOR EACH ROW
WHEN (NEW.subject_kind = 'key_grant'
      AND NOT (NEW.key_grant_recipient_key_id IS NOT NULL
               AND ((NEW.media_content_sha256 IS NOT NULL
                     AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL)
                    OR (NEW.media_content_sha256 IS NULL
                        AND NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL))))
  OR (NEW.subject_kind <> 'key_grant'
      AND (NEW.key_grant_recipient_key_id IS NOT NULL
           OR NEW.key_grant_stream_id IS NOT NULL OR NEW.key_grant_stream_epoch IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'halvick_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL');
END;

CREATE TRIGGER IF NOT EXISTS halvick_contributions_key_grant_asymmetry_upd
BEFORE UPDATE ON halvick_contributions
FOR EACH ROW
WHEN (NEW.subject_kind = 'key_grant'
      AND NOT (NEW.key_grant_recipient_key_id IS NOT NULL
               AND ((NEW.media_content_sha256 IS NOT NULL
                     AND NEW.key_grant_stream_id IS NULL AND NEW.key_grant_stream_epoch IS NULL)
                    OR (NEW.media_content_sha256 IS NULL
                        AND NEW.key_grant_stream_id IS NOT NULL AND NEW.key_grant_stream_epoch IS NOT NULL))))
  OR (NEW.subject_kind <> 'key_grant'
      AND (NEW.key_grant_recipient_key_id IS NOT NULL
           OR NEW.key_grant_stream_id IS NOT NULL OR NEW.key_grant_stream_epoch IS NOT NULL))
BEGIN
    SELECT RAISE(ABORT, 'halvick_contributions: key_grant subject_kind requires key_grant_recipient_key_id + exactly one addressing mode (content-addressed: media_content_sha256; or stream/epoch-addressed: key_grant_stream_id + key_grant_stream_epoch); other subject_kinds must leave key_grant_recipient_key_id, key_grant_stream_id, key_grant_stream_epoch NULL');
END;

CREATE INDEX IF NOT EXISTS contributions_key_grant_stream_epoch
    ON halvick_contributions (key_grant_stream_id, key_grant_stream_epoch)
    WHERE key_grant_stream_id IS NOT NULL;

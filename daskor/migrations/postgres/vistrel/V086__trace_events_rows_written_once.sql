-- A batch's event rows now go in with their extracted_features, so the
-- usual batch rewrites none of them afterwards: only rows of thoughts stored
-- before (a batch sent again) and a host's feature or classification write
-- update them. The room V078 kept on each page for that rewrite would only
-- spread the table over three times as many pages; pages fill up again.
-- Pages already written keep their contents; new pages are filled.
ALTER TABLE vistrel.trace_events RESET (fillfactor);
-- The features (about 2 kB a row, the same for every row of a thought) push
-- each row over the size at which PostgreSQL compresses its largest value,
-- so every inserted row compresses them: lz4 does it in about three quarters
-- of the time pglz takes, for a slightly larger value. Values stored before
-- keep their compression. A server built without lz4 keeps its default
-- compression rather than refuse to open the store.
DO $$
BEGIN
  ALTER TABLE vistrel.trace_events ALTER COLUMN extracted_features SET COMPRESSION lz4;
EXCEPTION WHEN feature_not_supported THEN
  RAISE NOTICE 'lz4 compression is not available on this server: extracted_features keeps the default';
END
$$;

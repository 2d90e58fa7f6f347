-- What the ingest pipeline adds to an event: extracted features, content-class
-- matches and the pipeline's own metadata. NULL features mean no pipeline ran
-- for the row.
ALTER TABLE vistrel.trace_events
    ADD COLUMN IF NOT EXISTS extracted_features JSONB,
    ADD COLUMN IF NOT EXISTS classifications JSONB,
    ADD COLUMN IF NOT EXISTS pipeline_metadata JSONB;

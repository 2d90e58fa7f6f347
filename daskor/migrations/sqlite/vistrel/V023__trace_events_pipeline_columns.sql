-- What the ingest pipeline adds to an event: extracted features, content-class
-- matches and the pipeline's own metadata. NULL features mean no pipeline ran
-- for the row.
ALTER TABLE trace_events ADD COLUMN extracted_features TEXT;
ALTER TABLE trace_events ADD COLUMN classifications TEXT;
ALTER TABLE trace_events ADD COLUMN pipeline_metadata TEXT;

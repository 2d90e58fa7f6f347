-- SQLite keeps every JSON document as the text it was stored with already.
-- A trace event's payload_text, where PostgreSQL keeps the text of a payload
-- its jsonb document would not give back, is here too so that both dialects
-- describe one table; SQLite's payload is that text, and payload_text stays
-- NULL.
ALTER TABLE trace_events ADD COLUMN payload_text TEXT;

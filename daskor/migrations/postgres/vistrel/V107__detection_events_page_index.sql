-- A page of detection events is the newest first, ties by detection_id, and
-- a later page starts after the previous page's last event: with both columns
-- in one index a page is a range read however deep it starts, instead of a
-- sort of every event for every page.
CREATE INDEX IF NOT EXISTS detection_events_ts_id
    ON vistrel_derived.detection_events (ts DESC, detection_id DESC);

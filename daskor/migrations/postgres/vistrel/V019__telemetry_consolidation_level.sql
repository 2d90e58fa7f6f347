-- Rollup tier of a summary node: basic (six-hour rollups of raw telemetry),
-- daily, weekly and monthly. Other node types carry the default.
ALTER TABLE brakkel.nodes ADD COLUMN IF NOT EXISTS consolidation_level TEXT NOT NULL DEFAULT 'basic'
    CHECK (consolidation_level IN ('basic', 'daily', 'weekly', 'monthly'));

-- period_start is indexed as text, not cast to a time (the cast is not
-- immutable); writers use one normalised offset so text order is time order.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period ON brakkel.nodes
    (node_type, consolidation_level, (attributes->>'metric_name'), (attributes->>'period_start') DESC)
    WHERE node_type = 'tsdb_summary';

-- Rollup tier of a summary node: basic (six-hour rollups of raw telemetry),
-- daily, weekly and monthly. Other node types carry the default. The database
-- does not check the tier here; the writers keep to the four values.
ALTER TABLE brakkel_nodes ADD COLUMN consolidation_level TEXT NOT NULL DEFAULT 'basic';

-- period_start is indexed as text; writers use one normalised offset so text
-- order is time order.
CREATE INDEX IF NOT EXISTS tsdb_summary_level_metric_period ON brakkel_nodes
    (node_type, consolidation_level, json_extract(attributes, '$.metric_name'), json_extract(attributes, '$.period_start'))
    WHERE node_type = 'tsdb_summary';

-- Communities of identities; the producer's declared visibility of trace
-- events; and covering indexes for scope-aware reads.
CREATE TABLE federation_communities (
    -- Not a reference: a community key need not be in the directory.
    community_key_id   TEXT NOT NULL PRIMARY KEY,
    community_name     TEXT NOT NULL,
    -- Roster of identity keys, objects with key_id as in families.
    members            TEXT NOT NULL,
    founded_at         TEXT NOT NULL,
    -- The shape only; admission checks the exact form before any insert.
    consensus_protocol TEXT NOT NULL CHECK (
        consensus_protocol GLOB 'founder_only' OR consensus_protocol GLOB 'unanimous'
        OR consensus_protocol GLOB 'majority' OR consensus_protocol GLOB 'quorum:*/*'
        OR consensus_protocol GLOB 'weighted:?*' OR consensus_protocol GLOB 'custom:?*'),
    -- cohort_subkind "geographic" marks a geographic community.
    policy_blob        TEXT,
    daskor_row_hash    TEXT NOT NULL
);

-- Cohort scope of trace events, and the target of a narrow scope: the family
-- or community routed to, or for 'self' the owning identity. Rows already
-- present take 'federation', which keeps them visible as before. A check
-- cannot be added to an existing table, so triggers refuse a scope outside
-- the set.
ALTER TABLE trace_events ADD COLUMN cohort_scope TEXT NOT NULL DEFAULT 'federation';
ALTER TABLE trace_events ADD COLUMN cohort_target_id TEXT;

CREATE TRIGGER IF NOT EXISTS trace_events_cohort_scope_insert_check
BEFORE INSERT ON trace_events
FOR EACH ROW
WHEN NEW.cohort_scope NOT IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE TRIGGER IF NOT EXISTS trace_events_cohort_scope_update_check
BEFORE UPDATE ON trace_events
FOR EACH ROW
WHEN NEW.cohort_scope NOT IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation')
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

-- Scoped repository statistics: scope first, then the time window, grouped by
-- domain; trace_id rides along as a last key column.
CREATE INDEX IF NOT EXISTS idx_trace_events_v060_repository_stats
    ON trace_events (cohort_scope, cohort_target_id, ts, deployment_domain, trace_id);
-- Listings about one attested key, newest first.
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
-- The scope filter joined on the emitting key.
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON federation_attestations (scrub_key_id, cohort_scope);

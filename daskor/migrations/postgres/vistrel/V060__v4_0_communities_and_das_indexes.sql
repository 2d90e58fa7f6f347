-- Communities of identities; the producer's declared visibility of trace
-- events; and covering indexes for scope-aware reads.
CREATE TABLE vistrel.federation_communities (
    -- Not a reference: a community key need not be in the directory.
    community_key_id   TEXT PRIMARY KEY,
    community_name     TEXT NOT NULL,
    -- Roster of identity keys, objects with key_id as in families.
    members            JSONB NOT NULL,
    founded_at         TIMESTAMPTZ NOT NULL,
    consensus_protocol TEXT NOT NULL,
    -- cohort_subkind "geographic" marks a geographic community.
    policy_blob        JSONB,
    daskor_row_hash    TEXT NOT NULL,
    CONSTRAINT federation_communities_consensus_protocol_form CHECK (
        consensus_protocol ~ '^(founder_only|unanimous|majority|quorum:[0-9]+/[0-9]+|weighted:.+|custom:.+)$')
);

CREATE INDEX idx_federation_communities_members_gin ON vistrel.federation_communities USING GIN (members);

-- Cohort scope of trace events, and the target of a narrow scope: the family
-- or community routed to, or for 'self' the owning identity. Rows already
-- present take 'federation', which keeps them visible as before.
ALTER TABLE vistrel.trace_events ADD COLUMN IF NOT EXISTS cohort_scope TEXT NOT NULL DEFAULT 'federation';
ALTER TABLE vistrel.trace_events ADD COLUMN IF NOT EXISTS cohort_target_id TEXT;

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'trace_events_cohort_scope_closed_set'
                      AND conrelid = 'vistrel.trace_events'::regclass) THEN
        ALTER TABLE vistrel.trace_events ADD CONSTRAINT trace_events_cohort_scope_closed_set
            CHECK (cohort_scope IN ('self', 'family', 'community', 'affiliations', 'species', 'biosphere', 'federation'));
    END IF;
END
$$;

-- Scoped repository statistics: scope first, then the time window, grouped by
-- domain, answered from the index alone.
CREATE INDEX IF NOT EXISTS idx_trace_events_v060_repository_stats
    ON vistrel.trace_events (cohort_scope, cohort_target_id, ts, deployment_domain)
    INCLUDE (trace_id, agent_id_hash, scrub_key_id);
-- Listings about one attested key, newest first.
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_by_target
    ON vistrel.federation_attestations (attested_key_id, cohort_scope, asserted_at DESC);
-- The scope filter joined on the emitting key.
CREATE INDEX IF NOT EXISTS idx_federation_attestations_v060_emitter_scope
    ON vistrel.federation_attestations (scrub_key_id, cohort_scope);

COMMENT ON COLUMN vistrel.trace_events.cohort_scope IS 'Visibility scope declared by the producer: self, family, community, affiliations, species, biosphere or federation.';
COMMENT ON COLUMN vistrel.trace_events.cohort_target_id IS 'Target of a narrow scope (family, community, or the owning identity for self); NULL for the broad scopes.';

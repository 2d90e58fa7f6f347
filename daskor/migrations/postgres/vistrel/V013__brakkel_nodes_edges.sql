-- A typed graph: nodes with JSON attributes, one per (node_id, scope), and
-- directed typed edges between them.
CREATE SCHEMA IF NOT EXISTS brakkel;

CREATE TABLE IF NOT EXISTS brakkel.nodes (
    node_id               TEXT NOT NULL,
    scope                 TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    -- Free label; new node types need no migration.
    node_type             TEXT NOT NULL,
    attributes            JSONB NOT NULL,
    -- Optimistic concurrency: an upsert names the version it expects and a
    -- successful one adds 1.
    version               INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by            TEXT NOT NULL,
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    created_at            TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    BOOLEAN NOT NULL DEFAULT FALSE,
    original_content_hash BYTEA,
    daskor_row_hash       TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS nodes_type_scope ON brakkel.nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS nodes_updated_at ON brakkel.nodes (updated_at);
CREATE INDEX IF NOT EXISTS nodes_attributes_gin ON brakkel.nodes USING GIN (attributes);

-- No reference to nodes: an edge may name a node that does not exist yet, and
-- traversals join nodes with outer joins.
CREATE TABLE IF NOT EXISTS brakkel.edges (
    edge_id        UUID PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope          TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship   TEXT NOT NULL,
    weight         DOUBLE PRECISION,
    attributes     JSONB NOT NULL DEFAULT '{}'::jsonb,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS edges_source ON brakkel.edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_target ON brakkel.edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS edges_relationship ON brakkel.edges (relationship);

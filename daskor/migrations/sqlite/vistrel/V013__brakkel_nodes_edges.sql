-- A typed graph: nodes with JSON attributes, one per (node_id, scope), and
-- directed typed edges between them.
CREATE TABLE IF NOT EXISTS brakkel_nodes (
    node_id               TEXT NOT NULL,
    scope                 TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    -- Free label; new node types need no migration.
    node_type             TEXT NOT NULL,
    attributes            TEXT NOT NULL,
    -- Optimistic concurrency: an upsert names the version it expects and a
    -- successful one adds 1.
    version               INTEGER NOT NULL DEFAULT 1 CHECK (version >= 1),
    updated_by            TEXT NOT NULL,
    updated_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    created_at            TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    signature             TEXT,
    signing_key_id        TEXT,
    signature_verified    INTEGER NOT NULL DEFAULT 0,
    original_content_hash BLOB,
    daskor_row_hash       TEXT,
    PRIMARY KEY (node_id, scope)
);

CREATE INDEX IF NOT EXISTS brakkel_nodes_type_scope ON brakkel_nodes (node_type, scope);
CREATE INDEX IF NOT EXISTS brakkel_nodes_updated_at ON brakkel_nodes (updated_at);

-- No reference to nodes: an edge may name a node that does not exist yet, and
-- traversals join nodes with outer joins.
CREATE TABLE IF NOT EXISTS brakkel_edges (
    edge_id        TEXT NOT NULL PRIMARY KEY,
    source_node_id TEXT NOT NULL,
    target_node_id TEXT NOT NULL,
    scope          TEXT NOT NULL CHECK (scope IN ('LOCAL', 'IDENTITY', 'ENVIRONMENT', 'COMMUNITY')),
    relationship   TEXT NOT NULL,
    weight         REAL,
    attributes     TEXT NOT NULL DEFAULT '{}',
    created_at     TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))
);

CREATE INDEX IF NOT EXISTS brakkel_edges_source ON brakkel_edges (source_node_id, scope);
CREATE INDEX IF NOT EXISTS brakkel_edges_target ON brakkel_edges (target_node_id, scope);
CREATE INDEX IF NOT EXISTS brakkel_edges_relationship ON brakkel_edges (relationship);

-- Each stream's transparency log kept as it grows, so that a proof or a tree
-- head check reads a logarithmic number of nodes instead of every chunk hash.
--
-- federation_stream_tree holds the complete subtrees of the log: node (level,
-- idx) is the RFC 6962 hash of leaves idx * 2^level .. (idx + 1) * 2^level - 1;
-- level 0 holds the leaf hashes, leaf idx being the chunk's position in seq
-- order. A node is written once, when its last leaf is appended. The rows
-- live in their key's order (WITHOUT ROWID): a proof's look-ups walk one tree.
CREATE TABLE IF NOT EXISTS federation_stream_tree (
    stream_id TEXT NOT NULL,
    level     INTEGER NOT NULL CHECK (level >= 0 AND level < 64),
    idx       INTEGER NOT NULL CHECK (idx >= 0),
    hash      BLOB NOT NULL CHECK (length(hash) = 32),
    PRIMARY KEY (stream_id, level, idx)
) WITHOUT ROWID;

-- One row per stream whose log is kept in federation_stream_tree: how many
-- leaves it holds and the highest seq appended. A stream with chunks and no
-- row here predates the kept log; it is read from its chunk hashes and its
-- log is built on its next append.
CREATE TABLE IF NOT EXISTS federation_stream_heads (
    stream_id  TEXT NOT NULL PRIMARY KEY,
    leaf_count INTEGER NOT NULL CHECK (leaf_count >= 0),
    last_seq   INTEGER NOT NULL
);

-- Chunks per (stream, epoch), kept with the appends, so that the per-epoch
-- bound is checked without counting the epoch's rows.
CREATE TABLE IF NOT EXISTS federation_stream_epoch_counts (
    stream_id   TEXT NOT NULL,
    epoch       INTEGER NOT NULL,
    chunk_count INTEGER NOT NULL CHECK (chunk_count >= 0),
    PRIMARY KEY (stream_id, epoch)
) WITHOUT ROWID;

-- The exact time the producer signed, as RFC 3339 text; the statements that
-- read tree heads are the same on both backends, and PostgreSQL's signed_at
-- keeps only microseconds.
ALTER TABLE federation_stream_sth ADD COLUMN signed_at_exact TEXT;

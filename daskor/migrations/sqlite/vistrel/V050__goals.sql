-- Typed goals a directory key declares, each bound to one alignment dimension
-- with a stated rationale, scoped to the declarer, a cohort or the whole
-- federation, and retired at most once. A key with goals cannot be deleted.
CREATE TABLE IF NOT EXISTS goals (
    goal_id             TEXT NOT NULL PRIMARY KEY,
    declared_by_key_id  TEXT NOT NULL REFERENCES federation_keys (key_id) ON DELETE RESTRICT,
    declared_at         TEXT NOT NULL,
    goal_text           TEXT NOT NULL,
    -- White-space runs collapsed by the writer, for byte-stable comparison.
    goal_text_canonical TEXT NOT NULL,
    scope_kind          TEXT NOT NULL CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer')),
    scope_cohort_id     TEXT,
    meta_dimension      TEXT NOT NULL CHECK (meta_dimension IN ('adaptivity', 'coherence', 'flourishing', 'justice',
                                                                'plurality', 'sustainability', 'wonder')),
    meta_rationale      TEXT NOT NULL,
    meta_deliberation   TEXT,
    -- NULL while live; the time of the first retirement.
    retired_at          TEXT,
    inserted_at         TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),
    daskor_row_hash     TEXT NOT NULL,
    CONSTRAINT goals_scope_cohort_discriminant CHECK (
        (scope_kind = 'cohort' AND scope_cohort_id IS NOT NULL)
        OR (scope_kind <> 'cohort' AND scope_cohort_id IS NULL))
);

CREATE INDEX IF NOT EXISTS goals_declared_by_key_id ON goals (declared_by_key_id);
CREATE INDEX IF NOT EXISTS goals_meta_dimension ON goals (meta_dimension);
CREATE INDEX IF NOT EXISTS goals_retired_at_live ON goals (retired_at) WHERE retired_at IS NULL;
CREATE INDEX IF NOT EXISTS goals_scope_cohort ON goals (scope_kind, scope_cohort_id)
    WHERE scope_kind = 'cohort';

-- Typed goals a directory key declares, each bound to one alignment dimension
-- with a stated rationale, scoped to the declarer, a cohort or the whole
-- federation, and retired at most once. A key with goals cannot be deleted.
CREATE TABLE IF NOT EXISTS vistrel.goals (
    goal_id             UUID PRIMARY KEY,
    declared_by_key_id  TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id) ON DELETE RESTRICT,
    declared_at         TIMESTAMPTZ NOT NULL,
    goal_text           TEXT NOT NULL,
    -- White-space runs collapsed by the writer, for byte-stable comparison.
    goal_text_canonical TEXT NOT NULL,
    scope_kind          TEXT NOT NULL CHECK (scope_kind IN ('cohort', 'federation', 'single_declarer')),
    scope_cohort_id     TEXT,
    meta_dimension      TEXT NOT NULL CHECK (meta_dimension IN ('adaptivity', 'coherence', 'flourishing', 'justice',
                                                                'plurality', 'sustainability', 'wonder')),
    meta_rationale      TEXT NOT NULL,
    meta_deliberation   JSONB,
    -- NULL while live; the time of the first retirement.
    retired_at          TIMESTAMPTZ,
    inserted_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    daskor_row_hash     TEXT NOT NULL,
    CONSTRAINT goals_scope_cohort_discriminant CHECK (
        (scope_kind = 'cohort' AND scope_cohort_id IS NOT NULL)
        OR (scope_kind <> 'cohort' AND scope_cohort_id IS NULL))
);

CREATE INDEX IF NOT EXISTS goals_declared_by_key_id ON vistrel.goals (declared_by_key_id);
CREATE INDEX IF NOT EXISTS goals_meta_dimension ON vistrel.goals (meta_dimension);
CREATE INDEX IF NOT EXISTS goals_retired_at_live ON vistrel.goals (retired_at) WHERE retired_at IS NULL;
CREATE INDEX IF NOT EXISTS goals_scope_cohort ON vistrel.goals (scope_kind, scope_cohort_id)
    WHERE scope_kind = 'cohort';

COMMENT ON TABLE vistrel.goals IS 'Goals declared by directory keys, each bound to one alignment dimension; retired at most once.';

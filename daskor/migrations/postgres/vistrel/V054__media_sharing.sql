-- Takedown notices and content-addressed key grants among the contributions:
-- the content hash they concern, the grant's recipient and the takedown's
-- legal basis; and the pending evictions of takedowns that admit a
-- counter-notice window.
ALTER TABLE halvick.contributions
    ADD COLUMN IF NOT EXISTS media_content_sha256 TEXT
        CHECK (media_content_sha256 IS NULL OR media_content_sha256 ~ '^[0-9a-f]{64}$'),
    ADD COLUMN IF NOT EXISTS key_grant_recipient_key_id TEXT,
    ADD COLUMN IF NOT EXISTS takedown_legal_basis TEXT
        CHECK (takedown_legal_basis IS NULL OR takedown_legal_basis IN (
            'dmca_512', 'dsa_article_16', 'tvec_terrorist', 'ncmec_csam', 'gifct_cip', 'community_standards',
            'perceptual_hash_csam', 'osa_illegal_content', 'avmsd_age_inappropriate', 'court_order'));

DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'contributions_takedown_columns_match_subject_kind'
                      AND conrelid = 'halvick.contributions'::regclass) THEN
        ALTER TABLE halvick.contributions ADD CONSTRAINT contributions_takedown_columns_match_subject_kind
            CHECK (CASE WHEN subject_kind = 'takedown_notice'
                        THEN media_content_sha256 IS NOT NULL AND takedown_legal_basis IS NOT NULL
                        ELSE takedown_legal_basis IS NULL
                   END);
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint
                    WHERE conname = 'contributions_key_grant_columns_match_subject_kind'
                      AND conrelid = 'halvick.contributions'::regclass) THEN
        ALTER TABLE halvick.contributions ADD CONSTRAINT contributions_key_grant_columns_match_subject_kind
            CHECK (CASE WHEN subject_kind = 'key_grant'
                        THEN media_content_sha256 IS NOT NULL AND key_grant_recipient_key_id IS NOT NULL
                        ELSE key_grant_recipient_key_id IS NULL
                   END);
    END IF;
END
$$;

CREATE INDEX IF NOT EXISTS contributions_media_content_sha256 ON halvick.contributions (media_content_sha256)
    WHERE media_content_sha256 IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_key_grant_recipient_key_id
    ON halvick.contributions (key_grant_recipient_key_id)
    WHERE key_grant_recipient_key_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS contributions_takedown_legal_basis ON halvick.contributions (takedown_legal_basis)
    WHERE takedown_legal_basis IS NOT NULL;

-- One pending eviction per takedown notice.
CREATE TABLE IF NOT EXISTS halvick.scheduled_takedown_actions (
    notice_contribution_id UUID PRIMARY KEY
        REFERENCES halvick.contributions (contribution_id) ON DELETE RESTRICT,
    -- End of the counter-notice window, computed by the writer.
    scheduled_eviction_at  TIMESTAMPTZ NOT NULL,
    status                 TEXT NOT NULL CHECK (status IN ('pending', 'evicted', 'counter_noticed', 'expired')),
    inserted_at            TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

CREATE INDEX IF NOT EXISTS idx_scheduled_takedowns_pending ON halvick.scheduled_takedown_actions (scheduled_eviction_at)
    WHERE status = 'pending';

COMMENT ON COLUMN halvick.contributions.media_content_sha256 IS 'Lower-case hexadecimal SHA-256 of the content a takedown notice or a content-addressed key grant concerns.';
COMMENT ON COLUMN halvick.contributions.key_grant_recipient_key_id IS 'Directory key of a key grant''s recipient.';
COMMENT ON COLUMN halvick.contributions.takedown_legal_basis IS 'Legal basis a takedown notice claims.';
COMMENT ON TABLE halvick.scheduled_takedown_actions IS 'Pending evictions of takedown notices, after their counter-notice window.';

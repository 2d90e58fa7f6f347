-- A subject's coarse geographic claim as an H3 cell, append-only; in force
-- while withdrawn_at is NULL. The schema bounds the resolution to H3's range
-- only; admission decides how fine a claim may be.
CREATE TABLE IF NOT EXISTS vistrel.federation_location_proofs (
    subject_key_id       TEXT NOT NULL REFERENCES vistrel.federation_keys (key_id),
    -- H3 cell index in lower-case hexadecimal.
    cell_id              TEXT NOT NULL,
    cell_resolution      SMALLINT NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at          TIMESTAMPTZ NOT NULL,
    valid_until          TIMESTAMPTZ,
    attestation_evidence BYTEA,
    -- Written only at insertion.
    withdrawn_at         TIMESTAMPTZ,
    daskor_row_hash      TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX IF NOT EXISTS federation_location_proofs_by_subject_live
    ON vistrel.federation_location_proofs (subject_key_id)
    WHERE withdrawn_at IS NULL;
CREATE INDEX IF NOT EXISTS federation_location_proofs_by_cell ON vistrel.federation_location_proofs (cell_id);

-- A subject's coarse geographic claim as an H3 cell, append-only; in force
-- while withdrawn_at is NULL. The schema bounds the resolution to H3's range
-- only; admission decides how fine a claim may be.
CREATE TABLE federation_location_proofs (
    subject_key_id       TEXT NOT NULL REFERENCES federation_keys (key_id),
    -- H3 cell index in lower-case hexadecimal.
    cell_id              TEXT NOT NULL,
    cell_resolution      INTEGER NOT NULL CHECK (cell_resolution BETWEEN 0 AND 15),
    asserted_at          TEXT NOT NULL,
    valid_until          TEXT,
    attestation_evidence BLOB,
    -- Written only at insertion.
    withdrawn_at         TEXT,
    daskor_row_hash      TEXT NOT NULL,
    PRIMARY KEY (subject_key_id, asserted_at)
);

CREATE INDEX federation_location_proofs_by_subject_live
    ON federation_location_proofs (subject_key_id)
    WHERE withdrawn_at IS NULL;
CREATE INDEX federation_location_proofs_by_cell ON federation_location_proofs (cell_id);

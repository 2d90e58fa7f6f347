-- The JSON members of signed and hashed records (a key's hardware evidence, a
-- peer's and a community's policy, the transport's detection evidence, a
-- science detection event's cohort cell and payload, a calibration bundle's
-- projection metadata and centroids) are kept as the text they were stored
-- with. jsonb stores numbers as decimals and writes them back in its own form
-- ([1.50,-0,1E+2] as [1.50, 0, 100], 1e100000 as its 100,001 digits), so a
-- row read back from it no longer has the text its row hash or its signature
-- covers, and a number past the decimal type's range is not stored at all.
-- json keeps the text as given and still answers the ->> look-ups that
-- queries make (the peer cohort index is rebuilt over the same expression).
--
-- Rows stored before this version keep the text jsonb gave them.
ALTER TABLE vistrel.federation_keys
    ALTER COLUMN attestation_evidence TYPE json USING attestation_evidence::json;
ALTER TABLE vistrel.federation_peer_metadata
    ALTER COLUMN policy_blob TYPE json USING policy_blob::json;
ALTER TABLE vistrel.federation_communities
    ALTER COLUMN policy_blob TYPE json USING policy_blob::json;
ALTER TABLE vistrel.wendril_detection_events
    ALTER COLUMN evidence TYPE json USING evidence::json;
ALTER TABLE vistrel_derived.detection_events
    ALTER COLUMN cohort_cell TYPE json USING cohort_cell::json,
    ALTER COLUMN conformity_payload TYPE json USING conformity_payload::json;
ALTER TABLE vistrel_derived.calibration_bundles
    ALTER COLUMN projection_metadata TYPE json USING projection_metadata::json,
    ALTER COLUMN cohort_centroids TYPE json USING cohort_centroids::json;

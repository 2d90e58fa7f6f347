-- Signed envelopes are kept as the exact JSON text that was signed. jsonb
-- stores numbers as decimals and writes them back in its own form (1.5e-7 as
-- 0.00000015, 1E+2 as 100, -0.0 as 0.0), so an envelope read back from it no
-- longer has the bytes its signature and row hash cover.
--
-- Rows stored before this version already hold jsonb's form: their text is
-- taken from it as it is, and an envelope whose number texts jsonb rewrote
-- cannot be given its signed bytes back.
ALTER TABLE vistrel.federation_keys
    ALTER COLUMN registration_envelope TYPE TEXT USING registration_envelope::text;
ALTER TABLE vistrel.federation_revocations
    ALTER COLUMN revocation_envelope TYPE TEXT USING revocation_envelope::text;
ALTER TABLE vistrel.federation_organizations
    ALTER COLUMN signed_envelope TYPE TEXT USING signed_envelope::text;
ALTER TABLE vistrel.federation_org_memberships
    ALTER COLUMN signed_envelope TYPE TEXT USING signed_envelope::text;
ALTER TABLE vistrel.federation_partner_records
    ALTER COLUMN signed_envelope TYPE TEXT USING signed_envelope::text;
-- The queries that look inside an attestation's envelope (its dimension, the
-- attestation it references) read it as jsonb where they need it.
ALTER TABLE vistrel.federation_attestations
    ALTER COLUMN attestation_envelope TYPE TEXT USING attestation_envelope::text;


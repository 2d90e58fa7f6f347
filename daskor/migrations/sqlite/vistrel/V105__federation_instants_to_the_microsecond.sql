-- The directory's instants and the outbound queue's are kept to the
-- microsecond, in one fixed-width text: YYYY-MM-DDTHH:MM:SS.ffffffZ, whose
-- text order is time order. Until now they were cut to the millisecond
-- (YYYY-MM-DDTHH:MM:SS.fffZ), so two signed times within one millisecond were
-- stored equal.
--
-- Each stored time is rewritten to the new form and names the same instant:
-- the millisecond form gains three zeros, a finer one in UTC keeps its first
-- six fraction digits, and any other form SQLite reads as a time (its own
-- CURRENT_TIMESTAMP text, an offset) is converted through strftime(), which
-- keeps milliseconds. A text SQLite cannot read as a time (a year written
-- with a sign) is left as it is.

UPDATE federation_keys SET
    valid_from = CASE
        WHEN valid_from IS NULL OR valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN valid_from
        WHEN valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(valid_from, 1, 23) || '000Z'
        WHEN valid_from GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(valid_from, 1, 26) || 'Z'
        WHEN julianday(valid_from) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', valid_from) || '000Z'
        ELSE valid_from END,
    valid_until = CASE
        WHEN valid_until IS NULL OR valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN valid_until
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(valid_until, 1, 23) || '000Z'
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(valid_until, 1, 26) || 'Z'
        WHEN julianday(valid_until) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', valid_until) || '000Z'
        ELSE valid_until END,
    scrub_timestamp = CASE
        WHEN scrub_timestamp IS NULL OR scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN scrub_timestamp
        WHEN scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(scrub_timestamp, 1, 23) || '000Z'
        WHEN scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(scrub_timestamp, 1, 26) || 'Z'
        WHEN julianday(scrub_timestamp) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', scrub_timestamp) || '000Z'
        ELSE scrub_timestamp END,
    pqc_completed_at = CASE
        WHEN pqc_completed_at IS NULL OR pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN pqc_completed_at
        WHEN pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(pqc_completed_at, 1, 23) || '000Z'
        WHEN pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(pqc_completed_at, 1, 26) || 'Z'
        WHEN julianday(pqc_completed_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', pqc_completed_at) || '000Z'
        ELSE pqc_completed_at END,
    trusted_at = CASE
        WHEN trusted_at IS NULL OR trusted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN trusted_at
        WHEN trusted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(trusted_at, 1, 23) || '000Z'
        WHEN trusted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(trusted_at, 1, 26) || 'Z'
        WHEN julianday(trusted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', trusted_at) || '000Z'
        ELSE trusted_at END,
    expires_at = CASE
        WHEN expires_at IS NULL OR expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN expires_at
        WHEN expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(expires_at, 1, 23) || '000Z'
        WHEN expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(expires_at, 1, 26) || 'Z'
        WHEN julianday(expires_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', expires_at) || '000Z'
        ELSE expires_at END;

UPDATE federation_attestations SET
    asserted_at = CASE
        WHEN asserted_at IS NULL OR asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN asserted_at
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(asserted_at, 1, 23) || '000Z'
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(asserted_at, 1, 26) || 'Z'
        WHEN julianday(asserted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', asserted_at) || '000Z'
        ELSE asserted_at END,
    expires_at = CASE
        WHEN expires_at IS NULL OR expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN expires_at
        WHEN expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(expires_at, 1, 23) || '000Z'
        WHEN expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(expires_at, 1, 26) || 'Z'
        WHEN julianday(expires_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', expires_at) || '000Z'
        ELSE expires_at END,
    scrub_timestamp = CASE
        WHEN scrub_timestamp IS NULL OR scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN scrub_timestamp
        WHEN scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(scrub_timestamp, 1, 23) || '000Z'
        WHEN scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(scrub_timestamp, 1, 26) || 'Z'
        WHEN julianday(scrub_timestamp) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', scrub_timestamp) || '000Z'
        ELSE scrub_timestamp END,
    pqc_completed_at = CASE
        WHEN pqc_completed_at IS NULL OR pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN pqc_completed_at
        WHEN pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(pqc_completed_at, 1, 23) || '000Z'
        WHEN pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(pqc_completed_at, 1, 26) || 'Z'
        WHEN julianday(pqc_completed_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', pqc_completed_at) || '000Z'
        ELSE pqc_completed_at END,
    promoted_at = CASE
        WHEN promoted_at IS NULL OR promoted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN promoted_at
        WHEN promoted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(promoted_at, 1, 23) || '000Z'
        WHEN promoted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(promoted_at, 1, 26) || 'Z'
        WHEN julianday(promoted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', promoted_at) || '000Z'
        ELSE promoted_at END;

UPDATE federation_revocations SET
    revoked_at = CASE
        WHEN revoked_at IS NULL OR revoked_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN revoked_at
        WHEN revoked_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(revoked_at, 1, 23) || '000Z'
        WHEN revoked_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(revoked_at, 1, 26) || 'Z'
        WHEN julianday(revoked_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', revoked_at) || '000Z'
        ELSE revoked_at END,
    effective_at = CASE
        WHEN effective_at IS NULL OR effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN effective_at
        WHEN effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(effective_at, 1, 23) || '000Z'
        WHEN effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(effective_at, 1, 26) || 'Z'
        WHEN julianday(effective_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', effective_at) || '000Z'
        ELSE effective_at END,
    scrub_timestamp = CASE
        WHEN scrub_timestamp IS NULL OR scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN scrub_timestamp
        WHEN scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(scrub_timestamp, 1, 23) || '000Z'
        WHEN scrub_timestamp GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(scrub_timestamp, 1, 26) || 'Z'
        WHEN julianday(scrub_timestamp) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', scrub_timestamp) || '000Z'
        ELSE scrub_timestamp END,
    pqc_completed_at = CASE
        WHEN pqc_completed_at IS NULL OR pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN pqc_completed_at
        WHEN pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(pqc_completed_at, 1, 23) || '000Z'
        WHEN pqc_completed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(pqc_completed_at, 1, 26) || 'Z'
        WHEN julianday(pqc_completed_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', pqc_completed_at) || '000Z'
        ELSE pqc_completed_at END;

UPDATE federation_organizations SET
    asserted_at = CASE
        WHEN asserted_at IS NULL OR asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN asserted_at
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(asserted_at, 1, 23) || '000Z'
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(asserted_at, 1, 26) || 'Z'
        WHEN julianday(asserted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', asserted_at) || '000Z'
        ELSE asserted_at END,
    valid_until = CASE
        WHEN valid_until IS NULL OR valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN valid_until
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(valid_until, 1, 23) || '000Z'
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(valid_until, 1, 26) || 'Z'
        WHEN julianday(valid_until) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', valid_until) || '000Z'
        ELSE valid_until END,
    withdrawn_at = CASE
        WHEN withdrawn_at IS NULL OR withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN withdrawn_at
        WHEN withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(withdrawn_at, 1, 23) || '000Z'
        WHEN withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(withdrawn_at, 1, 26) || 'Z'
        WHEN julianday(withdrawn_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', withdrawn_at) || '000Z'
        ELSE withdrawn_at END;

UPDATE federation_org_memberships SET
    asserted_at = CASE
        WHEN asserted_at IS NULL OR asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN asserted_at
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(asserted_at, 1, 23) || '000Z'
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(asserted_at, 1, 26) || 'Z'
        WHEN julianday(asserted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', asserted_at) || '000Z'
        ELSE asserted_at END,
    valid_until = CASE
        WHEN valid_until IS NULL OR valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN valid_until
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(valid_until, 1, 23) || '000Z'
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(valid_until, 1, 26) || 'Z'
        WHEN julianday(valid_until) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', valid_until) || '000Z'
        ELSE valid_until END,
    withdrawn_at = CASE
        WHEN withdrawn_at IS NULL OR withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN withdrawn_at
        WHEN withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(withdrawn_at, 1, 23) || '000Z'
        WHEN withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(withdrawn_at, 1, 26) || 'Z'
        WHEN julianday(withdrawn_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', withdrawn_at) || '000Z'
        ELSE withdrawn_at END;

UPDATE federation_partner_records SET
    issued_at = CASE
        WHEN issued_at IS NULL OR issued_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN issued_at
        WHEN issued_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(issued_at, 1, 23) || '000Z'
        WHEN issued_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(issued_at, 1, 26) || 'Z'
        WHEN julianday(issued_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', issued_at) || '000Z'
        ELSE issued_at END,
    expires_at = CASE
        WHEN expires_at IS NULL OR expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN expires_at
        WHEN expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(expires_at, 1, 23) || '000Z'
        WHEN expires_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(expires_at, 1, 26) || 'Z'
        WHEN julianday(expires_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', expires_at) || '000Z'
        ELSE expires_at END,
    asserted_at = CASE
        WHEN asserted_at IS NULL OR asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN asserted_at
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(asserted_at, 1, 23) || '000Z'
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(asserted_at, 1, 26) || 'Z'
        WHEN julianday(asserted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', asserted_at) || '000Z'
        ELSE asserted_at END,
    withdrawn_at = CASE
        WHEN withdrawn_at IS NULL OR withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN withdrawn_at
        WHEN withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(withdrawn_at, 1, 23) || '000Z'
        WHEN withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(withdrawn_at, 1, 26) || 'Z'
        WHEN julianday(withdrawn_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', withdrawn_at) || '000Z'
        ELSE withdrawn_at END;

UPDATE federation_identity_occurrences SET
    asserted_at = CASE
        WHEN asserted_at IS NULL OR asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN asserted_at
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(asserted_at, 1, 23) || '000Z'
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(asserted_at, 1, 26) || 'Z'
        WHEN julianday(asserted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', asserted_at) || '000Z'
        ELSE asserted_at END,
    valid_until = CASE
        WHEN valid_until IS NULL OR valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN valid_until
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(valid_until, 1, 23) || '000Z'
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(valid_until, 1, 26) || 'Z'
        WHEN julianday(valid_until) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', valid_until) || '000Z'
        ELSE valid_until END;

UPDATE federation_families SET
    founded_at = CASE
        WHEN founded_at IS NULL OR founded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN founded_at
        WHEN founded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(founded_at, 1, 23) || '000Z'
        WHEN founded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(founded_at, 1, 26) || 'Z'
        WHEN julianday(founded_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', founded_at) || '000Z'
        ELSE founded_at END;

UPDATE federation_communities SET
    founded_at = CASE
        WHEN founded_at IS NULL OR founded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN founded_at
        WHEN founded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(founded_at, 1, 23) || '000Z'
        WHEN founded_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(founded_at, 1, 26) || 'Z'
        WHEN julianday(founded_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', founded_at) || '000Z'
        ELSE founded_at END;

UPDATE federation_identity_occurrence_revocations SET
    revoked_at = CASE
        WHEN revoked_at IS NULL OR revoked_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN revoked_at
        WHEN revoked_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(revoked_at, 1, 23) || '000Z'
        WHEN revoked_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(revoked_at, 1, 26) || 'Z'
        WHEN julianday(revoked_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', revoked_at) || '000Z'
        ELSE revoked_at END,
    effective_at = CASE
        WHEN effective_at IS NULL OR effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN effective_at
        WHEN effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(effective_at, 1, 23) || '000Z'
        WHEN effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(effective_at, 1, 26) || 'Z'
        WHEN julianday(effective_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', effective_at) || '000Z'
        ELSE effective_at END;

UPDATE federation_family_membership_revocations SET
    removed_at = CASE
        WHEN removed_at IS NULL OR removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN removed_at
        WHEN removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(removed_at, 1, 23) || '000Z'
        WHEN removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(removed_at, 1, 26) || 'Z'
        WHEN julianday(removed_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', removed_at) || '000Z'
        ELSE removed_at END,
    effective_at = CASE
        WHEN effective_at IS NULL OR effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN effective_at
        WHEN effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(effective_at, 1, 23) || '000Z'
        WHEN effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(effective_at, 1, 26) || 'Z'
        WHEN julianday(effective_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', effective_at) || '000Z'
        ELSE effective_at END;

UPDATE federation_community_membership_revocations SET
    removed_at = CASE
        WHEN removed_at IS NULL OR removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN removed_at
        WHEN removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(removed_at, 1, 23) || '000Z'
        WHEN removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(removed_at, 1, 26) || 'Z'
        WHEN julianday(removed_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', removed_at) || '000Z'
        ELSE removed_at END,
    effective_at = CASE
        WHEN effective_at IS NULL OR effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN effective_at
        WHEN effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(effective_at, 1, 23) || '000Z'
        WHEN effective_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(effective_at, 1, 26) || 'Z'
        WHEN julianday(effective_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', effective_at) || '000Z'
        ELSE effective_at END;

UPDATE federation_location_proofs SET
    asserted_at = CASE
        WHEN asserted_at IS NULL OR asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN asserted_at
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(asserted_at, 1, 23) || '000Z'
        WHEN asserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(asserted_at, 1, 26) || 'Z'
        WHEN julianday(asserted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', asserted_at) || '000Z'
        ELSE asserted_at END,
    valid_until = CASE
        WHEN valid_until IS NULL OR valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN valid_until
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(valid_until, 1, 23) || '000Z'
        WHEN valid_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(valid_until, 1, 26) || 'Z'
        WHEN julianday(valid_until) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', valid_until) || '000Z'
        ELSE valid_until END,
    withdrawn_at = CASE
        WHEN withdrawn_at IS NULL OR withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN withdrawn_at
        WHEN withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(withdrawn_at, 1, 23) || '000Z'
        WHEN withdrawn_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(withdrawn_at, 1, 26) || 'Z'
        WHEN julianday(withdrawn_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', withdrawn_at) || '000Z'
        ELSE withdrawn_at END;

UPDATE federation_peer_metadata SET
    removed_at = CASE
        WHEN removed_at IS NULL OR removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN removed_at
        WHEN removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(removed_at, 1, 23) || '000Z'
        WHEN removed_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(removed_at, 1, 26) || 'Z'
        WHEN julianday(removed_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', removed_at) || '000Z'
        ELSE removed_at END,
    inserted_at = CASE
        WHEN inserted_at IS NULL OR inserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN inserted_at
        WHEN inserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(inserted_at, 1, 23) || '000Z'
        WHEN inserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(inserted_at, 1, 26) || 'Z'
        WHEN julianday(inserted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', inserted_at) || '000Z'
        ELSE inserted_at END,
    updated_at = CASE
        WHEN updated_at IS NULL OR updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN updated_at
        WHEN updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(updated_at, 1, 23) || '000Z'
        WHEN updated_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(updated_at, 1, 26) || 'Z'
        WHEN julianday(updated_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', updated_at) || '000Z'
        ELSE updated_at END;

UPDATE goals SET
    declared_at = CASE
        WHEN declared_at IS NULL OR declared_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN declared_at
        WHEN declared_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(declared_at, 1, 23) || '000Z'
        WHEN declared_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(declared_at, 1, 26) || 'Z'
        WHEN julianday(declared_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', declared_at) || '000Z'
        ELSE declared_at END,
    retired_at = CASE
        WHEN retired_at IS NULL OR retired_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN retired_at
        WHEN retired_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(retired_at, 1, 23) || '000Z'
        WHEN retired_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(retired_at, 1, 26) || 'Z'
        WHEN julianday(retired_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', retired_at) || '000Z'
        ELSE retired_at END,
    inserted_at = CASE
        WHEN inserted_at IS NULL OR inserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN inserted_at
        WHEN inserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(inserted_at, 1, 23) || '000Z'
        WHEN inserted_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(inserted_at, 1, 26) || 'Z'
        WHEN julianday(inserted_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', inserted_at) || '000Z'
        ELSE inserted_at END;

UPDATE blackhole_rules SET
    until = CASE
        WHEN until IS NULL OR until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN until
        WHEN until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(until, 1, 23) || '000Z'
        WHEN until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(until, 1, 26) || 'Z'
        WHEN julianday(until) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', until) || '000Z'
        ELSE until END,
    added_at = CASE
        WHEN added_at IS NULL OR added_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN added_at
        WHEN added_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(added_at, 1, 23) || '000Z'
        WHEN added_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(added_at, 1, 26) || 'Z'
        WHEN julianday(added_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', added_at) || '000Z'
        ELSE added_at END;

UPDATE wendril_outbound_queue SET
    enqueued_at = CASE
        WHEN enqueued_at IS NULL OR enqueued_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN enqueued_at
        WHEN enqueued_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(enqueued_at, 1, 23) || '000Z'
        WHEN enqueued_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(enqueued_at, 1, 26) || 'Z'
        WHEN julianday(enqueued_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', enqueued_at) || '000Z'
        ELSE enqueued_at END,
    next_attempt_after = CASE
        WHEN next_attempt_after IS NULL OR next_attempt_after GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN next_attempt_after
        WHEN next_attempt_after GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(next_attempt_after, 1, 23) || '000Z'
        WHEN next_attempt_after GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(next_attempt_after, 1, 26) || 'Z'
        WHEN julianday(next_attempt_after) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', next_attempt_after) || '000Z'
        ELSE next_attempt_after END,
    last_attempt_at = CASE
        WHEN last_attempt_at IS NULL OR last_attempt_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN last_attempt_at
        WHEN last_attempt_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(last_attempt_at, 1, 23) || '000Z'
        WHEN last_attempt_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(last_attempt_at, 1, 26) || 'Z'
        WHEN julianday(last_attempt_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', last_attempt_at) || '000Z'
        ELSE last_attempt_at END,
    transport_delivered_at = CASE
        WHEN transport_delivered_at IS NULL OR transport_delivered_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN transport_delivered_at
        WHEN transport_delivered_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(transport_delivered_at, 1, 23) || '000Z'
        WHEN transport_delivered_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(transport_delivered_at, 1, 26) || 'Z'
        WHEN julianday(transport_delivered_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', transport_delivered_at) || '000Z'
        ELSE transport_delivered_at END,
    delivered_at = CASE
        WHEN delivered_at IS NULL OR delivered_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN delivered_at
        WHEN delivered_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(delivered_at, 1, 23) || '000Z'
        WHEN delivered_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(delivered_at, 1, 26) || 'Z'
        WHEN julianday(delivered_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', delivered_at) || '000Z'
        ELSE delivered_at END,
    abandoned_at = CASE
        WHEN abandoned_at IS NULL OR abandoned_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN abandoned_at
        WHEN abandoned_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(abandoned_at, 1, 23) || '000Z'
        WHEN abandoned_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(abandoned_at, 1, 26) || 'Z'
        WHEN julianday(abandoned_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', abandoned_at) || '000Z'
        ELSE abandoned_at END,
    ack_received_at = CASE
        WHEN ack_received_at IS NULL OR ack_received_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN ack_received_at
        WHEN ack_received_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(ack_received_at, 1, 23) || '000Z'
        WHEN ack_received_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(ack_received_at, 1, 26) || 'Z'
        WHEN julianday(ack_received_at) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', ack_received_at) || '000Z'
        ELSE ack_received_at END,
    claimed_until = CASE
        WHEN claimed_until IS NULL OR claimed_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]Z' THEN claimed_until
        WHEN claimed_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9]Z' THEN substr(claimed_until, 1, 23) || '000Z'
        WHEN claimed_until GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-9][0-9]:[0-9][0-9]:[0-9][0-9].[0-9][0-9][0-9][0-9][0-9][0-9]*Z' THEN substr(claimed_until, 1, 26) || 'Z'
        WHEN julianday(claimed_until) IS NOT NULL THEN strftime('%Y-%m-%dT%H:%M:%f', claimed_until) || '000Z'
        ELSE claimed_until END;

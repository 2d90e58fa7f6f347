-- Cheaper event inserts, same rules.
--
-- The cohort scope triggers tested the scope with NOT IN over a list, which
-- SQLite evaluates by building a temporary index for every row a trigger
-- fires on; the same test as a chain of comparisons costs nothing of the
-- kind. A scope can only leave the set through an update that sets it, so
-- the update check fires on such updates only (not on feature or
-- classification writes). The refusal text is unchanged.
DROP TRIGGER IF EXISTS trace_events_cohort_scope_insert_check;
DROP TRIGGER IF EXISTS trace_events_cohort_scope_update_check;

CREATE TRIGGER trace_events_cohort_scope_insert_check
BEFORE INSERT ON trace_events
FOR EACH ROW
WHEN NEW.cohort_scope <> 'self' AND NEW.cohort_scope <> 'family' AND NEW.cohort_scope <> 'community'
    AND NEW.cohort_scope <> 'affiliations' AND NEW.cohort_scope <> 'species' AND NEW.cohort_scope <> 'biosphere'
    AND NEW.cohort_scope <> 'federation'
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

CREATE TRIGGER trace_events_cohort_scope_update_check
BEFORE UPDATE OF cohort_scope ON trace_events
FOR EACH ROW
WHEN NEW.cohort_scope <> 'self' AND NEW.cohort_scope <> 'family' AND NEW.cohort_scope <> 'community'
    AND NEW.cohort_scope <> 'affiliations' AND NEW.cohort_scope <> 'species' AND NEW.cohort_scope <> 'biosphere'
    AND NEW.cohort_scope <> 'federation'
BEGIN
    SELECT RAISE(ABORT, 'trace_events.cohort_scope must be one of self/family/community/affiliations/species/biosphere/federation');
END;

-- (deployment_domain, ts DESC) over the rows that have a domain answers
-- nothing that trace_events_domain_ts (deployment_domain, ts), read in either
-- direction, does not; every event insert paid for both.
DROP INDEX IF EXISTS trace_events_deployment_domain;

-- Cheaper event inserts: (deployment_domain, ts DESC) over the rows that have
-- a domain answers nothing that trace_events_domain_ts (deployment_domain,
-- ts), read in either direction, does not; every event insert paid for both.
DROP INDEX IF EXISTS vistrel.trace_events_deployment_domain;

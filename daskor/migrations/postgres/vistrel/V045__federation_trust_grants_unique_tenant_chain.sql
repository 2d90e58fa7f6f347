-- An audit-chain event of a tenant produces at most one trust grant.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON vistrel.federation_trust_grants (tenant_id, chain_event_id);

COMMENT ON INDEX vistrel.federation_trust_grants_tenant_chain IS 'At most one trust grant per audit-chain event of a tenant; tenants may share event numbers.';

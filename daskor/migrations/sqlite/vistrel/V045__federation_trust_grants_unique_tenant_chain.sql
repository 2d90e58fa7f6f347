-- An audit-chain event of a tenant produces at most one trust grant.
CREATE UNIQUE INDEX IF NOT EXISTS federation_trust_grants_tenant_chain
    ON federation_trust_grants (tenant_id, chain_event_id);

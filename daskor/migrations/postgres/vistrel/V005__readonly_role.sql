-- vistrel_reader: read access to schema vistrel for analytical consumers.
-- Operators create a login user of their own and grant it this role; nothing
-- in the engine connects with it.
--
-- Roles are shared by every database of the cluster, so the role may exist
-- already (another database ran this migration, or an operator created it
-- beforehand); an existing role is left as it is. Creating it needs the
-- CREATEROLE privilege, which the owner of a database does not have by
-- default: say so plainly instead of failing on the CREATE ROLE itself.
DO $$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = 'vistrel_reader') THEN
        IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_roles
                        WHERE rolname = current_user AND (rolcreaterole OR rolsuper)) THEN
            RAISE EXCEPTION 'creating role vistrel_reader needs the CREATEROLE privilege; create the role beforehand or migrate as a role that has it'
                USING ERRCODE = 'insufficient_privilege';
        END IF;
        BEGIN
            CREATE ROLE vistrel_reader NOLOGIN;
        EXCEPTION
            -- Another database of the cluster created it at the same moment.
            WHEN duplicate_object OR unique_violation THEN
                NULL;
        END;
    END IF;
END
$$;

GRANT USAGE ON SCHEMA vistrel TO vistrel_reader;
GRANT SELECT ON ALL TABLES IN SCHEMA vistrel TO vistrel_reader;
-- Tables that later migrations create in vistrel (as the migrating role).
ALTER DEFAULT PRIVILEGES IN SCHEMA vistrel GRANT SELECT ON TABLES TO vistrel_reader;

-- Every engine that shares this database keeps the signing keys its look-ups
-- read until a key's row or its revocations change; this tells each of them
-- of a change another engine made: a notification on the channel
-- vistrel_key_rows, its payload the key's id (empty for a TRUNCATE, which
-- changes every key), sent as the writing transaction commits (none for one
-- that rolls back). Each engine listens on a connection of its own and keeps
-- no row while that connection is down.
CREATE OR REPLACE FUNCTION vistrel.notify_key_rows() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP = 'TRUNCATE' THEN
        PERFORM pg_notify('vistrel_key_rows', '');
    ELSIF TG_TABLE_NAME = 'federation_keys' THEN
        IF TG_OP <> 'INSERT' THEN PERFORM pg_notify('vistrel_key_rows', OLD.key_id); END IF;
        IF TG_OP <> 'DELETE' THEN PERFORM pg_notify('vistrel_key_rows', NEW.key_id); END IF;
    ELSE
        IF TG_OP <> 'INSERT' THEN PERFORM pg_notify('vistrel_key_rows', OLD.revoked_key_id); END IF;
        IF TG_OP <> 'DELETE' THEN PERFORM pg_notify('vistrel_key_rows', NEW.revoked_key_id); END IF;
    END IF;
    RETURN NULL;
END
$$;

CREATE TRIGGER federation_keys_notify_key_rows
    AFTER INSERT OR UPDATE OR DELETE ON vistrel.federation_keys
    FOR EACH ROW EXECUTE FUNCTION vistrel.notify_key_rows();
CREATE TRIGGER federation_keys_notify_key_rows_truncate
    AFTER TRUNCATE ON vistrel.federation_keys
    FOR EACH STATEMENT EXECUTE FUNCTION vistrel.notify_key_rows();
CREATE TRIGGER federation_revocations_notify_key_rows
    AFTER INSERT OR UPDATE OR DELETE ON vistrel.federation_revocations
    FOR EACH ROW EXECUTE FUNCTION vistrel.notify_key_rows();
CREATE TRIGGER federation_revocations_notify_key_rows_truncate
    AFTER TRUNCATE ON vistrel.federation_revocations
    FOR EACH STATEMENT EXECUTE FUNCTION vistrel.notify_key_rows();

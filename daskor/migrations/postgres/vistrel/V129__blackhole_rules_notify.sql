-- Every engine that shares this database keeps the deny-list's rules its
-- transport looks at on each send and each identified link until a rule
-- changes; this tells each of them of a rule another engine added, removed or
-- revised: a notification on the channel the key rows' changes go on
-- (vistrel_key_rows, V127), its payload empty, sent as the writing transaction
-- commits. A hit counted (the hits column alone) changes no rule's verdict,
-- so it notifies nobody: a peer refused again and again does not make every
-- engine read its rules again.
CREATE OR REPLACE FUNCTION vistrel.notify_blackhole_rules() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('vistrel_key_rows', '');
    RETURN NULL;
END
$$;

CREATE TRIGGER blackhole_rules_notify
    AFTER INSERT OR DELETE OR UPDATE OF identity_hash, until, reason, added_at ON vistrel.blackhole_rules
    FOR EACH ROW EXECUTE FUNCTION vistrel.notify_blackhole_rules();
CREATE TRIGGER blackhole_rules_notify_truncate
    AFTER TRUNCATE ON vistrel.blackhole_rules
    FOR EACH STATEMENT EXECUTE FUNCTION vistrel.notify_blackhole_rules();

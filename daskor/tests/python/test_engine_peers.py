"""Peer records, the identity deny-list, trust grants and goals through the
Engine methods, on SQLite and PostgreSQL: what each method stores and returns,
what it refuses (with the texts a host sees), and what a refusal leaves behind.
"""

import base64
import datetime
import hashlib
import inspect
import json
import re
import time

import pytest

import daskor
import engine_support

# Ed25519 public keys of RFC 8032's test vectors 1 to 3.
PUB = [base64.b64encode(bytes.fromhex(h)).decode() for h in (
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
    "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
    "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025")]
TRUST_WIRE_ERROR = "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got {})"


class Store:
    """The engine's database seen from outside: statements run beside the engine."""

    def __init__(self, kind, dsn, path=None):
        self.kind, self.dsn, self.path = kind, dsn, path

    def _sql(self, statement):
        return statement if self.kind == "postgres" else statement.replace("vistrel.", "")

    def rows(self, statement):
        """Every row of `statement`, each a tuple of texts (None for NULL)."""
        if self.kind == "sqlite":
            db = engine_support.sqlite_session(self.path)
            return [tuple(None if v is None else str(v) for v in row) for row in db.execute(self._sql(statement))]
        return engine_support.pg_rows(self.dsn, statement)

    def scalar(self, statement):
        rows = self.rows(statement)
        return rows[0][0] if rows else None

    def execute(self, statement):
        if self.kind == "sqlite":
            engine_support.sqlite_session(self.path).executescript(self._sql(statement))
        else:
            engine_support.psql(self.dsn, statement + ";")

    def count(self, table):
        return int(self.scalar(f"SELECT count(*) FROM vistrel.{table}"))

    def bytes_literal(self, data):
        return f"X'{data.hex()}'" if self.kind == "sqlite" else f"'\\x{data.hex()}'::bytea"

    def attestation(self, attesting, attested, scrub):
        self.execute(
            "INSERT INTO vistrel.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
            "attestation_type, asserted_at, attestation_envelope, original_content_hash, scrub_signature_classical, "
            f"scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES ('00000000-0000-4000-8000-000000000001', "
            f"'{attesting}', '{attested}', 'vouch', '2025-01-01T00:00:00Z', '{{}}', {self.bytes_literal(bytes(32))}, "
            f"'sig', '{scrub}', '2025-01-01T00:00:00Z', 'h')")


@pytest.fixture
def store(dialect_store):
    return Store(*dialect_store)


@pytest.fixture
def engine(store):
    return daskor.Engine(store.dsn, "k")


def payload(key_id="peer", pub=PUB[0], identity_type="agent", **extra):
    return json.dumps({"key_id": key_id, "pubkey_ed25519_base64": pub, "identity_type": identity_type, **extra})


def instant(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def canonical_hash(row):
    body = {k: v for k, v in row.items() if k != "daskor_row_hash"}
    return hashlib.sha256(json.dumps(body, sort_keys=True, separators=(",", ":")).encode()).hexdigest()


def names_code(text):
    return re.fullmatch(r"[a-z0-9]+(_[a-z0-9]+)+", text) is not None


def raises(exception, message, call, *args):
    """Expects `exception`: `message` itself, or, for a code, the code with its reason."""
    with pytest.raises(exception) as caught:
        call(*args)
    if names_code(message):
        assert engine_support.code_of(caught.value) == message, caught.value
    else:
        assert str(caught.value) == message, caught.value


def refused(message, call, *args):
    """Expects ValueError: `message` itself, or, when it ends in ": ", the head of a longer text."""
    with pytest.raises(ValueError) as caught:
        call(*args)
    text = str(caught.value)
    if names_code(message):
        assert engine_support.code_of(caught.value) == message, text
    elif message.endswith(": "):
        assert text.startswith(message) and len(text) > len(message), text
    else:
        assert text == message, text


def peer(engine, key_id="peer"):
    text = engine.peer_metadata_for_json(key_id)
    return None if text is None else json.loads(text)


def tables(store):
    return (store.rows("SELECT key_id, pubkey_ed25519_base64, identity_type, daskor_row_hash FROM "
                       "vistrel.federation_keys ORDER BY key_id"),
            store.rows("SELECT key_id, alias, trust, notes, transport_identity, removed_at, daskor_row_hash FROM "
                       "vistrel.federation_peer_metadata ORDER BY key_id"))


# ---------------------------------------------------------------------------
# Peers.

def test_the_twenty_methods_take_their_arguments_by_name():
    expected = {
        "add_peer_record_json": "(payload_json)", "remove_peer_record": "(key_id, hard)",
        "update_peer_alias": "(key_id, alias_json)", "update_peer_notes": "(key_id, notes_json)",
        "update_peer_trust": "(key_id, trust_wire)", "update_peer_policy": "(key_id, policy_json)",
        "peer_metadata_for_json": "(key_id)", "blackhole_upsert": "(identity_hash, until_iso, reason)",
        "blackhole_remove": "(identity_hash)", "blackhole_record_hit": "(identity_hash)",
        "blackhole_list_json": "()", "blackhole_prune_expired_iso": "(now_iso)",
        "federation_grant_trust": "(trust_grant_json)", "federation_lookup_trust": "(key)",
        "federation_revoke_trust": "(key, revoked_by)", "federation_list_trusted_keys": "(trust_filter_json)",
        "halvick_put_goal_json": "(goal_json)", "halvick_get_goal_json": "(goal_id)",
        "halvick_list_goals_json": "(goals_filter_json)", "halvick_retire_goal_json": "(goal_id, retired_at_rfc3339)",
    }
    for name, signature in expected.items():
        shown = str(inspect.signature(getattr(daskor.Engine, name)))
        assert shown == "(self, /" + (", " + signature[1:] if signature != "()" else ")"), name


def test_a_new_peer_reads_back_with_its_key_row(engine, store):
    engine.add_peer_record_json(payload(transport_identity="mesh:ab12"))
    row = peer(engine)
    assert list(row) == ["key_id", "trust", "transport_identity", "inserted_at", "updated_at", "daskor_row_hash"]
    assert (row["key_id"], row["trust"], row["transport_identity"]) == ("peer", "untrusted", "mesh:ab12")
    assert row["inserted_at"] == row["updated_at"]
    assert abs(instant(row["inserted_at"]) - datetime.datetime.now(datetime.timezone.utc)).total_seconds() < 60
    assert row["daskor_row_hash"] == canonical_hash(row)
    key = store.rows("SELECT algorithm, identity_type, identity_ref, scrub_key_id, scrub_signature_classical, "
                     "pubkey_ml_dsa_65_base64, scrub_signature_pqc, pqc_completed_at, registration_envelope "
                     "FROM vistrel.federation_keys WHERE key_id = 'peer'")[0]
    assert key[:8] == ("hybrid", "agent", "peer", "peer", "", None, None, None)
    assert json.loads(key[8]) == {"peer_added_by_operator": True}
    # Left out, null and an unknown member: no transport identity either way.
    engine.add_peer_record_json(payload("p2", PUB[1], transport_identity=None, extra="ignored"))
    assert "transport_identity" not in peer(engine, "p2")


def test_adding_a_live_peer_again_changes_nothing(engine, store):
    engine.add_peer_record_json(payload(transport_identity="t"))
    engine.update_peer_alias("peer", '"Alice"')
    before = tables(store)
    engine.add_peer_record_json(payload(transport_identity="t", identity_type="other type"))
    assert tables(store) == before


def test_a_key_known_with_the_same_public_key_is_adopted_as_it_is(engine, store):
    engine.add_peer_record_json(payload(transport_identity="t"))
    engine.remove_peer_record("peer", False)
    key_before = tables(store)[0]
    engine.add_peer_record_json(payload(identity_type="another"))
    assert tables(store)[0] == key_before


@pytest.mark.parametrize("given, message", [
    ("not json", "add_peer_record_json decode: "),
    ('{"key_id": "k", "pubkey_ed25519_base64": "x"}', "add_peer_record_json decode: "),
    ('{"key_id": 5, "pubkey_ed25519_base64": "x", "identity_type": "t"}', "add_peer_record_json decode: "),
    (payload("", "", ""), "federation_invalid_argument"),
    (payload(identity_type=""), "federation_invalid_argument"),
    (payload(pub=PUB[1], transport_identity="t"), "federation_conflict"),
    (payload(transport_identity="other"), "federation_conflict"),
    (payload(), "federation_conflict"),
    (payload(transport_identity=""), "federation_conflict"),
])
def test_refused_adds_leave_both_tables_as_they_were(engine, store, given, message):
    engine.add_peer_record_json(payload(transport_identity="t"))
    before = tables(store)
    refused(message, engine.add_peer_record_json, given)
    assert tables(store) == before


@pytest.mark.parametrize("call, message", [
    (lambda e: e.add_peer_record_json(payload("k" * 10000)),
     "key_id is 10000 bytes, above the 1024 bytes an identifier may hold"),
    (lambda e: e.add_peer_record_json(payload("p\u0000")), "key_id holds a NUL byte"),
    (lambda e: e.add_peer_record_json(payload("other", transport_identity="t" * 100000)),
     "transport_identity is 100000 bytes, above the 65536 bytes free text may hold"),
    (lambda e: e.update_peer_policy("peer", '{"a":"\\u0000"}'), "policy_blob holds a NUL byte"),
    (lambda e: e.update_peer_notes("peer", json.dumps("d" * 100000)),
     "notes is 100000 bytes, above the 65536 bytes free text may hold"),
    (lambda e: e.update_peer_alias("peer", json.dumps("a\u0000b")), "alias holds a NUL byte"),
    (lambda e: e.federation_grant_trust(grant(trusted_by="t" * 10000)),
     "trusted_by is 10000 bytes, above the 1024 bytes an identifier may hold"),
])
def test_record_texts_follow_the_arguments_rule_on_both_backends(engine, store, call, message):
    # What SQLite would keep and PostgreSQL refuse (or a lookup could not
    # find) is refused before the store, with the text a plain argument gets.
    engine.add_peer_record_json(payload())
    before = tables(store)
    raises(ValueError, message, call, engine)
    assert tables(store) == before


def test_the_empty_transport_identity_is_one(engine):
    engine.add_peer_record_json(payload(transport_identity=""))
    assert peer(engine)["transport_identity"] == ""
    raises(ValueError, "federation_conflict", engine.add_peer_record_json, payload())


@pytest.mark.parametrize("method, given, expected", [
    ("update_peer_alias", "null", None),
    ("update_peer_alias", '""', ""),
    ("update_peer_alias", '"Bob \\u00e9"', "Bob \u00e9"),
    ("update_peer_notes", "null", None),
    ("update_peer_notes", '""', ""),
    ("update_peer_notes", ' "met twice" ', "met twice"),
])
def test_alias_and_notes_are_a_string_or_cleared(engine, method, given, expected):
    engine.add_peer_record_json(payload())
    member = method.removeprefix("update_peer_")
    engine.update_peer_alias("peer", '"old"')
    engine.update_peer_notes("peer", '"old"')
    getattr(engine, method)("peer", given)
    row = peer(engine)
    assert row.get(member, "absent") == ("absent" if expected is None else expected)
    assert row["daskor_row_hash"] == canonical_hash(row)


@pytest.mark.parametrize("method, given", [
    ("update_peer_alias", "5"), ("update_peer_alias", "Alice"), ("update_peer_alias", '["a"]'),
    ("update_peer_notes", "true"), ("update_peer_notes", ""), ("update_peer_policy", ""),
    ("update_peer_policy", "{"),
])
def test_undecodable_values_are_refused_and_change_nothing(engine, store, method, given):
    engine.add_peer_record_json(payload())
    before = tables(store)
    argument = {"update_peer_alias": "alias_json", "update_peer_notes": "notes_json"}.get(method, "policy_json")
    with pytest.raises(ValueError) as caught:
        getattr(engine, method)("peer", given)
    assert str(caught.value).startswith(f"{argument} decode: "), caught.value
    assert tables(store) == before


@pytest.mark.parametrize("given, stored", [
    ("null", None), ('{"b": 1, "a": [true, null]}', {"a": [True, None], "b": 1}), ("[1, 2]", [1, 2]),
    ("true", True), ('"text"', "text"),
])
def test_a_policy_is_any_json_value(engine, given, stored):
    engine.add_peer_record_json(payload())
    assert "policy_blob" not in peer(engine)
    engine.update_peer_policy("peer", given)
    text = engine.peer_metadata_for_json("peer")
    assert json.loads(text)["policy_blob"] == stored
    if isinstance(stored, dict):
        assert '"policy_blob":{"a":[true,null],"b":1}' in text


@pytest.mark.parametrize("wire", ["Trusted", " trusted", "", "trusted\n", 'tr"u\\st'])
def test_trust_words_outside_the_four_are_refused(engine, store, wire):
    engine.add_peer_record_json(payload())
    before = tables(store)
    quoted = json.dumps(wire)
    raises(ValueError, TRUST_WIRE_ERROR.format(quoted), engine.update_peer_trust, "peer", wire)
    assert tables(store) == before


def test_every_update_moves_updated_at_and_rewrites_the_hash(engine):
    engine.add_peer_record_json(payload())
    for word in ("trusted", "restricted", "blocked", "blocked", "untrusted"):
        before = peer(engine)
        time.sleep(0.002)
        engine.update_peer_trust("peer", word)
        after = peer(engine)
        assert after["trust"] == word
        assert after["updated_at"] > before["updated_at"]
        assert after["daskor_row_hash"] == canonical_hash(after)
        assert after["inserted_at"] == before["inserted_at"]


@pytest.mark.parametrize("setup", ["unknown", "key row only", "soft-removed"])
def test_updates_and_removals_of_no_live_peer_are_not_found(engine, store, setup):
    if setup != "unknown":
        engine.add_peer_record_json(payload())
        if setup == "key row only":
            store.execute("DELETE FROM vistrel.federation_peer_metadata")
        else:
            engine.remove_peer_record("peer", False)
    before = tables(store)
    for call in (lambda: engine.update_peer_alias("peer", '"a"'), lambda: engine.update_peer_notes("peer", "null"),
                 lambda: engine.update_peer_trust("peer", "trusted"), lambda: engine.update_peer_policy("peer", "{}"),
                 lambda: engine.remove_peer_record("peer", False), lambda: engine.remove_peer_record("peer", True)):
        raises(ValueError, "federation_peer_not_found", call)
    assert engine.peer_metadata_for_json("peer") is None
    assert tables(store) == before


def test_soft_removal_keeps_both_rows_and_a_new_add_starts_afresh(engine, store):
    engine.add_peer_record_json(payload(transport_identity="old"))
    engine.update_peer_alias("peer", '"A"')
    engine.update_peer_notes("peer", '"N"')
    engine.update_peer_policy("peer", '{"cohort_scope": "family"}')
    engine.update_peer_trust("peer", "trusted")
    key_before = tables(store)[0]
    engine.remove_peer_record("peer", False)
    assert engine.peer_metadata_for_json("peer") is None
    assert tables(store)[0] == key_before
    removed, updated = store.rows("SELECT removed_at, updated_at FROM vistrel.federation_peer_metadata")[0]
    assert removed is not None and removed == updated

    raises(ValueError, "federation_conflict", engine.add_peer_record_json, payload(pub=PUB[1]))
    time.sleep(0.002)
    engine.add_peer_record_json(payload(transport_identity="new"))
    row = peer(engine)
    assert list(row) == ["key_id", "trust", "transport_identity", "inserted_at", "updated_at", "daskor_row_hash"]
    assert (row["trust"], row["transport_identity"]) == ("untrusted", "new")
    assert row["inserted_at"] == row["updated_at"]
    assert row["daskor_row_hash"] == canonical_hash(row)


@pytest.mark.parametrize("attesting, attested, scrub", [
    ("peer", "other", "other"), ("other", "peer", "other"), ("other", "other", "peer")])
def test_hard_removal_is_refused_while_an_attestation_names_the_key(engine, store, attesting, attested, scrub):
    engine.add_peer_record_json(payload())
    engine.add_peer_record_json(payload("other", PUB[1]))
    store.attestation(attesting, attested, scrub)
    before = tables(store)
    raises(ValueError, "federation_hard_remove_with_active_attestations", engine.remove_peer_record, "peer", True)
    assert tables(store) == before


def test_hard_removal_deletes_both_rows_and_a_new_add_creates_both(engine, store):
    engine.add_peer_record_json(payload(transport_identity="t"))
    engine.federation_grant_trust(json.dumps({"key": "peer", "trust_type": "partnered",
                                              "trust_relationship": "direct", "trusted_by": "ops"}))
    engine.remove_peer_record("peer", True)
    assert tables(store) == ([], [])
    assert engine.federation_lookup_trust("peer") is None
    engine.add_peer_record_json(payload(pub=PUB[2]))
    assert tables(store)[0][0][1] == PUB[2]
    assert peer(engine)["trust"] == "untrusted"


def test_hard_removal_of_a_key_a_goal_still_names_fails_in_the_backend(engine, store):
    engine.add_peer_record_json(payload())
    engine.halvick_put_goal_json(goal())
    before = tables(store)
    raises(RuntimeError, "federation_backend", engine.remove_peer_record, "peer", True)
    assert tables(store) == before


def test_stored_content_outside_the_rules_fails_reads_in_the_backend(engine, store):
    engine.add_peer_record_json(payload())
    if store.kind == "sqlite":
        store.execute("PRAGMA ignore_check_constraints = ON; UPDATE federation_peer_metadata SET trust = 'x'")
    else:
        store.execute("ALTER TABLE vistrel.federation_peer_metadata DROP CONSTRAINT "
                      "federation_peer_metadata_trust_check; UPDATE vistrel.federation_peer_metadata SET trust = 'x'")
    raises(RuntimeError, "federation_backend", engine.peer_metadata_for_json, "peer")
    raises(RuntimeError, "federation_backend", engine.update_peer_alias, "peer", '"a"')


def test_a_row_written_with_the_column_defaults_reads_back(engine, store):
    engine.add_peer_record_json(payload())
    store.execute("DELETE FROM vistrel.federation_peer_metadata")
    store.execute("INSERT INTO vistrel.federation_peer_metadata (key_id, daskor_row_hash) VALUES ('peer', 'h')")
    row = peer(engine)
    assert (row["trust"], row["daskor_row_hash"]) == ("untrusted", "h")
    engine.update_peer_alias("peer", '"A"')
    assert peer(engine)["daskor_row_hash"] == canonical_hash(peer(engine))


def test_arguments_of_the_wrong_type_and_a_closed_engine(engine):
    with pytest.raises(TypeError, match="hard"):
        engine.remove_peer_record("peer", 1)
    with pytest.raises(TypeError, match="identity_hash"):
        engine.blackhole_upsert("0" * 16, None, None)
    with pytest.raises(TypeError, match="identity_hash"):
        engine.blackhole_remove(bytearray(16))
    with pytest.raises(TypeError, match="until_iso"):
        engine.blackhole_upsert(bytes(16), 5, None)
    engine.close()
    with pytest.raises(daskor.EngineClosed):
        engine.update_peer_trust("peer", "Trusted")
    with pytest.raises(daskor.EngineClosed):
        engine.blackhole_list_json()


# ---------------------------------------------------------------------------
# The deny-list.

def rules(engine):
    return json.loads(engine.blackhole_list_json())


ID = bytes(range(16))


@pytest.mark.parametrize("size", [0, 15, 17])
def test_identities_of_another_length_are_refused(engine, store, size):
    engine.blackhole_upsert(ID, None, "kept")
    before = engine.blackhole_list_json()
    for call in (lambda: engine.blackhole_upsert(bytes(size), None, "r"),
                 lambda: engine.blackhole_remove(bytes(size)), lambda: engine.blackhole_record_hit(bytes(size))):
        raises(ValueError, "federation_invalid_argument", call)
    assert engine.blackhole_list_json() == before


def test_a_rule_is_added_revised_and_counted(engine):
    assert engine.blackhole_list_json() == "[]"
    started = datetime.datetime.now(datetime.timezone.utc)
    engine.blackhole_upsert(ID, "2026-01-01T02:00:00+02:00", "abusive")
    [first] = rules(engine)
    assert list(first) == ["identity_hash", "until", "reason", "added_at", "hits", "daskor_row_hash"]
    assert base64.b64decode(first["identity_hash"]) == ID
    assert (first["until"], first["reason"], first["hits"]) == ("2026-01-01T00:00:00Z", "abusive", 0)
    assert abs(instant(first["added_at"]) - started).total_seconds() < 60
    for _ in range(3):
        assert engine.blackhole_record_hit(ID) is None
    [counted] = rules(engine)
    assert counted["hits"] == 3 and counted["daskor_row_hash"] == first["daskor_row_hash"]

    engine.blackhole_upsert(ID, None, None)
    [revised] = rules(engine)
    assert list(revised) == ["identity_hash", "added_at", "hits", "daskor_row_hash"]
    assert (revised["added_at"], revised["hits"]) == (first["added_at"], 3)
    assert revised["daskor_row_hash"] != first["daskor_row_hash"]
    engine.blackhole_upsert(ID, None, "")
    assert rules(engine)[0]["reason"] == ""


def test_removing_or_counting_an_identity_without_a_rule_changes_nothing(engine):
    engine.blackhole_upsert(ID, None, None)
    before = engine.blackhole_list_json()
    assert engine.blackhole_remove(bytes(16)) is None
    assert engine.blackhole_record_hit(bytes(16)) is None
    assert engine.blackhole_list_json() == before
    engine.blackhole_remove(ID)
    assert engine.blackhole_list_json() == "[]"
    engine.blackhole_upsert(ID, None, None)
    assert rules(engine)[0]["hits"] == 0


def test_a_stored_until_that_is_no_instant_lists_as_the_time_of_the_listing(engine, store):
    if store.kind != "sqlite":
        pytest.skip("PostgreSQL keeps an until as a timestamptz, which is always an instant")
    engine.blackhole_upsert(ID, None, "kept")
    store.execute("INSERT INTO vistrel.blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) "
                  f"VALUES ({store.bytes_literal(b'x' * 16)}, 'next tuesday', 'odd', '2026-01-01T00:00:00Z', 0, 'h')")
    started = datetime.datetime.now(datetime.timezone.utc)
    listed = {base64.b64decode(r["identity_hash"]): r for r in rules(engine)}
    assert set(listed) == {ID, b"x" * 16}
    assert abs((instant(listed[b"x" * 16]["until"]) - started).total_seconds()) < 60
    assert listed[b"x" * 16]["reason"] == "odd"


def test_prune_drops_only_rules_that_ended_before_the_instant(engine):
    assert engine.blackhole_prune_expired_iso("2030-01-01T00:00:00Z") == 0
    engine.blackhole_upsert(b"a" * 16, "2026-03-04T05:06:07.250Z", "timed")
    engine.blackhole_upsert(b"b" * 16, "2026-03-04T05:06:08Z", "later")
    engine.blackhole_upsert(b"c" * 16, None, "permanent")
    # Between two milliseconds: a rule lasts through its own microsecond.
    engine.blackhole_upsert(b"d" * 16, "2026-03-04T05:06:07.250123Z", "fine")
    cases = [("2026-03-04T05:06:07.250Z", 0), ("2026-03-04T06:06:07.250+01:00", 0),
             ("2020-01-01T00:00:00Z", 0), ("2026-03-04T05:06:07.250001Z", 1), ("2026-03-04T05:06:07.250123Z", 0),
             ("2026-03-04T05:06:07.250123999Z", 0), ("2026-03-04T05:06:07.250124Z", 1), ("9999-12-31T23:59:59Z", 1)]
    for now, dropped in cases:
        assert engine.blackhole_prune_expired_iso(now) == dropped, now
    assert [r["reason"] for r in rules(engine)] == ["permanent"]


@pytest.mark.parametrize("method, text, prefix", [
    ("upsert", "", "until_iso parse: "), ("upsert", "2026-01-01", "until_iso parse: "),
    ("upsert", "2026-01-01T00:00:00", "until_iso parse: "), ("prune", "yesterday", "now_iso parse: ")])
def test_instants_that_are_not_rfc3339_are_refused_before_storage(engine, method, text, prefix):
    with pytest.raises(ValueError) as caught:
        if method == "upsert":
            engine.blackhole_upsert(ID, text, None)
        else:
            engine.blackhole_prune_expired_iso(text)
    assert str(caught.value).startswith(prefix) and len(str(caught.value)) > len(prefix)
    assert engine.blackhole_list_json() == "[]"


def test_rules_are_listed_oldest_first(engine):
    for fill in (3, 1, 2):
        engine.blackhole_upsert(bytes([fill]) * 16, None, str(fill))
        time.sleep(0.002)
    engine.blackhole_upsert(bytes([3]) * 16, None, "revised")
    assert [r["reason"] for r in rules(engine)] == ["revised", "1", "2"]


# ---------------------------------------------------------------------------
# Trust grants.

def grant(key="peer", trusted_by="ops", relationship="direct", **extra):
    return json.dumps({"key": key, "trust_type": "temporary", "trust_relationship": relationship,
                       "trusted_by": trusted_by, **extra})


def lookup(engine, key="peer"):
    text = engine.federation_lookup_trust(key)
    return None if text is None else json.loads(text)


def listed(engine, trust_filter="{}"):
    return [row["key"] for row in json.loads(engine.federation_list_trusted_keys(trust_filter))]


@pytest.mark.parametrize("given, message", [
    (grant(key="nobody"), "federation_invalid_argument"),
    (grant(key=""), "federation_invalid_argument"),
    (grant(trusted_by=""), "federation_invalid_argument"),
    (grant(key="nobody", trusted_by="nobody"), "federation_invalid_argument"),
    (grant(trust_domains=[]), "federation_invalid_argument"),
    (grant(relationship="registry"), "federation_invalid_argument"),
    (grant(relationship="registry", trust_domains=[]), "federation_invalid_argument"),
    (grant(relationship="registry", trust_domains=None), "federation_invalid_argument"),
    ('{"key": "peer", "trust_type": "temporary", "trust_relationship": "direct"}', "TrustGrant JSON decode: "),
    (grant().replace('"temporary"', '"Temporary"'), "TrustGrant JSON decode: "),
    (grant()[:-1] + ', "key": "other"}', "TrustGrant JSON decode: "),
    (grant() + " x", "TrustGrant JSON decode: "),
    (grant(expires_at="tomorrow"), "TrustGrant JSON decode: "),
])
def test_refused_grants_write_nothing(engine, store, given, message):
    engine.add_peer_record_json(payload())
    before = store.rows("SELECT * FROM vistrel.federation_keys")
    refused(message, engine.federation_grant_trust, given)
    assert store.rows("SELECT * FROM vistrel.federation_keys") == before
    assert engine.federation_lookup_trust("peer") is None


def test_a_grant_reads_back_and_revocation_ends_it_once(engine):
    engine.add_peer_record_json(payload())
    assert engine.federation_lookup_trust("peer") is None, "a key row without a grant"
    engine.federation_grant_trust(grant(trusted_by="granter-without-a-row"))
    row = lookup(engine)
    assert list(row) == ["key", "trust_type", "trust_relationship", "trusted_by", "trusted_at"]
    assert (row["key"], row["trusted_by"]) == ("peer", "granter-without-a-row")
    assert listed(engine) == ["peer"]

    assert engine.federation_revoke_trust("peer", "ops") is None
    revoked = lookup(engine)
    assert {k: v for k, v in revoked.items() if k != "expires_at"} == row
    assert instant(revoked["expires_at"]) >= instant(row["trusted_at"])
    time.sleep(0.002)
    engine.federation_revoke_trust("peer", "ops")
    assert lookup(engine) == revoked, "a second revocation keeps the first end"
    assert listed(engine) == [] and listed(engine, '{"include_expired": true}') == ["peer"]

    time.sleep(0.002)
    engine.federation_grant_trust(grant(relationship="registry", trust_domains=["eu", "health"]))
    again = lookup(engine)
    assert "expires_at" not in again and again["trust_domains"] == ["eu", "health"]
    assert again["trusted_at"] > row["trusted_at"]
    assert listed(engine) == ["peer"]


@pytest.mark.parametrize("key, revoked_by, message", [
    ("", "ops", "federation_invalid_argument"), ("peer", "", "federation_invalid_argument")])
def test_revocation_needs_a_key_and_a_revoker(engine, key, revoked_by, message):
    raises(ValueError, message, engine.federation_revoke_trust, key, revoked_by)


def test_revoking_what_has_no_grant_changes_nothing(engine, store):
    engine.add_peer_record_json(payload())
    before = store.rows("SELECT * FROM vistrel.federation_keys")
    engine.federation_revoke_trust("peer", "ops")
    engine.federation_revoke_trust("nobody", "ops")
    assert store.rows("SELECT * FROM vistrel.federation_keys") == before


def test_expiry_is_compared_as_an_instant(engine):
    engine.add_peer_record_json(payload("past", PUB[0]))
    engine.add_peer_record_json(payload("future", PUB[1]))
    engine.federation_grant_trust(grant("past", expires_at="2020-01-01T01:00:00+01:00"))
    engine.federation_grant_trust(grant("future", expires_at="2999-01-01T00:00:00-05:00"))
    assert lookup(engine, "past")["expires_at"] == "2020-01-01T00:00:00Z"
    assert lookup(engine, "future")["expires_at"] == "2999-01-01T05:00:00Z"
    assert listed(engine) == ["future"]
    engine.federation_revoke_trust("past", "ops")
    assert lookup(engine, "past")["expires_at"] == "2020-01-01T00:00:00Z", "an ended grant keeps its end"


def test_listing_filters_and_order(engine, store):
    for i, key in enumerate(["k-a", "k-b", "k-c"]):
        engine.add_peer_record_json(payload(key, PUB[i]))
    engine.federation_grant_trust(grant("k-a", relationship="registry", trust_domains=["eu", "health"]))
    time.sleep(0.002)
    engine.federation_grant_trust(grant("k-b", relationship="registry", trust_domains=["EU", " eu"]))
    time.sleep(0.002)
    engine.federation_grant_trust(json.dumps({"key": "k-c", "trust_type": "partnered",
                                              "trust_relationship": "direct", "trusted_by": "ops"}))
    cases = [
        ("{}", ["k-c", "k-b", "k-a"]),
        ('{"trust_type": null, "trust_relationship": null, "domain": null, "unknown": 1}', ["k-c", "k-b", "k-a"]),
        ('{"domain": "eu"}', ["k-a"]),
        ('{"domain": "EU"}', ["k-b"]),
        ('{"trust_type": "partnered"}', ["k-c"]),
        ('{"trust_relationship": "registry"}', ["k-b", "k-a"]),
        ('{"trust_type": "anonymous"}', []),
    ]
    for trust_filter, keys in cases:
        assert listed(engine, trust_filter) == keys, trust_filter
    # Equal grant times: the greater key first.
    store.execute("UPDATE vistrel.federation_keys SET trusted_at = (SELECT trusted_at FROM "
                  "vistrel.federation_keys WHERE key_id = 'k-a') WHERE trusted_by IS NOT NULL")
    assert listed(engine) == ["k-c", "k-b", "k-a"]


@pytest.mark.parametrize("method, given, message", [
    ("federation_list_trusted_keys", '{"trust_type": "registry"}', "unknown trust_type: registry"),
    ("federation_list_trusted_keys", '{"trust_type": "Temporary"}', "unknown trust_type: Temporary"),
    ("federation_list_trusted_keys", '{"trust_relationship": "peer"}', "unknown trust_relationship: peer"),
    ("federation_list_trusted_keys", '{"include_expired": "yes"}', "TrustFilter JSON decode: "),
    ("halvick_list_goals_json", '{"m1_dimension": "Justice"}', "unknown m1_dimension: Justice"),
    ("halvick_list_goals_json", '{"m1_dimension": "wonder "}', "unknown m1_dimension: wonder "),
    ("halvick_list_goals_json", '{"include_retired": 1}', "GoalsFilter JSON decode: "),
    ("halvick_list_goals_json", "", "GoalsFilter JSON decode: "),
])
def test_filters_outside_their_shape_are_refused(engine, method, given, message):
    refused(message, getattr(engine, method), given)


# ---------------------------------------------------------------------------
# Goals.

GOAL_ID = "6f1c2a9e-0b7d-4c55-9a43-2d1e8f0a7b61"


def goal(goal_id=GOAL_ID, declared_by="peer", declared_at="2025-01-01T00:00:00Z", text="Grow the commons",
         scope=None, dimension="justice", **extra):
    return json.dumps({"goal_id": goal_id, "declared_by_key_id": declared_by, "declared_at": declared_at,
                       "goal_text": text, "scope": scope or {"kind": "cohort", "cohort_id": "c-1"},
                       "meta_goal_alignment": {"dimension": dimension, "rationale": "why"}, **extra})


def goals(engine, goals_filter="{}"):
    return [g["goal_id"][:2] for g in json.loads(engine.halvick_list_goals_json(goals_filter))]


def test_a_goal_reads_back_as_it_was_put(engine, store):
    engine.add_peer_record_json(payload())
    given = json.loads(goal(text="  Grow\tthe commons \n", declared_at="2025-01-01T02:00:00.5+02:00"))
    given["meta_goal_alignment"]["deliberation_ref"] = {"artifact_type": "thread", "artifact_id": "t-1"}
    engine.halvick_put_goal_json(json.dumps(given))
    engine.halvick_put_goal_json(json.dumps(given))
    assert store.count("goals") == 1
    given["declared_at"] = "2025-01-01T00:00:00.500Z"
    for form in (GOAL_ID, GOAL_ID.upper(), GOAL_ID.replace("-", ""), "{" + GOAL_ID + "}", "urn:uuid:" + GOAL_ID):
        assert engine.halvick_get_goal_json(form) == json.dumps(given, separators=(",", ":")), form
    assert store.scalar("SELECT goal_text_canonical FROM vistrel.goals") == "Grow the commons"
    assert engine.halvick_get_goal_json("0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f") is None


@pytest.mark.parametrize("given, message", [
    (goal(text="Grow the commons "), "federation_conflict"),
    (goal(declared_at="2025-01-01T00:00:01Z"), "federation_conflict"),
    (goal(goal_id="1b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", declared_by="nobody"), "federation_invalid_argument"),
    (json.dumps({k: v for k, v in json.loads(goal()).items() if k != "meta_goal_alignment"}), "Goal JSON decode: "),
    (goal(dimension="Justice"), "Goal JSON decode: "),
    (goal(goal_id="not-a-uuid"), "Goal JSON decode: "),
    (goal(scope={"kind": "galaxy"}), "Goal JSON decode: "),
])
def test_refused_puts_leave_the_table_as_it_was(engine, store, given, message):
    engine.add_peer_record_json(payload())
    engine.halvick_put_goal_json(goal())
    before = store.rows("SELECT * FROM vistrel.goals")
    refused(message, engine.halvick_put_goal_json, given)
    assert store.rows("SELECT * FROM vistrel.goals") == before


HUGE = "x" * 10_000_000


@pytest.mark.parametrize("call, head", [
    (lambda e: e.federation_grant_trust(grant().replace('"temporary"', json.dumps(HUGE))),
     "TrustGrant JSON decode: unknown variant `xxx"),
    (lambda e: e.federation_grant_trust(grant().replace('"temporary"', '"a\\u0000b"')),
     "TrustGrant JSON decode: unknown variant `a\\0b`"),
    (lambda e: e.halvick_put_goal_json(goal(scope={"kind": HUGE})), "Goal JSON decode: unknown variant `xxx"),
    (lambda e: e.halvick_put_goal_json(goal(scope={"kind": "a\u0000b"})), "Goal JSON decode: unknown variant `a\\0b`"),
    (lambda e: e.halvick_put_goal_json(goal(dimension=HUGE)), "Goal JSON decode: unknown variant `xxx"),
    (lambda e: e.halvick_put_goal_json(goal(dimension="a\u0000b")), "Goal JSON decode: unknown variant `a\\0b`"),
    (lambda e: e.federation_list_trusted_keys(json.dumps({"trust_type": HUGE})), "unknown trust_type: xxx"),
    (lambda e: e.federation_list_trusted_keys(json.dumps({"trust_type": "a\u0000b"})), "unknown trust_type: a\\0b"),
    (lambda e: e.halvick_list_goals_json(json.dumps({"m1_dimension": HUGE})), "unknown m1_dimension: xxx"),
])
def test_a_refused_word_is_shown_cut_with_its_controls_escaped(engine, store, call, head):
    # A closed set's word of 10 MB, or one holding a NUL, is named in a few
    # hundred bytes of printable text, as a value of the wrong type is.
    engine.add_peer_record_json(payload())
    with pytest.raises(ValueError) as caught:
        call(engine)
    text = str(caught.value)
    assert text.startswith(head), text[:400]
    assert len(text) < 700, text[:400]
    assert text.isprintable(), text[:400]
    assert "\u2026 (10000000 bytes)" in text or "\\0" in text, text[:400]


def test_the_same_goal_at_the_same_instant_in_another_offset_is_the_same_goal(engine, store):
    engine.add_peer_record_json(payload())
    engine.halvick_put_goal_json(goal())
    engine.halvick_put_goal_json(goal(declared_at="2024-12-31T19:00:00-05:00"))
    assert store.count("goals") == 1


def test_listing_filters_retirement_and_order(engine):
    engine.add_peer_record_json(payload())
    engine.add_peer_record_json(payload("other", PUB[1]))
    put = engine.halvick_put_goal_json
    put(goal("b0000000-0000-4000-8000-000000000000", declared_at="2025-01-02T00:00:00Z", dimension="wonder",
             scope={"kind": "federation"}))
    put(goal("a1000000-0000-4000-8000-000000000000", declared_at="2025-01-01T00:00:00Z"))
    put(goal("a0000000-0000-4000-8000-000000000000", declared_at="2025-01-01T01:00:00+01:00", declared_by="other",
             scope={"kind": "single_declarer"}))
    put(goal("c0000000-0000-4000-8000-000000000000", declared_at="2024-12-31T23:59:59.999Z",
             scope={"kind": "cohort", "cohort_id": "c-2"}))
    engine.halvick_retire_goal_json("c0000000-0000-4000-8000-000000000000", "2025-06-01T00:00:00Z")
    cases = [
        ("{}", ["a0", "a1", "b0"]),
        ('{"include_retired": true}', ["c0", "a0", "a1", "b0"]),
        ('{"m1_dimension": "wonder"}', ["b0"]),
        ('{"m1_dimension": "justice", "include_retired": true}', ["c0", "a0", "a1"]),
        ('{"declared_by_key_id": "other"}', ["a0"]),
        ('{"scope_kind": "cohort", "include_retired": true}', ["c0", "a1"]),
        ('{"scope_kind": "cohort", "cohort_id": "c-1"}', ["a1"]),
        ('{"scope_kind": "federation", "cohort_id": "c-1"}', []),
        ('{"scope_kind": "galaxy"}', []),
        ('{"declared_by_key_id": "peer", "m1_dimension": "justice", "scope_kind": "cohort", "cohort_id": "c-2"}', []),
        ('{"declared_by_key_id": null, "m1_dimension": null, "other": 1}', ["a0", "a1", "b0"]),
    ]
    for goals_filter, expected in cases:
        assert goals(engine, goals_filter) == expected, goals_filter


def test_retirement_happens_once(engine, store):
    engine.add_peer_record_json(payload())
    engine.halvick_put_goal_json(goal())
    assert engine.halvick_retire_goal_json(GOAL_ID.upper(), "2025-02-01T03:00:00+03:00") is None
    engine.halvick_retire_goal_json(GOAL_ID, "2025-03-01T00:00:00Z")
    retired = json.loads(engine.halvick_get_goal_json(GOAL_ID))
    assert retired["retired_at"] == "2025-02-01T00:00:00Z"
    assert list(retired)[-1] == "retired_at"
    # The stored hash covers the goal as retired: its retired form is the
    # same goal, its live form now other content.
    engine.halvick_put_goal_json(json.dumps(retired))
    raises(ValueError, "federation_conflict", engine.halvick_put_goal_json, goal())
    assert store.count("goals") == 1
    raises(ValueError, "federation_invalid_argument", engine.halvick_retire_goal_json,
           "0b6f8e52-3c1a-4d7e-8f90-1a2b3c4d5e6f", "2025-02-01T00:00:00Z")


@pytest.mark.parametrize("goal_id, retired_at, prefix", [
    ("not-a-uuid", "not a time", "goal_id is not a valid UUID: "),
    (GOAL_ID, "2025-02-01", "retired_at is not valid RFC3339: "),
    (GOAL_ID, "", "retired_at is not valid RFC3339: "),
])
def test_retirement_arguments_are_read_in_order(engine, goal_id, retired_at, prefix):
    with pytest.raises(ValueError) as caught:
        engine.halvick_retire_goal_json(goal_id, retired_at)
    assert str(caught.value).startswith(prefix) and len(str(caught.value)) > len(prefix)


@pytest.mark.parametrize("goal_id", ["", "6f1c2a9e", GOAL_ID + "0", "{" + GOAL_ID])
def test_get_refuses_what_is_no_uuid(engine, goal_id):
    with pytest.raises(ValueError, match="^goal_id is not a valid UUID: ."):
        engine.halvick_get_goal_json(goal_id)

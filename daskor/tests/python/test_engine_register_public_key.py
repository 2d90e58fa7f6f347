"""Engine.register_public_key on SQLite and PostgreSQL: an agent's verification
key recorded under its key id, repeats and collisions answered (never raised)
and a stored row never changed; expires_at forms; storage failures."""

import calendar
import hashlib
import inspect
import sqlite3
import time

import pytest

import daskor
import engine_support

KEY = "q83vEjRWeJASNFZ4kBI0VniQEjRWeJASNFZ4kBI0Vng="
OTHER = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="
THIRD = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8="


class SqliteStore:
    def __init__(self, path):
        self.dsn = engine_support.sqlite_migrated(path)
        self.path = path

    def row(self, key_id):
        with sqlite3.connect(self.path) as db:
            return db.execute(
                "SELECT public_key_base64, algorithm, description, CAST(strftime('%s', expires_at) AS INTEGER), "
                "added_by FROM accord_public_keys WHERE key_id = ?", (key_id,)).fetchone()

    def drop_table(self):
        with sqlite3.connect(self.path) as db:
            db.execute("DROP TABLE accord_public_keys")


class PostgresStore:
    def __init__(self, dsn):
        self.dsn = dsn

    def row(self, key_id):
        out = engine_support.psql(self.dsn, (
            "SELECT public_key_base64, algorithm, COALESCE(description, '<null>'), "
            "COALESCE(extract(epoch from expires_at)::bigint::text, '<null>'), COALESCE(added_by, '<null>') "
            f"FROM vistrel.accord_public_keys WHERE key_id = '{key_id}'")).strip()
        if not out:
            return None
        key, algorithm, description, expires, added_by = out.split("|")
        null = lambda v: None if v == "<null>" else v
        return (key, algorithm, null(description), None if expires == "<null>" else int(expires), null(added_by))

    def drop_table(self):
        engine_support.psql(self.dsn, "DROP TABLE vistrel.accord_public_keys")


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    if request.param == "sqlite":
        yield SqliteStore(tmp_path / "engine.db")
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        with engine_support.pg_clone() as dsn:
            yield PostgresStore(dsn)


@pytest.fixture
def engine(store):
    handle = daskor.Engine(store.dsn, "k")
    yield handle
    handle.close(force=True)


def epoch(text):
    return calendar.timegm(time.strptime(text, "%Y-%m-%dT%H:%M:%S"))


def test_signature():
    assert str(inspect.signature(daskor.Engine.register_public_key)) == (
        "(self, /, signature_key_id, public_key_b64, algorithm=None, description=None, expires_at=None, "
        "added_by=None)")


def test_registered_then_repeat_then_collision_leaves_the_row(engine, store):
    first = engine.register_public_key("agent-key", KEY, description="first", added_by="ops")
    assert first == {"status": "registered", "key_id": "agent-key"}
    assert list(first) == ["status", "key_id"]
    assert store.row("agent-key") == (KEY, "Ed25519", "first", None, "ops")

    # The same text again is a repeat, whatever the other columns say.
    again = engine.register_public_key("agent-key", KEY, algorithm="Ed25519", description="second",
                                       expires_at="2030-01-01T00:00:00Z", added_by="someone")
    assert again == {"status": "already_registered", "key_id": "agent-key"}

    stored_fingerprint = hashlib.sha256(KEY.encode()).hexdigest()
    collision = engine.register_public_key("agent-key", OTHER)
    assert list(collision) == ["status", "key_id", "existing_key_fingerprint"]
    assert collision == {"status": "rotation_collision", "key_id": "agent-key",
                         "existing_key_fingerprint": stored_fingerprint}
    # The fingerprint is of the stored text: another offered key reports the same one.
    assert engine.register_public_key("agent-key", THIRD)["existing_key_fingerprint"] == stored_fingerprint
    assert store.row("agent-key") == (KEY, "Ed25519", "first", None, "ops")


@pytest.mark.parametrize("key, algorithm, text", [
    (KEY, "Other", 'algorithm must be "Ed25519" (got "Other")'),
    (KEY, "ed25519", 'algorithm must be "Ed25519" (got "ed25519")'),
    # Every 32-byte key has one text: no padding, blanks or spare bits.
    (KEY.rstrip("="), None, "public_key_b64 must be the base64 of a 32-byte Ed25519 key: Invalid padding"),
    (" " + KEY, None, "public_key_b64 must be the base64 of a 32-byte Ed25519 key: Invalid symbol 32, offset 0."),
    (KEY[:-2] + "h=", None,
     "public_key_b64 must be the base64 of a 32-byte Ed25519 key: Invalid last symbol 104, offset 42."),
    (OTHER + "x", None, "public_key_b64 must be the base64 of a 32-byte Ed25519 key: Invalid symbol 61, offset 43."),
    ("AAEC", None, "public_key_b64 must be the base64 of a 32-byte Ed25519 key: it decodes to 3 bytes"),
    ("", None, "public_key_b64 must be the base64 of a 32-byte Ed25519 key: it decodes to 0 bytes"),
])
def test_what_is_not_a_key_is_refused_and_nothing_stored(engine, store, key, algorithm, text):
    with pytest.raises(ValueError) as raised:
        engine.register_public_key("k2", key, algorithm=algorithm)
    assert str(raised.value) == text
    assert store.row("k2") is None
    # A refused text does not stand in for the key later.
    assert engine.register_public_key("k2", KEY)["status"] == "registered"


@pytest.mark.parametrize("given, stored", [
    ("2025-06-01T12:00:00Z", "2025-06-01T12:00:00"),
    ("2025-06-01 14:00:00+02:00", "2025-06-01T12:00:00"),
    ("2025-06-01t12:00:00.250z", "2025-06-01T12:00:00"),
    ("2025-06-01T12:00:00UTC", "2025-06-01T12:00:00"),
])
def test_expires_at_forms(engine, store, given, stored):
    assert engine.register_public_key("k", KEY, algorithm=None, expires_at=given)["status"] == "registered"
    assert store.row("k")[1] == "Ed25519"
    assert store.row("k")[3] == epoch(stored)


@pytest.mark.parametrize("given", ["2025-06-01", "2025-06-01T12:00:00", "tomorrow", 'say "when"\n'])
def test_expires_at_that_does_not_parse_is_refused_and_nothing_stored(engine, store, given):
    with pytest.raises(ValueError) as raised:
        engine.register_public_key("k", KEY, expires_at=given)
    quoted = '"' + given.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'
    assert str(raised.value).startswith(f"expires_at must be ISO-8601 (got {quoted}): ")
    assert store.row("k") is None


def test_arguments_are_texts(engine):
    with pytest.raises(TypeError):
        engine.register_public_key("k", None)
    with pytest.raises(TypeError):
        engine.register_public_key("k", KEY, description=3)
    with pytest.raises(TypeError):
        engine.register_public_key("k")


def test_storage_failure_raises_runtime_error(engine, store):
    store.drop_table()
    with pytest.raises(RuntimeError) as raised:
        engine.register_public_key("k", KEY)
    assert str(raised.value).startswith("register: register insert: ")
    assert "accord_public_keys" in str(raised.value)


def test_closed_engine_raises_engine_closed(store):
    handle = daskor.Engine(store.dsn, "k")
    handle.close(force=True)
    with pytest.raises(daskor.EngineClosed):
        handle.register_public_key("k", KEY)

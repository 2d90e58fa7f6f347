"""register_federation_key on both backends: the record the local key signs
for itself, read back from the store; its refusals; and, with a local
post-quantum key, the ML-DSA-65 half attached afterwards.
"""

import base64
import datetime
import hashlib
import json
import sqlite3
import time

import pytest

import daskor
import engine_support

NO_LOCAL = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    """(dsn, read) where read(key_id) gives the stored key row as a dict, or None."""
    if request.param == "sqlite":
        path = tmp_path / "engine.db"

        def read(key_id):
            with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
                db.row_factory = sqlite3.Row
                row = db.execute("SELECT * FROM federation_keys WHERE key_id = ?", (key_id,)).fetchone()
                if row is None:
                    return None
                out = dict(row)
                out["roles"] = json.loads(out["roles"]) if out["roles"] else []
                out["registration_envelope"] = json.loads(out["registration_envelope"])
                out["original_content_hash"] = bytes(out["original_content_hash"]).hex()
                return out

        yield engine_support.sqlite_migrated(path), read
        return
    if not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() as dsn:

        def read(key_id):
            text = engine_support.psql(dsn, f"""
                SELECT row_to_json(k) FROM (
                  SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type,
                         identity_ref, to_json(valid_from) AS valid_from, to_json(valid_until) AS valid_until,
                         registration_envelope::json AS registration_envelope, encode(original_content_hash, 'hex') AS original_content_hash,
                         scrub_signature_classical, scrub_signature_pqc, scrub_key_id,
                         to_json(scrub_timestamp) AS scrub_timestamp, pqc_completed_at,
                         coalesce(to_json(roles), '[]'::json) AS roles, daskor_row_hash
                  FROM vistrel.federation_keys WHERE key_id = '{key_id}') k""").strip()
            return json.loads(text) if text else None

        yield dsn, read


def seed(tmp_path, name, data):
    (tmp_path / name).write_bytes(data)
    return str(tmp_path / name)


def local_engine(dsn, tmp_path, pqc=False):
    kwargs = {"local_key_id": "self-key", "local_key_path": seed(tmp_path, "ed", bytes(range(32)))}
    if pqc:
        kwargs.update(local_pqc_key_id="self-pq", local_pqc_key_path=seed(tmp_path, "pq", bytes(range(100, 132))))
    return daskor.Engine(dsn, "k", **kwargs)


def instant(text):
    return datetime.datetime.fromisoformat(str(text).replace("Z", "+00:00").replace(" ", "T"))


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def expect_members_named(row, extra=()):
    """The envelope names what the row says: its texts as they are, its times as the same instants, and nothing
    it does not hold."""
    members = {"key_id", "pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64", "algorithm", "identity_type",
               "identity_ref", "valid_from", "valid_until", "roles", "scrub_key_id", "scrub_timestamp"}
    named = {k: v for k, v in row["registration_envelope"].items() if k in members}
    texts = ("key_id", "pubkey_ed25519_base64", "identity_type", "identity_ref", "algorithm", "scrub_key_id") + extra
    expected = set(texts) | {"valid_from", "scrub_timestamp"}
    if row["valid_until"] is not None:
        expected.add("valid_until")
    if row["roles"]:
        expected.add("roles")
    assert set(named) == expected, named
    for member in texts:
        assert named[member] == row[member], member
    for member in ("valid_from", "scrub_timestamp", "valid_until"):
        if member in named:
            assert instant(named[member]) == instant(row[member]), member
    if row["roles"]:
        assert named["roles"] == row["roles"]


def test_the_local_key_registers_itself(store, tmp_path):
    dsn, read = store
    engine = local_engine(dsn, tmp_path)
    before = datetime.datetime.now(datetime.timezone.utc)
    assert engine.register_federation_key("agent", "ref-1") == engine.local_key_id() == "self-key"
    row = read("self-key")
    assert row["pubkey_ed25519_base64"] == engine.local_public_key_b64()
    assert row["algorithm"] == "hybrid"
    assert (row["identity_type"], row["identity_ref"]) == ("agent", "ref-1")
    # The envelope, {} as none is given, names what the record says, so that
    # the signature proves it wherever the record is relayed.
    expect_members_named(row)
    signed = canonical(row["registration_envelope"])
    assert row["original_content_hash"] == hashlib.sha256(signed).hexdigest()
    assert base64.b64decode(row["scrub_signature_classical"]) == engine.local_sign(signed)
    assert row["scrub_key_id"] == "self-key"
    assert row["valid_until"] is None
    assert row["roles"] == []
    assert row["pubkey_ml_dsa_65_base64"] is None and row["scrub_signature_pqc"] is None
    assert instant(row["valid_from"]) == instant(row["scrub_timestamp"])
    assert abs((instant(row["valid_from"]) - before).total_seconds()) < 60


def test_the_registration_carries_its_arguments(store, tmp_path):
    dsn, read = store
    engine = local_engine(dsn, tmp_path)
    envelope = '{"b": [1, "ü"], "a": {"z": true}}'
    engine.register_federation_key("agent", "ref-1", "2030-01-02 03:04:05+02:00", envelope, ["steward", "relay"])
    row = read("self-key")
    assert instant(row["valid_until"]) == datetime.datetime(2030, 1, 2, 1, 4, 5, tzinfo=datetime.timezone.utc)
    assert row["roles"] == ["steward", "relay"]
    given = json.loads(envelope)
    assert {k: row["registration_envelope"][k] for k in given} == given
    expect_members_named(row)
    signed = canonical(row["registration_envelope"])
    assert row["original_content_hash"] == hashlib.sha256(signed).hexdigest()
    assert base64.b64decode(row["scrub_signature_classical"]) == engine.local_sign(signed)


@pytest.mark.parametrize("envelope", ["[1, 2]", "7", "null"])
def test_any_json_value_is_an_envelope(store, tmp_path, envelope):
    """An envelope that is no object is signed as given: the record is then the engine's word alone."""
    dsn, read = store
    engine = local_engine(dsn, tmp_path)
    engine.register_federation_key("agent", "ref-1", registration_envelope_json=envelope)
    assert read("self-key")["registration_envelope"] == json.loads(envelope)


def test_an_envelope_that_names_a_member_otherwise_is_refused(store, tmp_path):
    dsn, read = store
    engine = local_engine(dsn, tmp_path)
    with pytest.raises(ValueError) as refused:
        engine.register_federation_key("agent", "ref-1",
                                       registration_envelope_json='{"identity_type": "steward"}')
    assert str(refused.value) == 'registration_envelope names identity_type "steward", not the record\'s "agent"'
    assert read("self-key") is None


REFUSALS = [
    # (name, keyword arguments, exception, message prefix)
    ("date alone", {"valid_until": "2030-01-02"}, ValueError, 'valid_until must be ISO-8601 (got "2030-01-02"): '),
    ("no offset", {"valid_until": "2030-01-02T03:04:05"}, ValueError,
     'valid_until must be ISO-8601 (got "2030-01-02T03:04:05"): '),
    # Instants outside years 1 to 9999, the offset applied, would be stored and not read back.
    ("past year 9999", {"valid_until": "9999-12-31T23:59:59-01:00"}, ValueError,
     'valid_until must be ISO-8601 (got "9999-12-31T23:59:59-01:00"): input is out of range'),
    ("year 0", {"valid_until": "0000-06-01T00:00:00Z"}, ValueError,
     'valid_until must be ISO-8601 (got "0000-06-01T00:00:00Z"): input is out of range'),
    ("envelope not JSON", {"registration_envelope_json": "{"}, ValueError, "registration_envelope JSON decode: "),
    ("roles as one text", {"roles": "steward"}, TypeError, "argument 'roles': "),
]


@pytest.mark.parametrize("name, kwargs, error, message", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_store_nothing(store, tmp_path, name, kwargs, error, message):
    dsn, read = store
    engine = local_engine(dsn, tmp_path)
    with pytest.raises(error) as info:
        engine.register_federation_key("agent", "ref-1", **kwargs)
    assert type(info.value) is error
    assert info.value.args[0].startswith(message), info.value.args[0]
    assert read("self-key") is None


def test_a_zone_letter_is_accepted(store, tmp_path):
    dsn, read = store
    engine = local_engine(dsn, tmp_path)
    engine.register_federation_key("agent", "ref-1", valid_until="2030-01-02t03:04:05.5Z")
    assert instant(read("self-key")["valid_until"]) == datetime.datetime(2030, 1, 2, 3, 4, 5, 500000,
                                                                         tzinfo=datetime.timezone.utc)


# A second registration is signed at another instant: other content under the
# same key_id.
def test_a_second_registration_is_a_conflict(store, tmp_path):
    dsn, read = store
    engine = local_engine(dsn, tmp_path)
    engine.register_federation_key("agent", "ref-1")
    with pytest.raises(ValueError) as info:
        engine.register_federation_key("agent", "ref-2")
    assert engine_support.code_of(info.value) == "federation_conflict"
    assert read("self-key")["identity_ref"] == "ref-1"


def test_new_seed_files_over_a_kept_database_make_the_engines_record_again_in_its_rows_place(store, tmp_path):
    """The engine opened on new seed files over the database its old keys registered in: the old row holds other keys
    than those it signs with, a plain registration is refused, and register_federation_key(replace=True) makes its
    record again, both halves once run_pqc_sweep attached the ML-DSA-65 one, and everything it signs verifies."""
    dsn, read = store
    old = local_engine(dsn, tmp_path, pqc=True)
    old.register_federation_key("agent", "ref-1")
    old.run_pqc_sweep()
    old_row = read("self-key")
    old.close()
    daskor.reset_engine()
    engine = daskor.Engine(dsn, "k", local_key_id="self-key", local_key_path=seed(tmp_path, "ed2", bytes(32)),
                           local_pqc_key_id="self-pq", local_pqc_key_path=seed(tmp_path, "pq2", bytes(range(32))))
    with pytest.raises(ValueError) as info:
        engine.register_federation_key("agent", "ref-1")
    assert engine_support.code_of(info.value) == "federation_conflict"
    assert engine.register_federation_key("agent", "ref-1", replace=True) == "self-key"
    engine.run_pqc_sweep()
    row = read("self-key")
    assert row["pubkey_ed25519_base64"] == engine.local_public_key_b64() != old_row["pubkey_ed25519_base64"]
    assert row["pubkey_ml_dsa_65_base64"] == engine.local_pqc_public_key_b64()
    assert row["scrub_signature_pqc"] is not None
    # The record as peers take it verifies under the strict policy, both halves.
    record = engine.lookup_public_key("self-key")
    verified = engine.verify_signed_key_record(json.dumps({"record": json.loads(record)}), "strict")
    assert (verified if isinstance(verified, dict) else json.loads(verified))["outcome"] == "hybrid_verified"
    with pytest.raises(TypeError):
        engine.register_federation_key("agent", "ref-1", None, None, None, True)  # the word is given by name only
    engine.close()


def test_without_a_local_key(tmp_path):
    engine = daskor.Engine("sqlite::memory:", "k")
    with pytest.raises(ValueError) as info:
        engine.register_federation_key("agent", "ref-1")
    assert info.value.args == (NO_LOCAL,)
    engine.close()
    with pytest.raises(daskor.EngineClosed):
        engine.register_federation_key("agent", "ref-1")


# The half is checked against the envelope as stored: number texts that a document column would rewrite must
# come back as they were signed.
@pytest.mark.parametrize("envelope", [None, '{"note":1.5e-7,"big":9007199254740993,"z":-0.0,"e":1E+2,"one":1.0}'])
def test_a_local_post_quantum_key_completes_the_row(store, tmp_path, envelope):
    dsn, read = store
    engine = local_engine(dsn, tmp_path, pqc=True)
    engine.register_federation_key("agent", "ref-1", registration_envelope_json=envelope)
    deadline = time.monotonic() + 30
    row = read("self-key")
    while row["scrub_signature_pqc"] is None and time.monotonic() < deadline:
        time.sleep(0.05)
        row = read("self-key")
    assert row["pubkey_ml_dsa_65_base64"] == engine.local_pqc_public_key_b64()
    # The envelope named the ML-DSA-65 key before the half was made with it.
    expect_members_named(row, extra=("pubkey_ml_dsa_65_base64",))
    signature = base64.b64decode(row["scrub_signature_pqc"])
    assert len(signature) == 3309
    assert row["pqc_completed_at"] is not None

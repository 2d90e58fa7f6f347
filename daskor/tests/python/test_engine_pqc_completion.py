"""The post-quantum completion of federation rows through the Engine, on a SQLite file and on PostgreSQL: the
host's attach of a key row's ML-DSA-65 half (verified before the row is stamped), the sweep on demand and at
start-up, the completion after each write, and reset_engine().

Only this engine's own rows are completed: key rows whose key_id and scrub_key_id are the local key, attestation
and revocation rows whose scrub_key_id is. Rows of other keys are written older than the engine's own, so a batch
that listed them would never reach the engine's rows.
"""

import base64
import hashlib
import json
import time
import uuid

import pytest

import daskor
import engine_support
from engine_support import HostKey

LOCAL = "agent-1"
FOREIGN = "foreign-key"
SUBJECT = "subject-key"
NO_PQC_KEY = "no local PQC key configured (pass local_pqc_key_id and local_pqc_key_path to the Engine constructor)"
ZERO = {"scanned": 0, "signed": 0, "failed": 0}


def b64(data):
    return base64.b64encode(data).decode()


def counts(scanned, signed, failed=0):
    return {"scanned": scanned, "signed": signed, "failed": failed}


def report(keys=ZERO, attestations=ZERO, revocations=ZERO):
    tables = (keys, attestations, revocations)
    total = {name: sum(t[name] for t in tables) for name in ("scanned", "signed", "failed")}
    return {**total, "by_table": {"federation_keys": keys, "federation_attestations": attestations,
                                  "federation_revocations": revocations}}


class Store(engine_support.RawSql):
    """Raw SQL on the engine's database; NULL reads as "" on both dialects."""

    sqlite_null = ""

    def pending(self, table, signer):
        return int(self.run(f"SELECT COUNT(*) FROM {{s}}{table} WHERE scrub_key_id = '{signer}' AND "
                            "pqc_completed_at IS NULL AND scrub_signature_pqc IS NULL")[0][0])

    def key_pqc(self, key_id):
        """(pubkey_ml_dsa_65_base64, scrub_signature_pqc, completed) of a key row, '' for NULL."""
        row = self.run(f"SELECT pubkey_ml_dsa_65_base64, scrub_signature_pqc, pqc_completed_at FROM "
                       f"{{s}}federation_keys WHERE key_id = '{key_id}'")[0]
        return row[0], row[1], row[2] != ""

    def add_key(self, key_id, ed_pub, envelope, classical, scrub_key_id, valid_from="2025-01-01T00:00:00Z",
                complete=False):
        """A key row with its classical half only, or (`complete`) with a half a sweep no longer looks at."""
        digest = hashlib.sha256(canonical(envelope)).hexdigest()
        blob = f"decode('{digest}', 'hex')" if self.postgres else f"X'{digest}'"
        half = f"'pk', 'c2ln', '{valid_from}'" if complete else "NULL, NULL, NULL"
        self.run("INSERT INTO {s}federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                 "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
                 "scrub_key_id, scrub_timestamp, daskor_row_hash, pubkey_ml_dsa_65_base64, scrub_signature_pqc, "
                 f"pqc_completed_at) VALUES ('{key_id}', '{ed_pub}', 'hybrid', 'agent', 'ref-{key_id}', "
                 f"'{valid_from}', '{json.dumps(envelope)}', {blob}, '{classical}', '{scrub_key_id}', "
                 f"'{valid_from}', 'hash', {half})")


def canonical(value):
    """The engine's canonical JSON of the ASCII-only envelopes these tests sign."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def seeds(folder):
    (folder / "ed").write_bytes(bytes(range(32)))
    (folder / "pq").write_bytes(bytes(range(100, 132)))


def open_engine(dsn, folder, pqc=True, **options):
    extra = {"local_pqc_key_id": "agent-1-pq", "local_pqc_key_path": str(folder / "pq")} if pqc else {}
    return daskor.Engine(dsn, "engine-key", local_key_id=LOCAL, local_key_path=str(folder / "ed"), **extra,
                         **options)


@pytest.fixture(params=["sqlite-file", "postgres"])
def dsn(request, tmp_path):
    seeds(tmp_path)
    if request.param == "sqlite-file":
        yield engine_support.sqlite_migrated(tmp_path / "engine.db")
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        with engine_support.pg_clone() as clone:
            yield clone


def wait_until(condition, seconds=15.0):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def raised(call, *args):
    with pytest.raises((ValueError, RuntimeError)) as info:
        call(*args)
    return type(info.value).__name__, engine_support.code_or_text(info.value)


def own_attestation(engine, asserted_at):
    envelope = {"dimension": "quality:helpfulness:v1", "at": asserted_at}
    signed = engine.canonicalize_envelope_for_signing(json.dumps(envelope))
    return {"attestation_id": str(uuid.uuid4()), "attesting_key_id": LOCAL, "attested_key_id": SUBJECT,
            "attestation_type": "scores", "asserted_at": asserted_at, "attestation_envelope": envelope,
            "original_content_hash": hashlib.sha256(signed).hexdigest(),
            "scrub_signature_classical": b64(engine.local_sign(signed)), "scrub_key_id": LOCAL,
            "scrub_timestamp": asserted_at, "daskor_row_hash": "ignored"}


# The foreign key's own Ed25519 key, which signs its rows; it registered SUBJECT.
FOREIGN_KEY = HostKey(9)
# A key the local one registered, which it may revoke.
LOCAL_ISSUED = "local-issued"


def foreign_signed(envelope):
    return hashlib.sha256(canonical(envelope)).hexdigest(), b64(FOREIGN_KEY.sign(canonical(envelope)))


def foreign_attestation(asserted_at):
    envelope = {"dimension": "quality:helpfulness:v1"}
    digest, signature = foreign_signed(envelope)
    return {"attestation_id": str(uuid.uuid4()), "attesting_key_id": FOREIGN, "attested_key_id": SUBJECT,
            "attestation_type": "scores", "asserted_at": asserted_at, "attestation_envelope": envelope,
            "original_content_hash": digest, "scrub_signature_classical": signature, "scrub_key_id": FOREIGN,
            "scrub_timestamp": asserted_at, "daskor_row_hash": "ignored"}


def own_revocation(engine, signed_at):
    envelope = {"why": "lost", "at": signed_at}
    signed = engine.canonicalize_envelope_for_signing(json.dumps(envelope))
    return {"revocation_id": str(uuid.uuid4()), "revoked_key_id": LOCAL_ISSUED, "revoking_key_id": LOCAL,
            "revoked_at": signed_at, "effective_at": signed_at, "revocation_envelope": envelope,
            "original_content_hash": hashlib.sha256(signed).hexdigest(),
            "scrub_signature_classical": b64(engine.local_sign(signed)), "scrub_key_id": LOCAL,
            "scrub_timestamp": signed_at, "daskor_row_hash": "ignored"}


def write_backlog(dsn, folder):
    """Rows written by an engine without a post-quantum key, so no completion ran: the engine's own key row, two
    own attestations and an own revocation, and a foreign key with an older pending attestation. The engine is
    reset afterwards, as a host's restart would leave it."""
    engine = open_engine(dsn, folder, pqc=False)
    store = Store(dsn)
    own_envelope = {"key_id": LOCAL, "purpose": "registration"}
    store.add_key(LOCAL, engine.local_public_key_b64(), own_envelope,
                  b64(engine.local_sign(engine.canonicalize_envelope_for_signing(json.dumps(own_envelope)))), LOCAL)
    foreign = FOREIGN_KEY
    foreign_envelope = {"key_id": FOREIGN}
    store.add_key(FOREIGN, foreign.pub_b64, foreign_envelope, b64(foreign.sign(canonical(foreign_envelope))), FOREIGN,
                  valid_from="2024-01-01T00:00:00Z")
    store.add_key(SUBJECT, foreign.pub_b64, {"key_id": SUBJECT}, "c2ln", FOREIGN, valid_from="2024-06-01T00:00:00Z")
    store.add_key(LOCAL_ISSUED, foreign.pub_b64, {"key_id": LOCAL_ISSUED}, "c2ln", LOCAL,
                  valid_from="2024-06-01T00:00:00Z", complete=True)
    engine.put_attestation(json.dumps({"attestation": foreign_attestation("2025-06-01T00:00:00Z")}))
    for at in ("2026-01-02T00:00:00Z", "2026-01-01T00:00:00Z"):
        engine.put_attestation(json.dumps({"attestation": own_attestation(engine, at)}))
    engine.put_revocation(json.dumps({"revocation": own_revocation(engine, "2026-01-03T00:00:00Z")}))
    daskor.reset_engine()
    with pytest.raises(daskor.EngineClosed):
        engine.local_key_id()
    return store


# --- attach_key_pqc_signature -----------------------------------------------------------------------------------

def test_a_key_rows_half_is_attached_only_when_it_verifies(dsn, tmp_path):
    engine = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    store = Store(dsn)
    host = HostKey(7)
    envelope = {"key_id": "host-key", "purpose": "registration"}
    classical = host.sign(canonical(envelope))
    store.add_key("host-key", host.pub_b64, envelope, b64(classical), "host-key")
    store.add_key("classical-only", host.pub_b64, {"key_id": "classical-only"}, "c2ln", "classical-only")
    vouched_envelope = {"key_id": "vouched"}
    vouched_classical = host.sign(canonical(vouched_envelope))
    store.add_key("vouched", host.pub_b64, vouched_envelope, b64(vouched_classical), "classical-only")
    ml_dsa = engine.local_pqc_public_key_b64()
    # The engine's ML-DSA-65 key stands in for the host's: the half binds the envelope and the Ed25519 signature.
    half = b64(engine.local_pqc_sign(canonical(envelope) + classical))
    unbound = b64(engine.local_pqc_sign(canonical(envelope)))
    vouched_half = b64(engine.local_pqc_sign(canonical(vouched_envelope) + vouched_classical))
    invalid, conflict = ("ValueError", "federation_invalid_argument"), ("ValueError", "federation_conflict")
    cases = [
        ("no such row", ("ghost", ml_dsa, half), invalid),
        ("the envelope alone, not bound to the Ed25519 signature", ("host-key", ml_dsa, unbound), invalid),
        ("not a signature", ("host-key", ml_dsa, "AAAA"), invalid),
        ("another row's half", ("host-key", ml_dsa, vouched_half), invalid),
        ("a key that did not make the half", ("host-key", b64(bytes(1952)), half), invalid),
        ("signed by a key without an ML-DSA-65 key", ("vouched", ml_dsa, vouched_half), invalid),
        ("the self-signed key's own half", ("host-key", ml_dsa, half), None),
        ("already complete", ("host-key", ml_dsa, half), conflict),
    ]
    for name, args, expected in cases:
        before = store.key_pqc(args[0]) if args[0] != "ghost" else None
        if expected is None:
            assert engine.attach_key_pqc_signature(*args) is None, name
            assert store.key_pqc(args[0]) == (ml_dsa, half, True), name
        else:
            assert raised(engine.attach_key_pqc_signature, *args) == expected, name
            if before is not None:
                assert store.key_pqc(args[0]) == before, name
    assert store.key_pqc("vouched") == ("", "", False)
    # By name, too.
    assert raised(lambda: engine.attach_key_pqc_signature(key_id="ghost", pubkey_ml_dsa_65_base64=ml_dsa,
                                                          scrub_signature_pqc=half)) == invalid
    engine.close()


# --- run_pqc_sweep ----------------------------------------------------------------------------------------------

def test_the_sweep_completes_own_rows_oldest_first_past_older_foreign_rows(dsn, tmp_path):
    store = write_backlog(dsn, tmp_path)
    engine = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    steps = [
        (1, report(counts(1, 1), counts(1, 1), counts(1, 1))),
        (1, report(attestations=counts(1, 1))),
        (1, report()),
    ]
    for batch_size, expected in steps:
        assert engine.run_pqc_sweep(batch_size) == expected
    assert [store.pending(t, LOCAL) for t in ("federation_keys", "federation_attestations",
                                              "federation_revocations")] == [0, 0, 0]
    ml_dsa, signature, completed = store.key_pqc(LOCAL)
    assert ml_dsa == engine.local_pqc_public_key_b64() and signature and completed
    # The other key's rows are as they were written: this engine cannot make their half.
    assert store.key_pqc(FOREIGN) == ("", "", False)
    assert store.pending("federation_attestations", FOREIGN) == 1
    # What the sweep attached verifies through the directory.
    listed = json.loads(engine.list_attestations_by(LOCAL))
    for row in listed:
        outcome = engine.verify_signed_attestation(json.dumps({"attestation": row}), "strict")["outcome"]
        assert outcome == "hybrid_verified"
    engine.close()


def test_the_sweep_drains_with_the_default_batch_and_reports_the_dict_in_order(dsn, tmp_path):
    write_backlog(dsn, tmp_path)
    engine = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    assert engine.run_pqc_sweep(batch_size=0) == report()
    for negative in (-1, -(2 ** 63)):  # one refusal on both backends; nothing is signed
        assert raised(engine.run_pqc_sweep, negative) == ("ValueError", f"batch_size must not be negative: {negative}")
    first = engine.run_pqc_sweep()
    assert first == report(counts(1, 1), counts(2, 2), counts(1, 1))
    assert list(first) == ["scanned", "signed", "failed", "by_table"]
    assert list(first["by_table"]) == ["federation_keys", "federation_attestations", "federation_revocations"]
    assert list(first["by_table"]["federation_keys"]) == ["scanned", "signed", "failed"]
    assert engine.run_pqc_sweep() == report()
    engine.close()


def test_the_sweep_refuses_without_a_post_quantum_key_and_checks_its_argument_first(dsn, tmp_path):
    engine = open_engine(dsn, tmp_path, pqc=False)
    assert raised(engine.run_pqc_sweep) == ("ValueError", NO_PQC_KEY)
    with pytest.raises(TypeError, match="batch_size"):
        engine.run_pqc_sweep(None)
    with pytest.raises(OverflowError):
        engine.run_pqc_sweep(2 ** 63)
    engine.close()
    with pytest.raises(daskor.EngineClosed):
        engine.run_pqc_sweep()


# --- the sweep at start-up --------------------------------------------------------------------------------------

def test_the_start_up_sweep_completes_own_rows_on_postgres_only(dsn, tmp_path):
    store = write_backlog(dsn, tmp_path)
    engine = open_engine(dsn, tmp_path)
    if store.postgres:
        assert wait_until(lambda: store.pending("federation_attestations", LOCAL) == 0
                          and store.pending("federation_revocations", LOCAL) == 0
                          and store.key_pqc(LOCAL)[2])
        assert engine.run_pqc_sweep() == report()
    else:
        # SQLite has no start-up sweep: the backlog waits for the sweep on demand.
        assert engine.run_pqc_sweep() == report(counts(1, 1), counts(2, 2), counts(1, 1))
    assert store.key_pqc(FOREIGN) == ("", "", False)
    assert store.pending("federation_attestations", FOREIGN) == 1
    engine.close()


def test_no_start_up_sweep_when_it_is_turned_off(dsn, tmp_path):
    store = write_backlog(dsn, tmp_path)
    engine = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    time.sleep(0.3)
    assert store.pending("federation_attestations", LOCAL) == 2
    assert engine.run_pqc_sweep() == report(counts(1, 1), counts(2, 2), counts(1, 1))
    engine.close()


# --- completion after each write --------------------------------------------------------------------------------

def test_an_own_revocation_is_completed_after_its_write_and_a_foreign_one_is_not(dsn, tmp_path):
    write_backlog(dsn, tmp_path)
    engine = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    store = Store(dsn)
    engine.run_pqc_sweep()
    engine.put_revocation(json.dumps({"revocation": own_revocation(engine, "2026-02-01T00:00:00Z")}))
    digest, signature = foreign_signed({"why": "lost"})
    foreign = {"revocation_id": str(uuid.uuid4()), "revoked_key_id": SUBJECT, "revoking_key_id": FOREIGN,
               "revoked_at": "2026-02-02T00:00:00Z", "effective_at": "2026-02-02T00:00:00Z",
               "revocation_envelope": {"why": "lost"}, "original_content_hash": digest,
               "scrub_signature_classical": signature, "scrub_key_id": FOREIGN,
               "scrub_timestamp": "2026-02-02T00:00:00Z", "daskor_row_hash": "ignored"}
    engine.put_revocation(json.dumps({"revocation": foreign}))
    engine.close()  # returns once the completions that the writes started have ended
    assert store.pending("federation_revocations", LOCAL) == 0
    assert store.pending("federation_revocations", FOREIGN) == 1


# --- reset_engine -----------------------------------------------------------------------------------------------

def test_reset_engine_empties_the_slot_for_a_new_engine_of_any_configuration(dsn, tmp_path):
    assert daskor.reset_engine() is None
    assert daskor.reset_engine() is None
    first = open_engine(dsn, tmp_path, pqc=False)
    # A registered consumer, which would make close() refuse, does not hold the reset back.
    first.register_consumer("holder")
    daskor.reset_engine()
    with pytest.raises(daskor.EngineClosed):
        first.local_key_id()
    # A different configuration constructs instead of raising EngineConfigMismatch, and its handles work.
    second = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    assert second.local_pqc_public_key_b64()
    assert second.run_pqc_sweep() == report()
    del second
    daskor.reset_engine()
    # The first configuration again builds a fresh engine, not the one reset.
    third = open_engine(dsn, tmp_path, pqc=False)
    assert not third.is_closed
    assert third.local_key_id() == LOCAL
    third.close()


def test_an_own_attestation_written_while_the_key_row_waits_completes_both(dsn, tmp_path):
    """An attestation's half is checked against the local key row's ML-DSA-65 key: the write's completion task
    completes a key row still waiting for its own half first, instead of leaving the attestation to a sweep."""
    write_backlog(dsn, tmp_path)
    engine = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    store = Store(dsn)
    assert not store.key_pqc(LOCAL)[2]
    row = own_attestation(engine, "2026-03-01T00:00:00Z")
    engine.put_attestation(json.dumps({"attestation": row}))
    complete = ("SELECT COUNT(*) FROM {s}federation_attestations WHERE attestation_id = "
                f"'{row['attestation_id']}' AND pqc_completed_at IS NOT NULL")
    engine.close()  # returns once the completion that the write started has ended
    assert store.run(complete)[0][0] == "1"
    assert store.key_pqc(LOCAL)[2]

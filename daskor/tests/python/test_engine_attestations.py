"""Attestations and revocations through the Engine, on a SQLite file and on PostgreSQL: the signed writes, the
look-ups, the keyset-paged listings behind caller admission, the local tier and its promotion, the attaches of a
post-quantum half, and the identity deny-list's listing.

The engine's local key ("agent-1", with a post-quantum key) and a key of the host's ("other-key") sign every
record as its attesting or revoking key: the writes store a record only when its signature verifies under that
key's keys, and "subject-key" is registered by "other-key", which may therefore revoke it.
"""

import base64
import datetime
import hashlib
import json
import threading
import uuid

import pytest

import daskor
import engine_support

LOCAL = "agent-1"
OTHER = "other-key"
SUBJECT = "subject-key"
KEY_COLUMNS = ("key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
               "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
               "scrub_timestamp, daskor_row_hash")


def b64(data):
    return base64.b64encode(data).decode()


class Store(engine_support.RawSql):
    """Raw SQL on the engine's database."""

    def count(self, table, where="TRUE"):
        return int(self.run(f"SELECT COUNT(*) FROM {{s}}{table} WHERE {where}")[0][0])

    def add_key(self, key_id, ed_pub="AAAA", pq_pub=None, signer=None):
        """A key row as given; `signer` names the key its registration names as its signer (itself by default)."""
        blob = "'\\x00'::bytea" if self.postgres else "X'00'"
        pq = "NULL" if pq_pub is None else f"'{pq_pub}'"
        self.run(f"INSERT INTO {{s}}federation_keys ({KEY_COLUMNS}) VALUES ('{key_id}', '{ed_pub}', {pq}, 'hybrid', "
                 f"'agent', 'ref-{key_id}', '2025-01-01T00:00:00Z', '{{}}', {blob}, 'sig', '{signer or key_id}', "
                 "'2025-01-01T00:00:00Z', 'hash')")


def seeds(folder):
    (folder / "ed").write_bytes(bytes(range(32)))
    (folder / "pq").write_bytes(bytes(range(100, 132)))


def open_engine(dsn, folder, pqc=True, **options):
    extra = {"local_pqc_key_id": "agent-1-pq", "local_pqc_key_path": str(folder / "pq")} if pqc else {}
    return daskor.Engine(dsn, "engine-key", local_key_id=LOCAL, local_key_path=str(folder / "ed"), **extra,
                         **options)


@pytest.fixture(params=["sqlite-file", "postgres"])
def dsn(request, tmp_path):
    if request.param == "sqlite-file":
        yield engine_support.sqlite_migrated(tmp_path / "engine.db")
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        with engine_support.pg_clone() as clone:
            yield clone


# The engines whose local keys sign as the key ids the records name (the fixture's).
SIGNERS = {}


def opened(dsn, tmp_path, pqc):
    seeds(tmp_path)
    engine = open_engine(dsn, tmp_path, pqc=pqc)
    other = engine_support.HostKey(0x32)
    SIGNERS.clear()
    SIGNERS.update({LOCAL: engine.local_sign, OTHER: other.sign})
    store = Store(dsn)
    store.add_key(LOCAL, engine.local_public_key_b64(), engine.local_pqc_public_key_b64() if pqc else None)
    store.add_key(OTHER, other.pub_b64)
    store.add_key(SUBJECT, signer=OTHER)
    yield engine, store
    engine.close()


@pytest.fixture
def setup(dsn, tmp_path):
    """The engine without its post-quantum key: no row it signs is completed behind a test's back."""
    yield from opened(dsn, tmp_path, pqc=False)


@pytest.fixture
def setup_pqc(dsn, tmp_path):
    """The engine with its post-quantum key: the rows it signs are completed in the background."""
    yield from opened(dsn, tmp_path, pqc=True)


def signed(record, envelope_member):
    """The record signed by its scrub key, when the fixture holds it, over the engine's canonical bytes of its
    envelope (the JSON of the ASCII envelopes these tests sign, keys sorted, without white space); a record of
    a key it does not hold keeps the placeholders it was given."""
    sign = SIGNERS.get(record["scrub_key_id"])
    if sign is None:
        return record
    canonical = json.dumps(record[envelope_member], sort_keys=True, separators=(",", ":")).encode()
    record["original_content_hash"] = hashlib.sha256(canonical).hexdigest()
    record["scrub_signature_classical"] = b64(sign(canonical))
    return record


# --- records ----------------------------------------------------------------------------------------------------

def attestation(attesting=LOCAL, attested=SUBJECT, kind="scores", envelope=None, asserted_at="2026-01-01T00:00:00Z",
                **extra):
    record = {"attestation_id": str(uuid.uuid4()), "attesting_key_id": attesting, "attested_key_id": attested,
              "attestation_type": kind, "asserted_at": asserted_at,
              "attestation_envelope": {"dimension": "quality:helpfulness:v1"} if envelope is None else envelope,
              "original_content_hash": "ab" * 32, "scrub_signature_classical": "c2ln", "scrub_key_id": attesting,
              "scrub_timestamp": asserted_at, "daskor_row_hash": "ignored"}
    record.update(extra)
    given = {k: record[k] for k in ("original_content_hash", "scrub_signature_classical") if k in extra}
    return dict(signed(record, "attestation_envelope"), **given)


def signed_by_local(engine, record):
    """The record's scrub envelope as this engine signs: Ed25519 over the canonical bytes of the envelope."""
    canonical = engine.canonicalize_envelope_for_signing(json.dumps(record["attestation_envelope"]))
    record["original_content_hash"] = hashlib.sha256(canonical).hexdigest()
    record["scrub_signature_classical"] = b64(engine.local_sign(canonical))
    record["scrub_key_id"] = LOCAL
    return record


def signed_text(listed):
    """The one attestation of a listing's JSON array as a SignedAttestation, its text untouched: numbers keep
    the digits they were signed with (a round trip through Python floats would rewrite some)."""
    assert len(json.loads(listed)) == 1
    return '{"attestation":' + listed[1:-1] + "}"


def verified(engine, listed):
    """The outcome of the strict hybrid check of a listed row through the engine's key directory."""
    return engine.verify_signed_attestation(signed_text(listed), "strict")["outcome"]


def put(engine, record):
    engine.put_attestation(json.dumps({"attestation": record}))
    return record["attestation_id"]


def revocation(revoked=SUBJECT, revoking=OTHER, signed_at="2026-01-01T00:00:00Z", revoked_at=None, **extra):
    record = {"revocation_id": str(uuid.uuid4()), "revoked_key_id": revoked, "revoking_key_id": revoking,
              "revoked_at": revoked_at or signed_at, "effective_at": revoked_at or signed_at,
              "revocation_envelope": {"why": "lost"}, "original_content_hash": "cd" * 32,
              "scrub_signature_classical": "c2ln", "scrub_key_id": revoking, "scrub_timestamp": signed_at,
              "daskor_row_hash": "ignored"}
    record.update(extra)
    given = {k: record[k] for k in ("original_content_hash", "scrub_signature_classical") if k in extra}
    return dict(signed(record, "revocation_envelope"), **given)


def revoke(engine, record):
    engine.put_revocation(json.dumps({"revocation": record}))
    return record["revocation_id"]


def local_input(dimension="identity:name:v1", **extra):
    record = {"attesting_key_id": LOCAL, "attestation_type": "scores", "attestation_envelope": {"dimension": dimension}}
    record.update(extra)
    return json.dumps(record)


def page(engine, filter_json="{}", cursor=None, limit=100, caller=None):
    return json.loads(engine.list_attestations(filter_json, cursor, limit, caller))


def walk(list_page, limit):
    """Every item of a listing, page by page, with the cursors each page hands out."""
    items, cursor = [], None
    while True:
        result = list_page(cursor, limit)
        items += result["items"]
        if result["next_cursor"] is None:
            return items
        cursor = json.dumps(result["next_cursor"])


def raised(call, *args):
    with pytest.raises((ValueError, RuntimeError)) as info:
        call(*args)
    return type(info.value).__name__, engine_support.code_of(info.value)


def instant(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def all_background_work_ended(engine):
    """Waits for the completions that the engine's writes started: close() returns once every task that the
    engine's runtime started has ended. The engine is closed afterwards."""
    engine.close()


# --- put_attestation --------------------------------------------------------------------------------------------

@pytest.mark.parametrize("change, expected", [
    ({"attesting_key_id": "nobody", "scrub_key_id": "nobody"}, ("ValueError", "federation_invalid_argument")),
    ({"attested_key_id": "nobody"}, ("ValueError", "federation_invalid_argument")),
    ({"attestation_envelope": {"dimension": 7}}, ("ValueError", "federation_dimension_rejected")),
    ({"attestation_envelope": {"dimension": "quality:helpfulness"}}, ("ValueError", "federation_dimension_rejected")),
    ({"attestation_envelope": {"dimension": "accord:stewardship:v1"}},
     ("ValueError", "federation_accord_dimension_requires_accord_holder")),
    ({"cohort_scope": "global"}, ("ValueError", "federation_cohort_scope_rejected")),
    ({"cohort_scope": "family"}, ("ValueError", "federation_write_scope_refused")),
    ({"original_content_hash": "abc"}, ("ValueError", "federation_invalid_argument")),
    ({"attestation_id": "not-a-uuid"}, ("ValueError", "federation_invalid_argument")),
    ({"withdraws_admission_rule": 5}, ("RuntimeError", "federation_backend")),
    ({"scrub_signature_classical": "", "tier": "local"}, ("ValueError", "federation_signature_invalid")),
    # Signed by nobody's key, or under another digest than its envelope's.
    ({"scrub_signature_classical": base64.b64encode(bytes(64)).decode()}, ("ValueError", "federation_signature_invalid")),
    ({"original_content_hash": "ab" * 32}, ("ValueError", "federation_signature_invalid")),
])
def test_a_refused_attestation_stores_nothing(setup, change, expected):
    engine, store = setup
    assert raised(put, engine, attestation(**change)) == expected
    assert store.count("federation_attestations") == 0


def test_a_record_received_again_is_held_and_other_content_under_its_id_is_refused(setup):
    # As a replica receives them twice, with times between two milliseconds.
    engine, store = setup
    fine = "2026-01-01T00:00:00.123456Z"
    first = attestation(asserted_at=fine, weight=0.5)
    put(engine, first)
    put(engine, first)
    engine.put_attestation(signed_text(engine.list_attestations_by(LOCAL)))
    assert raised(put, engine, dict(first, weight=0.25)) == ("ValueError", "federation_conflict")
    assert store.count("federation_attestations") == 1

    revoked = revocation(signed_at=fine)
    revoke(engine, revoked)
    revoke(engine, revoked)
    assert raised(revoke, engine, dict(revoked, scrub_timestamp="2026-01-02T00:00:00Z")) == (
        "ValueError", "federation_conflict")
    assert store.count("federation_revocations") == 1


def test_a_revocation_a_microsecond_after_the_newest_is_stored(setup):
    engine, store = setup
    revoke(engine, revocation(signed_at="2026-01-01T00:00:00.123456Z"))
    later = revoke(engine, revocation(signed_at="2026-01-01T00:00:00.123457Z"))
    assert raised(revoke, engine, revocation(signed_at="2026-01-01T00:00:00.123457Z")) == (
        "ValueError", "federation_revocation_rollback")
    newest = json.loads(engine.revocations_for(SUBJECT))[0]
    assert (newest["revocation_id"], newest["scrub_timestamp"]) == (later, "2026-01-01T00:00:00.123457Z")


def test_an_attestation_is_stored_once_and_read_back_with_its_own_row_hash(setup):
    engine, store = setup
    first = attestation(tier="local", weight=0.5)
    first["original_content_hash"] = first["original_content_hash"].upper()
    put(engine, first)
    assert raised(put, engine, dict(attestation(), attestation_id=first["attestation_id"])) == (
        "ValueError", "federation_conflict")
    (row,) = json.loads(engine.list_attestations_by(LOCAL))
    assert row["original_content_hash"] == first["original_content_hash"].lower() and "tier" not in row
    assert row["weight"] == 0.5
    assert row["daskor_row_hash"] != "ignored"
    assert json.loads(engine.list_attestations_by(SUBJECT)) == []
    with pytest.raises(ValueError, match="^SignedAttestation JSON decode: "):
        engine.put_attestation('{"attestation": {}}')


def test_a_repeated_structural_composer_succeeds_and_adds_nothing(setup):
    engine, store = setup
    target = put(engine, attestation())
    withdraw = {"references_attestation_id": target}
    put(engine, attestation(kind="withdraws", envelope=withdraw))
    repeat = attestation(kind="withdraws", envelope=dict(withdraw, note="again"), weight=1.0)
    assert put(engine, repeat) == repeat["attestation_id"]
    put(engine, attestation(kind="recants", envelope=withdraw))
    rows = json.loads(engine.list_attestations_by(LOCAL))
    assert sorted(r["attestation_type"] for r in rows) == ["recants", "scores", "withdraws"]
    assert repeat["attestation_id"] not in {r["attestation_id"] for r in rows}


def test_no_completion_starts_for_a_repeat_that_stored_nothing(setup_pqc, dsn, tmp_path, capfd):
    engine, _ = setup_pqc
    target = put(engine, attestation(attesting=OTHER))
    # Own rows: a stored one is completed; a completion of the repeat, which stored nothing, would be refused
    # (no such row) and the log would say so.
    stored = put(engine, attestation(kind="withdraws", envelope={"references_attestation_id": target}))
    repeat = put(engine, attestation(kind="withdraws", envelope={"references_attestation_id": target, "n": 2}))
    all_background_work_ended(engine)
    log = capfd.readouterr().err
    assert repeat not in log
    engine = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    assert [i["attestation_id"] for i in page(engine, '{"pqc_completed": true}')["items"]] == [stored]
    engine.close()


def test_the_engines_own_attestation_is_completed_in_the_background_and_no_other(setup_pqc, dsn, tmp_path):
    engine, store = setup_pqc
    own = put(engine, signed_by_local(engine, attestation()))
    foreign = put(engine, attestation(attesting=OTHER))
    all_background_work_ended(engine)
    # Without a start-up sweep, whatever is completed now was completed by the first engine's writes.
    engine = open_engine(dsn, tmp_path, pqc_sweep_on_init=False)
    assert [i["attestation_id"] for i in page(engine, '{"pqc_completed": true}')["items"]] == [own]
    assert verified(engine, engine.list_attestations_by(LOCAL)) == "hybrid_verified"
    assert [i["attestation_id"] for i in page(engine, '{"pqc_completed": false}')["items"]] == [foreign]
    engine.close()


# --- put_revocation and revocations_for --------------------------------------------------------------------------

def test_a_revocation_is_stored_only_signed_by_its_revoking_key_and_the_operators_counts(setup):
    # subject-key was registered by other-key, which may revoke it, as may subject-key itself; this engine's own
    # key (agent-1) did not register it, and its revocation put by the operator counts too: the operator is a trust
    # anchor, and the key this engine's own.
    engine, store = setup
    subject = engine_support.HostKey(0x34)
    store.run(f"UPDATE {{s}}federation_keys SET pubkey_ed25519_base64 = '{subject.pub_b64}' WHERE key_id = '{SUBJECT}'")
    SIGNERS[SUBJECT] = subject.sign
    nobodys = b64(bytes(range(64)))
    cases = [
        ("64 bytes nobody signed", revocation(scrub_signature_classical=nobodys)),
        ("a signature of one space", revocation(scrub_signature_classical=" ")),
        ("no signature", revocation(scrub_signature_classical="")),
        ("signed by a key that is not its revoking key", dict(revocation(revoking=LOCAL), revoking_key_id=OTHER)),
    ]
    for name, record in cases:
        assert raised(revoke, engine, record) == ("ValueError", "federation_signature_invalid"), name
    assert store.count("federation_revocations") == 0
    assert json.loads(engine.list_federation_keys('{"revoked": true}', None, 10, None))["items"] == []
    # Its own is admitted, then its registrar's, then this engine's key's (a key revoked revokes nothing more, but
    # may be revoked).
    revoke(engine, revocation(revoking=SUBJECT, signed_at="2026-01-01T00:00:00Z"))
    revoke(engine, revocation(signed_at="2026-01-02T00:00:00Z"))
    revoke(engine, revocation(revoking=LOCAL, signed_at="2026-01-03T00:00:00Z"))
    assert store.count("federation_revocations") == 3
    listed = json.loads(engine.list_revocations("{}", None, 10, None))["items"]
    assert sorted(r["revoking_key_id"] for r in listed) == sorted([SUBJECT, OTHER, LOCAL])


def test_revocations_are_admitted_only_when_signed_later_than_every_earlier_one(setup):
    engine, store = setup
    first = revoke(engine, revocation(signed_at="2026-01-01T00:00:00.001Z"))
    cases = [
        (revocation(signed_at="2026-01-01T00:00:00.001Z"), ("ValueError", "federation_revocation_rollback")),
        # Stored times keep microseconds: a later nanosecond of the same one is stored equal.
        (revocation(signed_at="2026-01-01T00:00:00.001000999Z"), ("ValueError", "federation_revocation_rollback")),
        (revocation(signed_at="2025-12-31T23:59:59Z"), ("ValueError", "federation_revocation_rollback")),
        (revocation(signed_at="2026-01-02T00:00:00Z", revocation_id=first), ("ValueError", "federation_conflict")),
        (revocation(signed_at="2026-01-03T00:00:00Z", observed_region="US"), ("ValueError", "federation_region_rejected")),
        (revocation(signed_at="2026-01-03T00:00:00Z", observed_region=""), ("ValueError", "federation_region_rejected")),
        (revocation(revoked="nobody"), ("ValueError", "federation_invalid_argument")),
        (revocation(signed_at="2026-01-03T00:00:00Z", original_content_hash="zz"),
         ("ValueError", "federation_invalid_argument")),
        (revocation(signed_at="2026-01-03T00:00:00Z", revocation_id="r-1"), ("ValueError", "federation_invalid_argument")),
    ]
    for record, expected in cases:
        assert raised(revoke, engine, record) == expected, record
    assert store.count("federation_revocations") == 1
    later = revoke(engine, revocation(signed_at="2026-01-01T00:00:00.002Z", revoked_at="2026-02-01T00:00:00Z",
                                      observed_region="eu"))
    # Another key, revoking itself: no constraint between them.
    own_key = engine_support.HostKey(0x33)
    store.add_key("self-revoker", own_key.pub_b64)
    SIGNERS["self-revoker"] = own_key.sign
    revoke(engine, revocation(revoked="self-revoker", revoking="self-revoker"))
    rows = json.loads(engine.revocations_for(SUBJECT))
    assert [r["revocation_id"] for r in rows] == [later, first]
    assert rows[0]["observed_region"] == "eu" and "observed_region" not in rows[1]
    assert json.loads(engine.revocations_for("nobody")) == []
    if not store.postgres:
        # A stored signed time that does not read as one counts as now.
        store.run("UPDATE federation_revocations SET scrub_timestamp = 'garbage' WHERE revocation_id = '%s'" % later)
        assert raised(revoke, engine, revocation(signed_at="2026-06-01T00:00:00Z")) == (
            "ValueError", "federation_revocation_rollback")
        revoke(engine, revocation(signed_at="2100-01-01T00:00:00Z"))
    with pytest.raises(ValueError, match="^SignedRevocation JSON decode: "):
        engine.put_revocation("[]")


def test_racing_revocations_of_one_key_leave_one_winner(setup):
    engine, store = setup
    if not store.postgres:
        pytest.skip("one SQLite connection runs one write at a time")
    outcomes = []
    start = threading.Barrier(8)

    def racer():
        start.wait()
        try:
            revoke(engine, revocation(signed_at="2026-03-01T00:00:00Z"))
            outcomes.append("stored")
        except ValueError as e:
            outcomes.append(engine_support.code_of(e))
    threads = [threading.Thread(target=racer) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(outcomes) == ["federation_revocation_rollback"] * 7 + ["stored"]
    assert store.count("federation_revocations") == 1


# --- listings ----------------------------------------------------------------------------------------------------

def test_pages_walk_runs_of_equal_times_once_each_in_keyset_order(setup):
    engine, store = setup
    times = ["2026-01-01T00:00:00Z"] * 3 + ["2026-01-01T00:00:00.500Z", "2026-01-01T00:00:00.123Z",
                                            "2026-01-01T00:00:01Z"] + ["2025-12-31T23:59:59.999Z"] * 2
    ids = [put(engine, attestation(asserted_at=t)) for t in times]
    expected = [i for _, i in sorted(zip(map(instant, times), ids), reverse=True)]
    for limit in (1, 2, 3, 8, 10000):
        assert [i["attestation_id"] for i in walk(lambda c, n: page(engine, cursor=c, limit=n), limit)] == expected
        assert [i["attestation_id"] for i in walk(
            lambda c, n: json.loads(engine.list_attestations_for(SUBJECT, c, n)), limit)] == expected
    # A cursor finer than the stored milliseconds falls between two of them.
    cursor = {"version": "v1", "last_asserted_at": "2026-01-01T00:00:00.000500Z",
              "last_attestation_id": str(uuid.UUID(int=0))}
    after = page(engine, cursor=json.dumps(cursor))["items"]
    assert [i["attestation_id"] for i in after] == expected[-5:]
    full = page(engine, limit=8)
    assert full["next_cursor"] is not None and page(engine, cursor=json.dumps(full["next_cursor"])) == {
        "items": [], "next_cursor": None}


@pytest.mark.parametrize("cursor, limit, expected", [
    (None, 0, ("ValueError", "read_invalid_argument")),
    (None, -1, ("ValueError", "read_invalid_argument")),
    (None, 10001, ("ValueError", "read_invalid_argument")),
    (("V1", str(uuid.uuid4())), 5, ("ValueError", "read_invalid_cursor")),
    (("v2", str(uuid.uuid4())), 5, ("ValueError", "read_invalid_cursor")),
    (("v1", "x"), 5, ("ValueError", "read_invalid_cursor")),
])
def test_listing_refusals(setup, cursor, limit, expected):
    engine, _ = setup

    def cursor_json(time_key, id_key):
        if cursor is None:
            return None
        return json.dumps({"version": cursor[0], time_key: "2026-01-01T00:00:00Z", id_key: cursor[1]})
    attestation_cursor = cursor_json("last_asserted_at", "last_attestation_id")
    assert raised(engine.list_attestations, "{}", attestation_cursor, limit, None) == expected
    assert raised(engine.list_attestations_for, SUBJECT, attestation_cursor, limit) == expected
    revocation_cursor = cursor_json("last_revoked_at", "last_revocation_id")
    assert raised(engine.list_revocations, '{"revoked_key_id": null}', revocation_cursor, limit, None) == expected


def test_listing_arguments_decode_before_anything_runs(setup):
    engine, _ = setup
    for call, text in [(lambda: engine.list_attestations('{"valid_at": 3}', None, 1, None), "AttestationFilter"),
                       (lambda: engine.list_attestations("{}", "{}", 1, None), "AttestationCursor"),
                       (lambda: engine.list_attestations_for(SUBJECT, "[]"), "AttestationCursor"),
                       (lambda: engine.list_revocations('{"pqc_completed": 1}', None, 1, None), "RevocationFilter"),
                       (lambda: engine.list_revocations("{}", "null", 1, None), "RevocationCursor")]:
        with pytest.raises(ValueError, match=f"^{text} JSON decode: "):
            call()
    with pytest.raises(TypeError):
        engine.list_attestations(None, None, 1, None)
    assert json.loads(engine.list_attestations_for(SUBJECT)) == {"items": [], "next_cursor": None}
    assert engine.list_attestations("{}", None, 10000, None) == '{"items":[],"next_cursor":null}'


def test_attestation_filters_select_exactly(setup):
    engine, store = setup
    rows = {
        "plain": put(engine, attestation(envelope={"dimension": "quality:helpfulness:v1"}, weight=0.5,
                                         expires_at="2026-06-01T00:00:00Z")),
        "upper": put(engine, attestation(envelope={"dimension": "Quality:helpfulness:v1"}, weight=0.4)),
        "literal": put(engine, attestation(envelope={"dimension": "a_b%c:x:v1"}, attesting=OTHER,
                                           subject_key_ids=[LOCAL, "subject-key-2"])),
        "pattern": put(engine, attestation(envelope={"dimension": "axbyc:x:v1"}, kind="delegates_to",
                                           attested=LOCAL, subject_key_ids=["agent-1x"])),
        "nodim": put(engine, attestation(envelope={"other": 1}, kind="delegates_to",
                                         asserted_at="2026-07-01T00:00:00Z")),
    }
    names = {v: k for k, v in rows.items()}

    def selected(**filter_members):
        return sorted(names[i["attestation_id"]] for i in page(engine, json.dumps(filter_members))["items"])
    assert selected() == sorted(rows)
    assert selected(dimension_prefixes=["quality:"]) == (["plain"] if store.postgres else ["plain", "upper"])
    assert selected(dimension_prefixes=["Quality", "a_b%"]) == (["literal", "upper"] if store.postgres
                                                                else ["literal", "plain", "upper"])
    assert selected(dimension_prefixes=["a_b"]) == ["literal"]
    assert selected(dimension_prefixes=[""]) == ["literal", "pattern", "plain", "upper"]
    assert selected(attesting_key_id=OTHER) == ["literal"]
    assert selected(attested_key_id=LOCAL, attestation_type="delegates_to") == ["pattern"]
    assert selected(confidence_floor=0.5) == ["plain"]
    assert selected(confidence_floor=0) == ["plain", "upper"]
    assert selected(subject_key_id=LOCAL) == ["literal"]
    assert selected(valid_at="2026-06-01T00:00:00Z") == ["literal", "pattern", "upper"]
    assert selected(valid_at="2026-05-31T23:59:59.9999Z") == ["literal", "pattern", "plain", "upper"]
    assert selected(valid_at="2026-07-01T00:00:00Z") == ["literal", "nodim", "pattern", "upper"]
    assert selected(pqc_completed=True) == []
    assert selected(unknown_member=1) == sorted(rows)


def test_a_dimension_prefix_is_each_dialects_like_over_the_prefix_as_written(setup):
    # SQLite's LIKE ignores the case of ASCII letters (and only theirs), PostgreSQL's keeps it; "%", "_" and a
    # backslash in a prefix match only themselves.
    engine, store = setup
    rows = {name: put(engine, attestation(envelope={"dimension": dimension}, kind="delegates_to"))
            for name, dimension in [("rating", "content_rating:x"), ("percent", "50%:x"), ("digits", "500:x"),
                                    ("underscore", "a_b:x"), ("letter", "axb:x"), ("backslash", "c\\d:x"),
                                    ("accented", "\u00c9t\u00e9:x")]}
    # Signed with an escaped NUL in another member: kept as signed, and its row read inside its envelope as every
    # other one (PostgreSQL's jsonb cannot hold the NUL).
    rows["nul"] = put(engine, attestation(envelope={"dimension": "nul:x", "note": "a\u0000b"}, kind="delegates_to"))
    names = {v: k for k, v in rows.items()}

    def selected(*prefixes):
        listed = page(engine, json.dumps({"dimension_prefixes": list(prefixes)}))["items"]
        return sorted(names[i["attestation_id"]] for i in listed)
    sqlite = not store.postgres
    assert selected("nul") == ["nul"]
    [held] = page(engine, json.dumps({"dimension_prefixes": ["nul"]}))["items"]
    assert held["attestation_envelope"] == {"dimension": "nul:x", "note": "a\x00b"}
    assert store.count("federation_attestations", "attestation_envelope LIKE '%\"note\":\"a\\u0000b\"%' ESCAPE '!'") == 1
    assert selected("Content_Rating:") == (["rating"] if sqlite else [])
    assert selected("content_rating:") == ["rating"]
    assert selected("50%") == ["percent"]
    assert selected("a_b") == ["underscore"]
    assert selected("c\\") == ["backslash"]
    assert selected("c\\d", "50") == ["backslash", "digits", "percent"]
    assert selected("\u00e9t") == []
    assert selected("\u00c9t") == ["accented"]
    assert selected("%") == []


def test_rows_are_shown_by_their_scope_and_local_rows_to_their_writer_only(setup):
    engine, store = setup
    broad = put(engine, attestation(cohort_scope="species"))
    about_other = put(engine, attestation(cohort_scope="self", attested=OTHER))
    store.run("UPDATE {s}federation_attestations SET cohort_scope = 'self' WHERE attestation_id = '%s'" % about_other)
    own_local = engine.attestation_insert_local(local_input())
    about_subject = engine.attestation_insert_local(local_input(dimension="memory:note:v1", attested_key_id=SUBJECT))
    store.add_key("writer-2")
    foreign_local = engine.attestation_insert_local(local_input(attesting_key_id="writer-2"))

    def seen(caller):
        return {i["attestation_id"] for i in page(engine, caller=caller)["items"]}
    assert seen(None) == {broad}
    assert seen(LOCAL) == {broad, own_local, about_subject}
    assert seen(SUBJECT) == {broad}
    assert seen(OTHER) == {broad, about_other}
    assert seen("writer-2") == {broad, foreign_local}
    assert {i["attestation_id"] for i in json.loads(engine.list_attestations_for(SUBJECT, None, 100, LOCAL))[
        "items"]} == {broad, about_subject}
    assert json.loads(engine.list_attestations_for(SUBJECT, None, 100, SUBJECT))["items"][0]["attestation_id"] == broad


def test_revocation_listing_filters_and_pages(setup):
    engine, store = setup
    store.add_key("third-key", signer=OTHER)
    same = "2026-01-01T00:00:00Z"
    # Keys it registered, then itself (after which it revokes nothing more).
    ids = [revoke(engine, revocation(revoked=key, revoking=by, signed_at=f"2026-01-0{n + 1}T00:00:00Z",
                                     revoked_at=same))
           for n, (key, by) in enumerate([(SUBJECT, OTHER), ("third-key", OTHER), (OTHER, OTHER)])]
    expected = sorted(ids, reverse=True)

    def listed(filter_json="{}", caller=None, limit=100):
        return walk(lambda c, n: json.loads(engine.list_revocations(filter_json, c, n, caller)), limit)
    for limit in (1, 2, 3):
        assert [r["revocation_id"] for r in listed(limit=limit)] == expected
    assert listed(caller=LOCAL) == listed()
    assert [r["revocation_id"] for r in listed('{"revoked_key_id": "third-key"}')] == [ids[1]]
    assert [r["revocation_id"] for r in listed('{"revoked_key_id": "other-key", "revoking_key_id": "other-key"}')] \
        == [ids[2]]
    assert listed('{"revoked_key_id": "other-key", "revoking_key_id": "subject-key"}') == []
    assert listed('{"pqc_completed": true}') == []
    assert len(listed('{"pqc_completed": false, "other": 1}')) == 3


# --- the local tier -----------------------------------------------------------------------------------------------

def test_upserts_replace_and_inserts_keep(setup):
    engine, store = setup
    federation = put(engine, attestation(envelope={"dimension": "identity:name:v1"}, attested=LOCAL))
    inserted = [engine.attestation_insert_local(local_input()) for _ in range(2)]
    other_dimension = engine.attestation_insert_local(local_input("memory:note:v1"))
    store.add_key("writer-2")
    other_writer = engine.attestation_insert_local(local_input(attesting_key_id="writer-2"))
    upserted = engine.attestation_upsert_local(local_input(weight=0.25, expires_at="2027-01-01T00:00:00.123456789Z"))
    again = engine.attestation_upsert_local(local_input())
    assert upserted != again and not set(inserted) & {upserted, again}
    remaining = {r[0] for r in store.run("SELECT attestation_id FROM {s}federation_attestations")}
    assert remaining == {federation, other_dimension, other_writer, again}
    (row,) = [i for i in page(engine, caller=LOCAL)["items"] if i["attestation_id"] == again]
    assert (row["tier"], row["cohort_scope"], row["attested_key_id"], row["scrub_key_id"]) == (
        "local", "self", LOCAL, LOCAL)
    assert row["scrub_signature_classical"] == "" and row["original_content_hash"] == ""
    assert json.loads(engine.list_attestations_by(LOCAL)) != [] and all(
        r["attestation_id"] == federation for r in json.loads(engine.list_attestations_by(LOCAL)))


@pytest.mark.parametrize("change, code", [
    ({"cohort_scope": "family"}, "federation_invalid_argument"),
    ({"attestation_envelope": {"dimension": 3}}, "federation_invalid_argument"),
    ({"attestation_envelope": {}}, "federation_invalid_argument"),
    ({"attestation_envelope": {"dimension": "capacity:"}}, "federation_invalid_argument"),
    ({"attestation_type": "withdraws", "subject_key_ids": [LOCAL]}, "federation_invalid_argument"),
    ({"attesting_key_id": "nobody"}, "federation_invalid_argument"),
    ({"attested_key_id": "nobody"}, "federation_invalid_argument"),
    ({"attestation_envelope": {"dimension": "quality:harmony:v1"}}, "federation_dimension_rejected"),
])
def test_refused_local_writes_write_nothing(setup, change, code):
    engine, store = setup
    record = json.loads(local_input())
    record.update(change)
    assert raised(engine.attestation_upsert_local, json.dumps(record)) == ("ValueError", code)
    assert store.count("federation_attestations") == 0


def test_a_batch_stops_at_its_first_refusal_and_keeps_what_it_wrote(setup):
    engine, store = setup
    assert engine.attestation_upsert_local_many("[]") == "[]"
    ids = json.loads(engine.attestation_upsert_local_many(json.dumps([json.loads(local_input())] * 2)))
    assert len(set(ids)) == 2 and store.count("federation_attestations") == 1
    batch = [json.loads(local_input("memory:a:v1")), json.loads(local_input(attesting_key_id="nobody")),
             json.loads(local_input("memory:b:v1"))]
    assert raised(engine.attestation_insert_local_many, json.dumps(batch)) == (
        "ValueError", "federation_invalid_argument")
    assert store.count("federation_attestations") == 2
    with pytest.raises(ValueError, match="^Vec<LocalAttestationInput> JSON decode: "):
        engine.attestation_insert_local_many("{}")
    with pytest.raises(ValueError, match="^LocalAttestationInput JSON decode: "):
        engine.attestation_insert_local("[]")


# --- promotion ----------------------------------------------------------------------------------------------------

@pytest.mark.parametrize("envelope", [
    {"dimension": "identity:name:v1", "value": "plain"},
    {"dimension": "identity:name:v1", "value": "Zoë — 名前 \U0001F600"},
    {"dimension": "config:temperature:v1", "value": 0.1, "big": 1e21, "tiny": 1.5e-7, "neg": -0.0},
])
def test_a_promoted_row_is_signed_by_the_local_key_and_verifies(setup_pqc, envelope):
    engine, store = setup_pqc
    local = engine.attestation_upsert_local(json.dumps({"attesting_key_id": LOCAL, "attestation_type": "scores",
                                                        "attestation_envelope": envelope}))
    assert json.loads(engine.list_attestations_by(LOCAL)) == []
    assert engine.attestation_promote(local) is True
    listed = engine.list_attestations_by(LOCAL)
    (row,) = json.loads(listed)
    assert engine.attestation_promote(local) is False
    assert engine.list_attestations_by(LOCAL) == listed
    assert (row["attestation_id"], row["scrub_key_id"], "tier" in row) == (local, LOCAL, False)
    assert row["promoted_at"] == row["scrub_timestamp"] == row["pqc_completed_at"]
    assert verified(engine, listed) == "hybrid_verified"


def test_promotion_refusals_leave_the_row_local(setup_pqc, tmp_path):
    engine, store = setup_pqc
    store.add_key("writer-2")
    foreign = engine.attestation_insert_local(local_input(attesting_key_id="writer-2"))
    with pytest.raises(ValueError) as info:
        engine.attestation_promote(foreign)
    assert "writer-2" in info.value.args[0] and LOCAL in info.value.args[0]
    assert raised(engine.attestation_promote, str(uuid.uuid4())) == ("ValueError", "federation_invalid_argument")
    own = engine.attestation_insert_local(local_input())
    federation = put(engine, attestation())
    engine.close()
    daskor.reset_engine()
    without_pqc = open_engine(store.dsn, tmp_path, pqc=False)
    assert raised(without_pqc.attestation_promote, own) == ("RuntimeError", "federation_backend")
    assert without_pqc.attestation_promote(federation) is False
    assert store.count("federation_attestations", "tier = 'local'") == 2
    without_pqc.close()


def test_a_promoted_attestation_replayed_into_another_engine_verifies_there(setup_pqc, tmp_path):
    engine, store = setup_pqc
    local = engine.attestation_upsert_local(local_input(attested_key_id=SUBJECT))
    engine.attestation_promote(local)
    listed = engine.list_attestations_by(LOCAL)
    (row,) = json.loads(listed)
    keys = (engine.local_public_key_b64(), engine.local_pqc_public_key_b64())
    engine.close()
    daskor.reset_engine()
    other = Store(f"sqlite:///{tmp_path / 'replica.db'}")
    replica = daskor.Engine(other.dsn, "replica-key")
    other.add_key(LOCAL, *keys)
    other.add_key(SUBJECT)
    replica.put_attestation(signed_text(listed))
    (stored,) = json.loads(replica.list_attestations_by(LOCAL))
    assert (stored["attestation_envelope"], stored["scrub_signature_pqc"]) == (
        row["attestation_envelope"], row["scrub_signature_pqc"])
    assert verified(replica, replica.list_attestations_by(LOCAL)) == "hybrid_verified"
    replica.close()


# --- attaches -----------------------------------------------------------------------------------------------------

def test_attaches_take_only_a_half_that_verifies_and_only_once(setup_pqc, tmp_path):
    engine, store = setup_pqc
    record = signed_by_local(engine, attestation())
    # A half over another envelope than the record's: nothing may complete it with that.
    other_envelope = dict(record["attestation_envelope"], n=1)
    canonical = engine.canonicalize_envelope_for_signing(json.dumps(other_envelope))
    record_pqc = b64(engine.local_pqc_sign(canonical + base64.b64decode(record["scrub_signature_classical"])))
    store.add_key("local-issued", signer=LOCAL)  # a key the local one registered, and may revoke
    revoked = revocation(revoked="local-issued", revoking=LOCAL, scrub_key_id=LOCAL)
    canonical = engine.canonicalize_envelope_for_signing(json.dumps(revoked["revocation_envelope"]))
    classical = engine.local_sign(canonical)
    revoked.update(original_content_hash=hashlib.sha256(canonical).hexdigest(), scrub_signature_classical=b64(classical))
    pqc = b64(engine.local_pqc_sign(canonical + classical))
    # The same keys without the post-quantum one: no completion of its own races the attaches below.
    engine.close()
    daskor.reset_engine()
    engine = open_engine(store.dsn, tmp_path, pqc=False)
    put(engine, record)
    revoke(engine, revoked)
    for call, args in [(engine.attach_attestation_pqc_signature, (record["attestation_id"], record_pqc)),
                       (engine.attach_attestation_pqc_signature, (str(uuid.uuid4()), pqc)),
                       (engine.attach_revocation_pqc_signature, ("r-1", pqc)),
                       (engine.attach_revocation_pqc_signature, (revoked["revocation_id"], "AAAA")),
                       (engine.attach_revocation_pqc_signature, (revoked["revocation_id"], record_pqc))]:
        assert raised(call, *args) == ("ValueError", "federation_invalid_argument"), args
    assert json.loads(engine.list_revocations('{"pqc_completed": true}', None, 10, None))["items"] == []
    assert engine.attach_revocation_pqc_signature(revoked["revocation_id"], pqc) is None
    assert raised(engine.attach_revocation_pqc_signature, revoked["revocation_id"], pqc) == (
        "ValueError", "federation_conflict")
    (row,) = json.loads(engine.revocations_for("local-issued"))
    assert row["scrub_signature_pqc"] == pqc and "pqc_completed_at" in row
    engine.close()


# --- the deny-list ------------------------------------------------------------------------------------------------

def test_blackhole_rules_are_listed_oldest_first(setup):
    engine, store = setup
    assert engine.blackhole_list_json() == "[]"
    blob = "'\\x{}'::bytea" if store.postgres else "X'{}'"
    store.run("INSERT INTO {s}blackhole_rules (identity_hash, until, reason, added_at, hits, daskor_row_hash) VALUES "
              f"({blob.format('11' * 16)}, NULL, NULL, '2026-01-02T00:00:00.500Z', 3, 'h2'), "
              f"({blob.format('22' * 16)}, '2026-02-01T00:00:00Z', 'spam', '2026-01-01T00:00:00Z', 0, 'h1')")
    assert json.loads(engine.blackhole_list_json()) == [
        {"identity_hash": b64(bytes([0x22] * 16)), "until": "2026-02-01T00:00:00Z", "reason": "spam",
         "added_at": "2026-01-01T00:00:00Z", "hits": 0, "daskor_row_hash": "h1"},
        {"identity_hash": b64(bytes([0x11] * 16)), "added_at": "2026-01-02T00:00:00.500Z", "hits": 3,
         "daskor_row_hash": "h2"}]


def test_a_closed_engine_refuses_before_reading_its_arguments(setup):
    engine, _ = setup
    engine.close()
    for call in (lambda: engine.attestation_upsert_local("not json"), lambda: engine.blackhole_list_json(),
                 lambda: engine.list_attestations("{", None, 0, None)):
        with pytest.raises(daskor.EngineClosed):
            call()

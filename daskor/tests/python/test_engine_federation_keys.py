"""The key directory from Python on both backends: signed key records stored with put_public_key and read back
(lookup_public_key, lookup_keys_for_identity, list_federation_keys), verification through the directory with its
three policies and the keys' validity, and a peer deployment's key registered here so that its traces ingest and its
records verify.

Records are signed as a host signs them: Ed25519 over the engine's canonical JSON of the registration envelope, whose
SHA-256 is original_content_hash.
"""

import base64
import datetime
import hashlib
import json
import sqlite3
import uuid

import pytest

import daskor
import engine_support
from topology_support import Signer, canonical


def instant(delta_hours=0):
    at = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=delta_hours)
    return at.replace(microsecond=0).isoformat().replace("+00:00", "Z")


def key_record(key_id, signer, identity_type="agent", identity_ref=None, valid_from="2025-01-01T00:00:00Z",
               **extra):
    """A self-signed key record of `signer`'s key, hybrid-pending."""
    envelope = {"key_id": key_id, "purpose": "registration", "note": "caf\u00e9"}
    record = {"key_id": key_id, "pubkey_ed25519_base64": signer.pub_b64, "algorithm": "hybrid",
              "identity_type": identity_type, "identity_ref": identity_ref or f"ref-{key_id}",
              "valid_from": valid_from, "registration_envelope": envelope,
              "original_content_hash": hashlib.sha256(canonical(envelope)).hexdigest(),
              "scrub_signature_classical": signer.sign_b64(canonical(envelope)), "scrub_key_id": key_id,
              "scrub_timestamp": valid_from, "daskor_row_hash": "computed by the engine"}
    record.update(extra)
    return record


def signed(record):
    return json.dumps({"record": record})


@pytest.fixture(params=["sqlite", "postgres"])
def dsn(request, tmp_path):
    if request.param == "sqlite":
        yield engine_support.sqlite_migrated(tmp_path / "engine.db")
        return
    if not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() as clone:
        yield clone


@pytest.fixture
def engine(dsn):
    e = daskor.Engine(dsn, "k")
    yield e
    e.close()


def sql(dsn, statement):
    """Runs one statement on the engine's database; {s} is the schema prefix."""
    if dsn.startswith("sqlite"):
        with sqlite3.connect(dsn.removeprefix("sqlite:///"), timeout=30) as db:
            db.execute(statement.replace("{s}", ""))
        return
    engine_support.psql(dsn, statement.replace("{s}", "vistrel.") + ";")


# --- put and look up ----------------------------------------------------------------------------------------------

def test_a_signed_record_is_stored_once_and_read_back_in_its_json_form(engine):
    s = Signer(1)
    record = key_record("k1", s, roles=["steward"], valid_from="2025-01-02T04:04:05.250+01:00",
                        original_content_hash=key_record("k1", s)["original_content_hash"].upper())
    assert engine.put_public_key(signed(record)) is None
    assert engine.put_public_key(signed(dict(record, daskor_row_hash="another"))) is None  # the same record
    text = engine.lookup_public_key("k1")
    got = json.loads(text)
    assert list(got) == ["key_id", "pubkey_ed25519_base64", "algorithm", "identity_type", "identity_ref",
                         "valid_from", "registration_envelope", "original_content_hash",
                         "scrub_signature_classical", "scrub_key_id", "scrub_timestamp", "daskor_row_hash", "roles"]
    assert got["valid_from"] == "2025-01-02T03:04:05.250Z"
    assert got["original_content_hash"] == record["original_content_hash"].lower()
    assert got["registration_envelope"] == record["registration_envelope"]
    assert list(got["registration_envelope"]) == ["key_id", "note", "purpose"]
    assert got["roles"] == ["steward"]
    assert len(got["daskor_row_hash"]) == 64 and got["daskor_row_hash"] != record["daskor_row_hash"]
    assert ", " not in text and ": " not in text  # compact


@pytest.mark.parametrize("change, error, code", [
    (lambda r: dict(r, valid_until="2030-01-01T00:00:00Z"), ValueError, "federation_conflict"),
    (lambda r: dict(r, roles=["extra"]), ValueError, "federation_conflict"),
    (lambda r: dict(r, key_id="k2", algorithm="Hybrid"), ValueError, "federation_invalid_argument"),
    (lambda r: dict(r, key_id="k2", original_content_hash="abc"), ValueError, "federation_invalid_argument"),
    (lambda r: dict(r, key_id="k2", identity_type="accord_holder"), ValueError,
     "federation_accord_holder_requires_attestation_evidence"),
    # Signed, it names a signer this directory does not hold.
    (lambda r: dict(key_record("k2", Signer(1)), scrub_key_id="nobody"), ValueError, "federation_invalid_argument"),
    # Its envelope names another key id: the signature proves another record.
    (lambda r: dict(r, key_id="k2"), ValueError, "federation_signature_invalid"),
    # Stored on one backend and refused by the other's index before: now
    # refused alike, and never stored where no lookup could find it.
    (lambda r: dict(r, key_id="k" * 10000), ValueError,
     "key_id is 10000 bytes, above the 1024 bytes an identifier may hold"),
    (lambda r: dict(r, key_id="k2", identity_ref="r\u0000"), ValueError, "identity_ref holds a NUL byte"),
])
def test_refused_records_leave_the_directory_as_it_was(engine, change, error, code):
    record = key_record("k1", Signer(1))
    engine.put_public_key(signed(record))
    before = engine.lookup_public_key("k1")
    with pytest.raises(error) as raised:
        engine.put_public_key(signed(change(record)))
    # A refused text is said as the engine's own arguments are refused.
    assert (engine_support.code_of(raised.value) if code.startswith("federation_") else raised.value.args[0]) == code
    assert engine.lookup_public_key("k1") == before
    assert engine.lookup_public_key("k2") is None


@pytest.mark.parametrize("text, message", [
    ("not json", "^SignedKeyRecord JSON decode: "),
    ('{"record": {}}', "^SignedKeyRecord JSON decode: missing field `key_id`"),
    (json.dumps({"record": key_record("k1", Signer(1))}).replace('"algorithm"', '"algorithm": "x", "algorithm"'),
     "^SignedKeyRecord JSON decode: duplicate field `algorithm`"),
    (signed(key_record("k1", Signer(1), valid_from="2025-01-01 00:00")), "^SignedKeyRecord JSON decode: "),
])
def test_text_that_is_no_signed_key_record_is_refused_before_storage(engine, text, message):
    with pytest.raises(ValueError, match=message):
        engine.put_public_key(text)
    assert engine.lookup_public_key("k1") is None


def test_look_ups_by_key_and_by_identity(engine):
    s = Signer(1)
    engine.put_public_key(signed(key_record("a", s, identity_type="agent", identity_ref="shared")))
    engine.put_public_key(signed(key_record("b", s, identity_type="device", identity_ref="shared")))
    assert engine.lookup_public_key("nobody") is None
    assert engine.lookup_public_key("") is None
    assert sorted(k["key_id"] for k in json.loads(engine.lookup_keys_for_identity("shared"))) == ["a", "b"]
    assert engine.lookup_keys_for_identity("nobody") == "[]"
    with pytest.raises(TypeError):
        engine.lookup_public_key(None)
    engine.close()
    with pytest.raises(daskor.EngineClosed):
        engine.lookup_public_key("a")


def test_row_mapping_reads_strict_columns_strictly_and_lenient_ones_leniently(engine, dsn):
    s = Signer(1)
    for key_id in ("roles-bad", "evidence-bad", "evidence-null", "envelope-bad", "offset"):
        engine.put_public_key(signed(key_record(key_id, s)))
    postgres = not dsn.startswith("sqlite")
    if postgres:
        updates = [("roles-bad", "roles = ARRAY['a', NULL]"), ("evidence-null", "attestation_evidence = 'null'::jsonb"),
                   ("offset", "valid_from = '2025-01-01 12:00:00+02:00'")]
    else:
        updates = [("roles-bad", "roles = '[1]'"), ("evidence-bad", "attestation_evidence = '{'"),
                   ("evidence-null", "attestation_evidence = 'null'"), ("envelope-bad", "registration_envelope = '{'"),
                   ("offset", "valid_from = '2025-01-01 12:00:00+02:00'")]
    for key_id, assignment in updates:
        sql(dsn, f"UPDATE {{s}}federation_keys SET {assignment} WHERE key_id = '{key_id}'")
    cases = [("roles-bad", "roles", []), ("evidence-bad", "attestation_evidence", "absent"),
             ("evidence-null", "attestation_evidence", None), ("offset", "valid_from", "2025-01-01T10:00:00Z")]
    for key_id, member, expected in cases:
        got = json.loads(engine.lookup_public_key(key_id))
        assert got.get(member, "absent") == expected, key_id
    if not postgres:
        with pytest.raises(RuntimeError) as raised:
            engine.lookup_public_key("envelope-bad")
        assert engine_support.code_of(raised.value) == "federation_backend"
        with pytest.raises(RuntimeError):
            engine.lookup_keys_for_identity("ref-envelope-bad")


# --- the listing ----------------------------------------------------------------------------------------------------

def test_listing_pages_by_keyset_without_splitting_ties(engine):
    s = Signer(1)
    for key_id, at in (("b", "2025-01-02T00:00:00Z"), ("a", "2025-01-02T00:00:00Z"), ("c", "2025-01-02T00:00:00Z"),
                       ("d", "2025-01-03T00:00:00Z"), ("e", "2025-01-01T00:00:00Z")):
        engine.put_public_key(signed(key_record(key_id, s, valid_from=at)))
    assert engine.list_federation_keys("{}", None, 10000, None).startswith('{"items":[{"key_id":"d"')

    def walk(limit):
        ids, cursor, pages = [], None, 0
        while True:
            page = json.loads(engine.list_federation_keys("{}", cursor, limit, None))
            pages += 1
            ids += [k["key_id"] for k in page["items"]]
            if page["next_cursor"] is None:
                return ids, pages
            assert list(page["next_cursor"]) == ["version", "last_valid_from", "last_key_id"]
            cursor = json.dumps(page["next_cursor"])

    for limit, pages in ((1, 6), (2, 3), (5, 2), (6, 1)):
        assert walk(limit) == (["d", "c", "b", "a", "e"], pages), limit
    full = json.loads(engine.list_federation_keys("{}", None, 2, None))
    assert full["next_cursor"] == {"version": "v1", "last_valid_from": "2025-01-02T00:00:00Z", "last_key_id": "c"}
    v2 = json.dumps(dict(full["next_cursor"], version="v2"))
    refusals = [((0, None), ValueError, "read_invalid_argument"),
                ((10001, None), ValueError, "read_invalid_argument"),
                ((0, v2), ValueError, "read_invalid_argument"),
                ((2, v2), ValueError, "read_invalid_cursor")]
    for (limit, cursor), error, code in refusals:
        with pytest.raises(error) as raised:
            engine.list_federation_keys("{}", cursor, limit, None)
        assert engine_support.code_of(raised.value) == code, (limit, cursor)
    for filter_json, cursor, message in (("null", None, "^FederationKeyFilter JSON decode: "),
                                         ('{"revoked": true, "revoked": false}', None,
                                          "^FederationKeyFilter JSON decode: duplicate field `revoked`"),
                                         ("{}", "null", "^FederationKeyCursor JSON decode: "),
                                         ("{}", '{"version": "v1", "last_valid_from": "2025-01-01T00:00:00Z"}',
                                          "^FederationKeyCursor JSON decode: missing field `last_key_id`")):
        with pytest.raises(ValueError, match=message):
            engine.list_federation_keys(filter_json, cursor, 10, None)
    with pytest.raises(TypeError):
        engine.list_federation_keys("{}", None, 10)
    assert engine.list_federation_keys('{"other": 1}', None, 1, None) == \
        engine.list_federation_keys("{}", None, 1, None)
    assert engine.list_federation_keys('{"algorithm": "ed25519"}', None, 3, None) == '{"items":[],"next_cursor":null}'
    assert json.loads(engine.list_federation_keys('{"agent_id_hash": "ref-a"}', None, 3, None))["items"][0][
        "key_id"] == "a"


@pytest.mark.parametrize("document", ["[1.50,-0,1E+2]", '{"v":1e100000}', "-1E-100000"])
def test_json_members_come_back_as_stored(engine, document):
    # Spliced in as text: Python's json would read the numbers as floats and write them in its own form.
    text = signed(key_record("k1", Signer(1))).replace('"daskor_row_hash": ', f'"attestation_evidence": {document}, '
                                                                               '"daskor_row_hash": ')
    engine.put_public_key(text)
    key = engine.lookup_public_key("k1")
    assert f'"attestation_evidence":{document}' in key and len(key) < 2000
    engine.add_peer_record_json(json.dumps({"key_id": "k1", "pubkey_ed25519_base64": Signer(1).pub_b64,
                                            "identity_type": "agent"}))
    engine.update_peer_policy("k1", document)
    peer = engine.peer_metadata_for_json("k1")
    assert f'"policy_blob":{document}' in peer and len(peer) < 1000


RECORD_BOUND = 1_048_576
BOUND_REFUSED = ("KeyRecord holds more than the 1048576 bytes of text a record may hold",)


def padded(key_id, pad, given_hash):
    """key_record(key_id) carrying 1 MB of evidence texts and `pad` bytes more, `given_hash` in daskor_row_hash."""
    return key_record(key_id, Signer(1), attestation_evidence=["e" * 50_000] * 20 + ["p" * pad],
                      daskor_row_hash=given_hash)


@pytest.mark.parametrize("given_hash", ["", "f" * 64, "x" * 1000], ids=["empty", "64 digits", "1000 letters"])
def test_the_key_record_bound_counts_the_record_as_stored(engine, given_hash):
    # The size of a record as the engine stores it and writes it back, its own 64-digit row hash included, from a
    # record of the same shape under a key id of the same length.
    engine.put_public_key(signed(padded("probe-0", 0, "")))
    stored_unpadded = len(engine.lookup_public_key("probe-0").encode())
    for n, over in enumerate([0, 1, 64, 65]):
        key_id = f"bound-{n}"
        text = signed(padded(key_id, RECORD_BOUND - stored_unpadded + over, given_hash))
        if over == 0:
            engine.put_public_key(text)
            assert len(engine.lookup_public_key(key_id).encode()) == RECORD_BOUND
            continue
        for replace in (False, True):
            with pytest.raises(ValueError) as refused:
                engine.put_public_key(text, replace=replace)
            assert refused.value.args == BOUND_REFUSED, (over, replace)
        assert engine.lookup_public_key(key_id) is None


# --- verification through the directory -----------------------------------------------------------------------------

@pytest.fixture
def hybrid_engine(dsn, tmp_path):
    """An engine whose local keys stand in for a peer's hybrid key pair (registered under another key id, so that
    no completion of its own rows touches it)."""
    (tmp_path / "ed").write_bytes(bytes(range(32)))
    (tmp_path / "pq").write_bytes(bytes(range(100, 132)))
    e = daskor.Engine(dsn, "k", local_key_id="self", local_key_path=str(tmp_path / "ed"),
                      local_pqc_key_id="self-pq", local_pqc_key_path=str(tmp_path / "pq"))
    yield e
    e.close()


def hybrid_record(engine, key_id, with_pqc, **extra):
    envelope = {"key_id": key_id}
    c = canonical(envelope)
    classical = engine.local_sign(c)
    record = {"key_id": key_id, "pubkey_ed25519_base64": engine.local_public_key_b64(), "algorithm": "hybrid",
              "identity_type": "partner", "identity_ref": key_id, "valid_from": "2025-01-01T00:00:00Z",
              "registration_envelope": envelope, "original_content_hash": hashlib.sha256(c).hexdigest(),
              "scrub_signature_classical": base64.b64encode(classical).decode(), "scrub_key_id": key_id,
              "scrub_timestamp": "2025-01-01T00:00:00Z", "daskor_row_hash": ""}
    if with_pqc:
        record.update(pubkey_ml_dsa_65_base64=engine.local_pqc_public_key_b64(),
                      scrub_signature_pqc=base64.b64encode(engine.local_pqc_sign(c + classical)).decode(),
                      pqc_completed_at="2025-01-01T00:00:01Z")
    record.update(extra)
    return record


def revoke(engine, key_id, effective_at):
    envelope = {"revoked": key_id}
    revocation = {"revocation_id": str(uuid.uuid4()), "revoked_key_id": key_id,
                  "revoking_key_id": key_id, "revoked_at": "2025-06-01T00:00:00Z", "effective_at": effective_at,
                  "revocation_envelope": envelope,
                  "original_content_hash": hashlib.sha256(canonical(envelope)).hexdigest(),
                  "scrub_signature_classical": base64.b64encode(engine.local_sign(canonical(envelope))).decode(),
                  "scrub_key_id": key_id, "scrub_timestamp": "2025-06-01T00:00:00Z", "observed_region": "eu",
                  "daskor_row_hash": ""}
    engine.put_revocation(json.dumps({"revocation": revocation}))


def test_the_three_policies_with_and_without_the_post_quantum_half(hybrid_engine):
    e = hybrid_engine
    complete, pending = hybrid_record(e, "complete", True), hybrid_record(e, "pending", False)
    for record in (complete, pending):
        e.put_public_key(signed(record))
    c = canonical({"key_id": "complete"})
    classical = e.local_sign(c)
    ed_b64 = base64.b64encode(classical).decode()
    pq_b64 = base64.b64encode(e.local_pqc_sign(c + classical)).decode()
    unbound = base64.b64encode(e.local_pqc_sign(c)).decode()
    cases = [
        ("complete", pq_b64, "strict", None, None, ("hybrid_verified", None)),
        ("complete", pq_b64, "soft_freshness", 1.0, 1e6, ("hybrid_verified", None)),
        ("complete", unbound, "strict", None, None, "verify_hybrid_crypto"),
        ("complete", None, "ed25519_fallback", None, None, "verify_hybrid_pqc_fields_mismatch"),
        ("pending", None, "strict", None, None, "verify_hybrid_pending_rejected"),
        ("pending", None, "ed25519_fallback", None, None, ("ed25519_fallback", None)),
        ("pending", None, "soft_freshness", 60.0, 59.5, ("ed25519_hybrid_pending", 59.5)),
        ("pending", None, "soft_freshness", 60.0, 60.0, "verify_hybrid_soft_freshness_expired"),
        ("pending", None, "soft_freshness", 60.0, -5.0, "verify_hybrid_soft_freshness_expired"),
        # A half its row holds no key to check (a relay stripped the row's)
        # leaves the message a pending row's, judged by the policy.
        ("pending", "", "ed25519_fallback", None, None, ("ed25519_fallback", None)),
        ("pending", pq_b64, "ed25519_fallback", None, None, ("ed25519_fallback", None)),
        ("pending", pq_b64, "strict", None, None, "verify_hybrid_pending_rejected"),
        ("nobody", pq_b64, "strict", None, None, "verify_unknown_key"),
    ]
    for key_id, pqc, policy, window, age, expected in cases:
        call = lambda: e.verify_hybrid_via_directory(c, key_id, ed_b64, pqc, policy, window, age)  # noqa: E731
        if isinstance(expected, tuple):
            assert tuple(call().values()) == expected, (key_id, policy, age)
        else:
            with pytest.raises(ValueError) as raised:
                call()
            assert engine_support.code_of(raised.value) == expected, (key_id, policy, age)
    assert e.verify_signed_key_record(signed(complete), "strict") == \
        {"outcome": "hybrid_verified", "row_age_seconds": None}
    assert e.verify_signed_key_record(signed(pending), "ed25519_fallback")["outcome"] == "ed25519_fallback"


def test_a_key_out_of_its_window_or_revoked_verifies_nothing(hybrid_engine):
    e = hybrid_engine
    cases = [("not-yet", {"valid_from": instant(24)}, None, "verify_hybrid_crypto"),
             ("expired", {"valid_until": instant(-1)}, None, "verify_hybrid_crypto"),
             ("expiring", {"valid_until": instant(1)}, None, "ed25519_fallback"),
             ("revoked", {}, "2025-06-01T00:00:00Z", "verify_hybrid_crypto"),
             ("revoked-later", {}, instant(24), "ed25519_fallback")]
    for key_id, window, revoked_from, expected in cases:
        record = hybrid_record(e, key_id, False, **window)
        e.put_public_key(signed(record))
        if revoked_from:
            revoke(e, key_id, revoked_from)
        if expected == "ed25519_fallback":
            assert e.verify_signed_key_record(signed(record), "ed25519_fallback")["outcome"] == expected, key_id
            continue
        with pytest.raises(ValueError) as raised:
            e.verify_signed_key_record(signed(record), "ed25519_fallback")
        assert engine_support.code_of(raised.value) == expected, key_id
    # Still stored and listed as they are: only their use is refused.
    listed = json.loads(e.list_federation_keys('{"revoked": true}', None, 10, None))["items"]
    assert sorted(k["key_id"] for k in listed) == ["revoked", "revoked-later"]


# --- mending a peer's key row ---------------------------------------------------------------------------------------

def raised_code(call):
    with pytest.raises((ValueError, RuntimeError)) as raised:
        call()
    return engine_support.code_of(raised.value)


def verifies_strictly(engine, key_id):
    c = canonical({"signed": "by the peer"})
    classical = engine.local_sign(c)
    outcome = engine.verify_hybrid_via_directory(c, key_id, base64.b64encode(classical).decode(),
                                                 base64.b64encode(engine.local_pqc_sign(c + classical)).decode(),
                                                 "strict", None, None)
    return outcome["outcome"] == "hybrid_verified"


def test_the_bare_row_of_a_peer_takes_the_ml_dsa_half_of_its_record(hybrid_engine):
    # canonical_bootstrap_peers wrote peer-b's row before peer-b's record came: its Ed25519 key only.
    e = hybrid_engine
    e.add_peer_record_json(json.dumps({"key_id": "peer-b", "pubkey_ed25519_base64": e.local_public_key_b64(),
                                       "identity_type": "partner"}))
    record = hybrid_record(e, "peer-b", True)
    assert raised_code(lambda: e.put_public_key(signed(record))) == "federation_conflict"
    assert not json.loads(e.lookup_public_key("peer-b")).get("pubkey_ml_dsa_65_base64")
    # A half that is no ML-DSA-65 key and signature is refused, the row left as it was.
    for key, signature in [(base64.b64encode(bytes(1951)).decode(), record["scrub_signature_pqc"]),
                           (record["pubkey_ml_dsa_65_base64"], base64.b64encode(bytes(3308)).decode()),
                           ("not base64", record["scrub_signature_pqc"])]:
        assert raised_code(lambda: e.attach_key_pqc_signature("peer-b", key, signature)) == \
            "federation_invalid_argument"
        assert json.loads(e.lookup_public_key("peer-b")).get("pqc_completed_at") is None
    assert e.attach_key_pqc_signature("peer-b", record["pubkey_ml_dsa_65_base64"], record["scrub_signature_pqc"]) \
        is None
    row = json.loads(e.lookup_public_key("peer-b"))
    assert row["pubkey_ml_dsa_65_base64"] == record["pubkey_ml_dsa_65_base64"] and row["pqc_completed_at"]
    assert verifies_strictly(e, "peer-b")
    assert raised_code(lambda: e.attach_key_pqc_signature("peer-b", record["pubkey_ml_dsa_65_base64"],
                                                          record["scrub_signature_pqc"])) == "federation_conflict"
    # A signed row still takes only a half that signs it.
    e.put_public_key(signed(hybrid_record(e, "signed-b", False)))
    assert raised_code(lambda: e.attach_key_pqc_signature("signed-b", record["pubkey_ml_dsa_65_base64"],
                                                          record["scrub_signature_pqc"])) == \
        "federation_invalid_argument"


def operator_like_row(engine, key_id, **extra):
    """A key row as add_peer_record writes it, column for column, that came another way (put_public_key, as a
    peer's replica of the row its own operator wrote)."""
    row = {"key_id": key_id, "pubkey_ed25519_base64": engine.local_public_key_b64(), "algorithm": "hybrid",
           "identity_type": "partner", "identity_ref": key_id, "valid_from": "2025-01-01T00:00:00Z",
           "registration_envelope": {"peer_added_by_operator": True}, "original_content_hash": "0" * 64,
           "scrub_signature_classical": "", "scrub_key_id": key_id, "scrub_timestamp": "2025-01-01T00:00:00Z",
           "daskor_row_hash": ""}
    row.update(extra)
    return row


def test_only_the_row_add_peer_record_wrote_takes_an_unverified_half(hybrid_engine):
    e = hybrid_engine
    record = hybrid_record(e, "peer-b", True)
    half = (record["pubkey_ml_dsa_65_base64"], record["scrub_signature_pqc"])
    unsigned_rows = [
        ("an operator's row that came by put_public_key", operator_like_row(e, "replica")),
        ("an empty classical signature under another envelope",
         operator_like_row(e, "other-envelope", registration_envelope={"key_id": "other-envelope"})),
        ("the operator's envelope with a content hash",
         operator_like_row(e, "hashed", original_content_hash="ab" * 32)),
        ("the operator's envelope under another scrub key", operator_like_row(e, "scrubbed", scrub_key_id="self")),
    ]
    e.register_federation_key("node", "self")

    def add_peer(key_id):
        e.add_peer_record_json(json.dumps({"key_id": key_id, "pubkey_ed25519_base64": e.local_public_key_b64(),
                                           "identity_type": "partner"}))

    # A row that came another way stays what it came as once the operator adds its peer (who adopts the row it
    # finds), and a replacement of the operator's row is the replacing record's, however bare it is.
    add_peer("replaced")
    unsigned_rows += [
        ("an operator's row that came by put_public_key, its peer added since", operator_like_row(e, "adopted")),
        ("an operator's row put in place of the one add_peer_record wrote", operator_like_row(e, "replaced")),
    ]
    for name, row in unsigned_rows:
        e.put_public_key(signed(row), replace=row["key_id"] == "replaced")
        if row["key_id"] == "adopted":
            add_peer("adopted")
        with pytest.raises(ValueError) as refused:
            e.attach_key_pqc_signature(row["key_id"], *half)
        assert engine_support.code_of(refused.value) == "federation_invalid_argument", name
        assert json.loads(e.lookup_public_key(row["key_id"])).get("pqc_completed_at") is None, name
    # The row add_peer_record wrote is the operator's.
    add_peer("peer-b")
    assert e.attach_key_pqc_signature("peer-b", *half) is None


def fallback_outcome(engine, key_id, signer):
    """What a signature of `signer` gets through the directory's row of `key_id` under ed25519_fallback."""
    c = canonical({"signed": "by the peer"})
    try:
        return engine.verify_hybrid_via_directory(c, key_id, signer.sign_b64(c), None, "ed25519_fallback", None,
                                                  None)["outcome"]
    except ValueError as refused:
        return engine_support.code_of(refused)


def queue_rows_naming(engine, key_id):
    """The queue's rows to and from `key_id`: (queue_id, sender, destination, status), by queue_id."""
    rows = json.loads("[]")
    for direction in ("destination_key_id", "sender_key_id"):
        rows += [(r["queue_id"], r["sender_key_id"], r["destination_key_id"], r["status"])
                 for r in engine.list_outbound(100, **{direction: key_id})]
    return sorted(set(rows))


def test_a_key_row_is_replaced_on_the_operators_word_while_queued_texts_name_it(hybrid_engine):
    e = hybrid_engine
    # peer-b made new keys under its key id; peer-c's row holds a wrong ML-DSA-65 key.
    old_b, new_b = key_record("peer-b", Signer(1)), key_record("peer-b", Signer(2))
    wrong_c = hybrid_record(e, "peer-c", False, pubkey_ml_dsa_65_base64=base64.b64encode(bytes(1952)).decode())
    right_c = hybrid_record(e, "peer-c", True)
    e.put_public_key(signed(old_b))
    e.put_public_key(signed(wrong_c))
    e.add_peer_record_json(json.dumps({"key_id": "peer-b", "identity_type": "agent",
                                       "pubkey_ed25519_base64": old_b["pubkey_ed25519_base64"]}))
    e.update_peer_alias("peer-b", '"the other office"')
    # Texts queued both ways, one of each ending.
    body = b'{"body":{"n":1},"signature":""}'
    sha = hashlib.sha256(b'{"n":1}').digest()
    ids = [e.enqueue_outbound(sender, destination, "inline_text", "2", body, sha, len(body), False, 3, 3600,
                              "2026-03-01T12:00:00+00:00", None)
           for sender, destination in (("peer-c", "peer-b"), ("peer-c", "peer-b"), ("peer-c", "peer-b"),
                                       ("peer-b", "peer-c"))]
    claimed = {r["queue_id"] for r in e.claim_pending_outbound(10, 60, "worker")}
    assert claimed == set(ids)
    e.mark_transport_delivered(ids[0], "https")
    e.cancel_outbound(ids[1])
    queued = queue_rows_naming(e, "peer-b")
    assert sorted(status for *_, status in queued) == ["abandoned", "delivered", "sending", "sending"]
    assert fallback_outcome(e, "peer-b", Signer(1)) == "ed25519_fallback"
    assert raised_code(lambda: verifies_strictly(e, "peer-c")) == "verify_hybrid_crypto"

    # The directory never writes over a row unasked, and the removal the row's queue rows refuse says why.
    with pytest.raises(ValueError) as conflict:
        e.put_public_key(signed(new_b))
    stored_b = json.loads(e.lookup_public_key("peer-b"))["daskor_row_hash"]
    assert conflict.value.args[0].startswith(
        f"federation_conflict: conflicts with existing row: key_id peer-b already exists with different content "
        f"(the row's daskor_row_hash {stored_b}, the record's ")
    with pytest.raises(RuntimeError) as refused:
        e.remove_peer_record("peer-b", True)
    assert refused.value.args == (
        "federation_backend: backend: remove_peer_record: key_id peer-b is named by 4 rows of the outbound queue (to "
        "or from it, in any state), which keep it; put_public_key(record, replace=True) replaces its key row instead",)

    for key_id, record in (("peer-b", new_b), ("peer-c", right_c)):
        assert e.put_public_key(signed(record), replace=True) is None
        row = json.loads(e.lookup_public_key(key_id))
        assert row["pubkey_ed25519_base64"] == record["pubkey_ed25519_base64"], key_id
        assert row.get("pubkey_ml_dsa_65_base64") == record.get("pubkey_ml_dsa_65_base64"), key_id
    # The old keys verify nothing at once, the new ones do.
    assert fallback_outcome(e, "peer-b", Signer(1)) == "verify_hybrid_crypto"
    assert fallback_outcome(e, "peer-b", Signer(2)) == "ed25519_fallback"
    assert verifies_strictly(e, "peer-c")
    # Every queued row keeps its peer and its state; the peer keeps its metadata.
    assert queue_rows_naming(e, "peer-b") == queued
    assert json.loads(e.peer_metadata_for_json("peer-b"))["alias"] == "the other office"
    # The same record again changes nothing; the old one is refused as any other content is.
    replaced = e.lookup_public_key("peer-b")
    assert e.put_public_key(signed(new_b), replace=True) is None
    assert e.lookup_public_key("peer-b") == replaced
    assert raised_code(lambda: e.put_public_key(signed(old_b))) == "federation_conflict"
    # A key the directory does not hold yet is stored as put_public_key stores it.
    fresh = key_record("peer-d", Signer(3))
    assert e.put_public_key(signed(fresh), replace=True) is None
    assert fallback_outcome(e, "peer-d", Signer(3)) == "ed25519_fallback"


def test_the_engines_own_key_row_is_replaced_only_by_its_own_keys(hybrid_engine):
    e = hybrid_engine
    e.put_public_key(signed(hybrid_record(e, "self", True)))
    own = e.lookup_public_key("self")
    others = [key_record("self", Signer(2), identity_type="node"),
              hybrid_record(e, "self", True, pubkey_ml_dsa_65_base64=base64.b64encode(bytes(1952)).decode())]
    for record in others:
        with pytest.raises(ValueError) as refused:
            e.put_public_key(signed(record), replace=True)
        code, _, text = refused.value.args[0].partition(": ")
        assert code == "federation_invalid_argument"
        assert "key_id self is this engine's own key" in text and "another key" in text, text
        assert e.lookup_public_key("self") == own
    # Everything the engine signs as itself still verifies through its row.
    assert verifies_strictly(e, "self")
    # Its own keys under another record are the operator's word, as for any key.
    assert e.put_public_key(signed(hybrid_record(e, "self", True, identity_type="node")), replace=True) is None
    assert json.loads(e.lookup_public_key("self"))["identity_type"] == "node"
    assert verifies_strictly(e, "self")


def test_a_replacement_is_refused_as_a_put_is(hybrid_engine):
    e = hybrid_engine
    e.put_public_key(signed(key_record("peer-b", Signer(1))))
    before = e.lookup_public_key("peer-b")
    for change, code in ((dict(algorithm="Hybrid"), "federation_invalid_argument"),
                         (dict(pubkey_ed25519_base64="AAAA"), "federation_invalid_argument"),
                         (dict(identity_type="accord_holder"), "federation_accord_holder_requires_attestation_evidence"),
                         (dict(scrub_key_id="nobody"), "federation_invalid_argument"),
                         (dict(scrub_signature_classical=base64.b64encode(bytes(64)).decode()),
                          "federation_signature_invalid")):
        record = dict(key_record("peer-b", Signer(2)), **change)
        assert raised_code(lambda: e.put_public_key(signed(record), replace=True)) == code, change
        assert e.lookup_public_key("peer-b") == before, change
    with pytest.raises(TypeError):
        e.put_public_key(signed(key_record("peer-b", Signer(2))), True)  # the word is given by name only


# --- a peer deployment ----------------------------------------------------------------------------------------------

PEER = """
import base64, json, sys
import daskor
engine = daskor.Engine("sqlite::memory:", "peer-platform", local_key_id="peer-agent-key",
                       local_key_path={seed!r})
engine.register_federation_key("agent", "peer-agent-hash", registration_envelope_json='{{"deployment": "peer"}}')
record = json.loads(engine.lookup_public_key("peer-agent-key"))
traces = []
for n in range(2):
    t = {{"trace_id": f"peer-t-{{n}}", "thought_id": "th", "task_id": "task", "agent_id_hash": "peer-agent-hash",
         "started_at": "2025-03-01T12:00:00Z", "completed_at": "2025-03-01T12:00:01Z", "trace_level": "generic",
         "trace_schema_version": "2.7.0", "signature_key_id": "peer-agent-key",
         "components": [{{"component_type": "rationale", "event_type": "THOUGHT_START",
                          "timestamp": "2025-03-01T12:00:00.100Z", "data": {{"attempt_index": 0}}}}]}}
    text = json.dumps({{k: t[k] for k in sorted(t) if k != "signature_key_id"}}, sort_keys=True,
                      separators=(",", ":")).encode()
    t["signature"] = base64.b64encode(engine.local_sign(text)).decode()
    traces.append(t)
print(json.dumps({{"record": record, "traces": traces}}))
"""


def test_a_peer_deployments_key_registers_here_and_its_traces_ingest_and_verify(engine, tmp_path):
    seed = tmp_path / "peer.key"
    seed.write_bytes(bytes(range(40, 72)))
    ran = engine_support.run_python(PEER.format(seed=str(seed)))
    assert ran.returncode == 0, ran.stderr
    peer = json.loads(ran.stdout.strip().splitlines()[-1])
    body = json.dumps({"events": [{"event_type": "complete_trace", "trace_level": "generic", "trace": t}
                                  for t in peer["traces"]],
                       "batch_timestamp": "2025-03-01T12:00:02Z", "consent_timestamp": "2025-03-01T12:00:02Z",
                       "trace_level": "generic", "trace_schema_version": "2.7.0"}).encode()
    with pytest.raises(ValueError) as raised:
        engine.receive_and_persist(body)
    assert raised.value.args == ("verify_unknown_key", "verify: unknown signing key id: peer-agent-key")

    record = json.dumps({"record": peer["record"]})
    assert engine.put_public_key(record) is None
    assert json.loads(engine.lookup_public_key("peer-agent-key")) == peer["record"]
    assert engine.verify_signed_key_record(record, "ed25519_fallback")["outcome"] == "ed25519_fallback"
    summary = engine.receive_and_persist(body)
    assert (summary["envelopes_processed"], summary["signatures_verified"]) == (2, 2)
    assert engine.verify_trace(json.dumps(peer["traces"][0]))["verified"] is True
    tampered = dict(peer["record"], registration_envelope={"deployment": "impostor"})
    with pytest.raises(ValueError) as raised:
        engine.verify_signed_key_record(json.dumps({"record": tampered}), "ed25519_fallback")
    assert raised.value.args == ("verify_hybrid_crypto: crypto: ed25519 signature mismatch",)
    # Its envelope names what it says: a copy saying otherwise is not the record its signature proves, whatever
    # keys verify the signature.
    edited = dict(peer["record"], identity_ref="another-agent")
    with pytest.raises(ValueError) as raised:
        engine.verify_signed_key_record(json.dumps({"record": edited}), "ed25519_fallback")
    assert raised.value.args == ('verify_hybrid_crypto: crypto: its registration_envelope names identity_ref '
                                 f'"{peer["record"]["identity_ref"]}", not the record\'s "another-agent": its signature '
                                 'proves another record',)

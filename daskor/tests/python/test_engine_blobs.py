"""The blob methods on both backends: refusals and their texts, the bodies
read back, holder claims signed by the local key or carried by the caller,
chunked uploads with byte ranges at their edges, eviction of one actor and
to the storage budget (what is withdrawn, deleted and kept), and the
background sweeper started and stopped.
"""

import base64
import datetime
import hashlib
import json
import time
import uuid

import pytest

import daskor
import engine_support

LOCAL = "self-key"
CAP = 1048576
NO_BLOB = "00" * 32


def sha(data):
    return hashlib.sha256(data).hexdigest()


def b64(data):
    return base64.b64encode(data).decode()


def instant(text):
    return datetime.datetime.fromisoformat(str(text).replace("Z", "+00:00"))


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":")).encode()


def now_iso(**delta):
    return (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(**delta)).isoformat()


def open_store(request, tmp_path, pqc):
    """(engine, rows) on a fresh store: the engine has a registered local key
    (and a post-quantum one with `pqc`); rows(sql) runs a statement outside the
    engine and gives its rows as tuples of text (tables named without a schema)."""
    if request.param == "sqlite":
        path = tmp_path / "engine.db"
        dsn = engine_support.sqlite_migrated(path)

        def rows(sql):
            return [tuple(None if v is None else str(v) for v in r)
                    for r in engine_support.sqlite_session(path).execute(sql).fetchall()]
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        clone = engine_support.pg_clone()
        dsn = clone.__enter__()
        request.addfinalizer(lambda: clone.__exit__(None, None, None))

        def rows(sql):
            out = engine_support.psql(dsn, "SET search_path = vistrel;\n" + sql + ";")
            # One line a row: a row of one NULL column is an empty line.
            return [tuple(None if v == "" else v for v in line.split("|")) for line in out.splitlines()]

    rows.sqlite = request.param == "sqlite"
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    kwargs = {}
    if pqc:
        pq_seed = tmp_path / "pq.seed"
        pq_seed.write_bytes(bytes(range(100, 132)))
        kwargs = {"local_pqc_key_id": "self-pq", "local_pqc_key_path": str(pq_seed)}
    engine = daskor.Engine(dsn, "k", local_key_id=LOCAL, local_key_path=str(seed), **kwargs)
    engine.register_federation_key("node", "self")
    yield engine, rows
    engine.close()


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    yield from open_store(request, tmp_path, pqc=False)


@pytest.fixture(params=["sqlite", "postgres"])
def pqc_store(request, tmp_path):
    yield from open_store(request, tmp_path, pqc=True)


def add_key(rows, key_id, pubkey="pk"):
    """A directory key row written past the engine."""
    blob = "X'00'" if rows.sqlite else "'\\x00'::bytea"
    rows(f"""INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref,
             valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id,
             scrub_timestamp, daskor_row_hash)
             VALUES ('{key_id}', '{pubkey}', 'hybrid', 'node', '{key_id}', '2020-01-01T00:00:00Z', '{{}}', {blob}, 'sig',
                     '{key_id}', '2020-01-01T00:00:00Z', 'h')""")


def local_payload(data, media_type=None):
    return json.dumps({"sha256": sha(data), "body": {"inline": b64(data)}, "media_type": media_type})


def claim_payload(address, body, key_id, attestation_id, when="2026-01-01T00:00:00Z", media_type=None, sign=None):
    """A blob with its holder's claim, signed by `sign` (its holder's key) over the claim's envelope; without
    it, placeholders that no key made, for a claim refused before its signature is looked at."""
    claim = {"attesting_key_id": key_id, "attestation_id": attestation_id, "original_content_hash_hex": "AB01",
             "scrub_signature_classical": "c2ln", "scrub_signature_pqc": None, "scrub_key_id": key_id,
             "scrub_timestamp": when}
    if sign is not None:
        signed = canonical({"evidence_refs": [address], "kind": "holds_bytes"})
        claim.update(original_content_hash_hex=hashlib.sha256(signed).hexdigest().upper(),
                     scrub_signature_classical=b64(sign(signed)))
    return json.dumps({"sha256": address, "body": body, "media_type": media_type, "attestation": claim})


def sign_blob(engine, data, attestation_id=None, key_id=LOCAL):
    attestation_id = attestation_id or str(uuid.uuid4())
    engine.put_blob_signing(sha(data), b64(data), None, None, key_id, now_iso(), attestation_id)
    return attestation_id


def count(rows, table):
    return int(rows(f"SELECT count(*) FROM {table}")[0][0])


# --- refusals -------------------------------------------------------------------

BIG = b"x" * (CAP + 1)
EXACT = b"y" * CAP
MEDIA_TYPES = [("holding a NUL", "text/\u0000plain"), ("one byte past an identifier", "t" * 1025),
               ("of 65,537 bytes", "t" * 65_537), ("of 1 MiB", "t" * 1048576)]
REFUSALS = [
    # (name, call, exception, text: exact, or a prefix ending in ": ")
    ("odd hex", lambda e: e.get_blob_json("a" * 63), ValueError, "sha256 hex decode: Odd number of digits"),
    ("31 bytes", lambda e: e.has_blob_json("a" * 62), ValueError,
     "sha256 must be 32 bytes (64 hex chars), got 31 bytes"),
    ("0x prefix", lambda e: e.list_holders_json("0x" + "a" * 62), ValueError,
     "sha256 hex decode: Invalid character 'x' at position 1"),
    ("payload not JSON", lambda e: e.put_blob_json("{"), ValueError, "put_blob_json decode: "),
    ("chunk_dag body", lambda e: e.store_blob_local_json(json.dumps(
        {"sha256": NO_BLOB, "body": {"chunk_dag": {"v": 1, "total_size": 0, "chunks": []}}})), ValueError,
     "store_blob_local_json decode: "),
    ("bad base64", lambda e: e.store_blob_local_json(json.dumps({"sha256": NO_BLOB, "body": {"inline": "@@"}})),
     ValueError, "store_blob_local_json inline base64 decode: "),
    ("hash mismatch", lambda e: e.store_blob_local_json(json.dumps(
        {"sha256": sha(b"a"), "body": {"inline": b64(b"b")}})), ValueError, "blob_hash_mismatch"),
    ("over the cap", lambda e: e.store_blob_local_json(local_payload(BIG)), ValueError, "blob_inline_size_exceeded"),
    ("external past i64", lambda e: e.store_blob_local_json(json.dumps(
        {"sha256": NO_BLOB, "body": {"external": {"uri": "s3://b/k", "size_bytes": 2 ** 63}}})), ValueError,
     "blob_invalid_argument"),
    ("chunk size past u32", lambda e: e.put_blob_chunks_json(json.dumps(
        {"manifest": {"v": 1, "total_size": 2 ** 32, "chunks": [{"sha": NO_BLOB, "size": 2 ** 32}]},
         "chunks": []})), ValueError, "put_blob_chunks_json decode: "),
    ("claim by an unknown key", lambda e: e.put_blob_json(
        claim_payload(sha(b"c"), {"inline": b64(b"c")}, "stranger", str(uuid.uuid4()))), ValueError,
     "blob_attestation_emission_failed"),
    # The text rule over what a payload stores with the blob, as put_blob_signing's arguments get it.
    *[(f"claimed blob's media type {name}", lambda e, m=media_type: e.put_blob_json(
        claim_payload(sha(b"c"), {"inline": b64(b"c")}, LOCAL, str(uuid.uuid4()), media_type=m)),
       ValueError, "blob_invalid_argument") for name, media_type in MEDIA_TYPES],
    *[(f"local blob's media type {name}", lambda e, m=media_type: e.store_blob_local_json(local_payload(b"l", m)),
       ValueError, "blob_invalid_argument") for name, media_type in MEDIA_TYPES],
    ("external URI holding a NUL", lambda e: e.store_blob_local_json(json.dumps(
        {"sha256": NO_BLOB, "body": {"external": {"uri": "s3://b/\u0000", "size_bytes": 1}}})), ValueError,
     "blob_invalid_argument"),
    ("external URI of 70,000 bytes", lambda e: e.put_blob_json(claim_payload(
        NO_BLOB, {"external": {"uri": "s3://" + "u" * 70_000, "size_bytes": 1}}, LOCAL, str(uuid.uuid4()))),
     ValueError, "blob_invalid_argument"),
    ("external media type holding a NUL", lambda e: e.store_blob_local_json(json.dumps(
        {"sha256": NO_BLOB, "body": {"external": {"uri": "s3://b/k", "size_bytes": 1, "media_type": "a\u0000"}}})),
     ValueError, "blob_invalid_argument"),
    ("external chunk URI holding a NUL", lambda e: e.put_blob_chunks_json(json.dumps(
        {"manifest": {"v": 1, "total_size": 1, "chunks": [{"sha": NO_BLOB, "size": 1}]},
         "chunks": [{"sha": NO_BLOB, "body": {"external": {"uri": "s3://\u0000", "size_bytes": 1}}}]})), ValueError,
     "blob_invalid_argument"),
    ("claim's key holding a NUL", lambda e: e.put_blob_json(
        claim_payload(sha(b"c"), {"inline": b64(b"c")}, LOCAL + "\u0000", str(uuid.uuid4()))), ValueError,
     "blob_invalid_argument"),
    ("claim's signature past free text's bound", lambda e: e.put_blob_json(json.dumps(
        {**json.loads(claim_payload(sha(b"c"), {"inline": b64(b"c")}, LOCAL, str(uuid.uuid4()))),
         "attestation": {**json.loads(claim_payload(sha(b"c"), {"inline": b64(b"c")}, LOCAL, str(uuid.uuid4())))[
             "attestation"], "scrub_signature_classical": "s" * 70_000}})), ValueError, "blob_invalid_argument"),
    ("both bodies", lambda e: e.put_blob_signing(NO_BLOB, "", "{}", None, "", "bad", "bad"), ValueError,
     "put_blob_signing: pass either body_inline_b64 or external_ref_json, not both"),
    ("no body", lambda e: e.put_blob_signing(NO_BLOB, None, None, None, LOCAL, "bad", "bad"), ValueError,
     "put_blob_signing: one of body_inline_b64 / external_ref_json required"),
    ("bad time", lambda e: e.put_blob_signing(NO_BLOB, "", None, None, LOCAL, "yesterday", "bad"), ValueError,
     "put_blob_signing now_iso parse: "),
    ("bad uuid", lambda e: e.put_blob_signing(NO_BLOB, "", None, None, LOCAL, now_iso(), "bad"), ValueError,
     "put_blob_signing attestation_id_uuid parse: "),
    ("empty signing key", lambda e: e.put_blob_signing(sha(b""), "", None, None, "", now_iso(), str(uuid.uuid4())),
     ValueError, "blob_invalid_argument"),
    # The engine signs only in its local key's name.
    ("signing for another key", lambda e: e.put_blob_signing(sha(b""), "", None, None, "k", now_iso(),
                                                             str(uuid.uuid4())), ValueError, "blob_invalid_argument"),
    ("range start after end", lambda e: e.get_blob_range(NO_BLOB, 5, 4), ValueError, "blob_invalid_argument"),
    ("negative range", lambda e: e.get_blob_range(NO_BLOB, -1, 4), OverflowError, ""),
    ("evict at a bad time", lambda e: e.evict_actor_json(LOCAL, "soon"), ValueError, "evict_actor now_iso parse: "),
    ("evict another key", lambda e: e.evict_actor_json("k", now_iso()), ValueError, "blob_invalid_argument"),
    ("negative budget", lambda e: e.set_storage_budget_bytes(-1), OverflowError, ""),
    ("budget past u64", lambda e: e.set_storage_budget_bytes(2 ** 64), OverflowError, ""),
]


@pytest.mark.parametrize("name, call, error, text", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refusals_name_their_fault_and_store_nothing(store, name, call, error, text):
    engine, rows = store
    with pytest.raises(error) as info:
        call(engine)
    message = str(info.value)
    if text.startswith("blob_"):
        assert engine_support.code_of(info.value) == text, message
    elif text.endswith(": ") or not text:
        assert message.startswith(text), message
    else:
        assert message == text
    assert count(rows, "federation_blobs") == 0
    assert count(rows, "federation_attestations") == 0


def test_an_inline_body_of_exactly_the_cap_is_stored(store):
    engine, rows = store
    engine.store_blob_local_json(local_payload(EXACT))
    assert rows("SELECT size_bytes FROM federation_blobs")[0][0] == str(CAP)


# --- bodies ---------------------------------------------------------------------

def test_bodies_read_back_as_stored_and_every_read_counts(store):
    engine, rows = store
    engine.store_blob_local_json(local_payload(b"hello", "text/plain"))
    engine.store_blob_local_json(local_payload(b""))
    external = "ab" * 32
    engine.store_blob_local_json(json.dumps({"sha256": external.upper(), "body": {"external": {
        "uri": "s3://bucket/key", "size_bytes": 10, "media_type": "ignored"}}, "media_type": "video/mp4"}))
    no_media = "cd" * 32
    engine.store_blob_local_json(json.dumps({"sha256": no_media, "body": {"external": {
        "uri": "https://host/x", "size_bytes": 3}}}))

    assert engine.get_blob_json(sha(b"hello").upper()) == '{"inline":"aGVsbG8="}'
    assert engine.get_blob_json(sha(b"")) == '{"inline":""}'
    assert engine.get_blob_json(external) == \
        '{"external":{"media_type":"video/mp4","size_bytes":10,"uri":"s3://bucket/key"}}'
    assert engine.get_blob_json(no_media) == '{"external":{"size_bytes":3,"uri":"https://host/x"}}'
    assert engine.get_blob_json(NO_BLOB) is None and engine.has_blob_json(NO_BLOB) is False
    assert engine.has_blob_json(sha(b"hello")) is True
    # Reads are counted beside the blob rows, which a read never rewrites.
    reads = ("SELECT r.access_count FROM federation_blob_reads r JOIN federation_blobs b ON b.sha256 = r.sha256 "
             "WHERE b.{}")
    assert rows(reads.format("storage_kind = 's3'")) == [("1",)]
    assert rows(reads.format("size_bytes = 5")) == [("2",)]
    assert rows("SELECT DISTINCT access_count FROM federation_blobs") == [("0",)]
    assert count(rows, "federation_blobs") == 4


# --- holder claims --------------------------------------------------------------

def test_a_blob_signed_by_the_local_key_is_announced_and_listed(store):
    engine, rows = store
    data = b"announced"
    attestation_id = str(uuid.uuid4())
    engine.put_blob_signing(sha(data).upper(), b64(data), None, "text/plain", LOCAL, "2030-01-01T12:00:00+02:00",
                            "{" + attestation_id.upper() + "}")
    (row,) = rows("SELECT attestation_id, attested_key_id, attestation_type, scrub_key_id, "
                  "scrub_signature_classical, scrub_signature_pqc, attestation_envelope FROM federation_attestations "
                  "WHERE attestation_type LIKE 'holds_bytes:%'")
    assert row[0] == attestation_id
    assert row[1:4] == (LOCAL, "holds_bytes:sha256:" + sha(data)[:8], LOCAL)
    # The address's envelope, naming what the claim says so that its signature proves it.
    named = json.loads(row[6])
    assert (named.pop("evidence_refs"), named.pop("kind")) == ([sha(data)], "holds_bytes")
    assert instant(named.pop("scrub_timestamp")) == instant(named.pop("asserted_at")) == instant("2030-01-01T10:00:00Z")
    assert named == {"attested_key_id": LOCAL, "attesting_key_id": LOCAL, "attestation_type": row[2],
                     "scrub_key_id": LOCAL, "cohort_scope": "federation"}
    stored = json.loads(row[6])
    assert base64.b64decode(row[4]) == engine.local_sign(canonical(stored))
    assert row[5] is None
    assert json.loads(engine.list_holders_json(sha(data))) == [LOCAL]
    assert json.loads(engine.list_local_holders_json(sha(data))) == [LOCAL]
    assert json.loads(engine.list_held_by_json(LOCAL)) == [sha(data)]

    with pytest.raises(ValueError, match="^blob_attestation_emission_failed: "):
        engine.put_blob_signing(sha(data), b64(data), None, None, LOCAL, now_iso(), attestation_id)
    assert count(rows, "federation_blobs") == 1

    # An external body: the row keeps the call's media type, not the reference's.
    address = "12" * 32
    engine.put_blob_signing(address, None, '{"uri": "s3://b/k", "size_bytes": 7, "media_type": "x/y"}', "video/mp4",
                            LOCAL, now_iso(), str(uuid.uuid4()))
    assert engine.get_blob_json(address) == '{"external":{"media_type":"video/mp4","size_bytes":7,"uri":"s3://b/k"}}'
    assert sorted(json.loads(engine.list_held_by_json(LOCAL))) == sorted([sha(data), address])


def test_the_claims_post_quantum_half_is_attached_after_the_write(pqc_store):
    engine, rows = pqc_store
    attestation_id = sign_blob(engine, b"quantum")
    query = f"SELECT scrub_signature_pqc FROM federation_attestations WHERE attestation_id = '{attestation_id}'"
    deadline = time.monotonic() + 10
    while rows(query)[0][0] is None and time.monotonic() < deadline:
        time.sleep(0.05)
    (pqc,) = rows(query)[0]
    assert pqc is not None and len(base64.b64decode(pqc)) == 3309


def test_a_claim_the_caller_signed_is_stored_as_given_and_only_once(store):
    engine, rows = store
    peer = engine_support.HostKey(0x44)
    add_key(rows, "peer", peer.pub_b64)
    data = b"peer bytes"
    first = str(uuid.uuid4())
    engine.put_blob_json(claim_payload(sha(data), {"inline": b64(data)}, "peer", first, sign=peer.sign))
    engine.put_blob_json(claim_payload(sha(data), {"external": {"uri": "s3://x", "size_bytes": 1}}, "peer",
                                       str(uuid.uuid4()), sign=peer.sign))
    assert rows("SELECT storage_kind FROM federation_blobs") == [("inline",)]
    assert count(rows, "federation_attestations WHERE attesting_key_id = 'peer'") == 2
    with pytest.raises(ValueError, match="^blob_attestation_emission_failed: "):
        engine.put_blob_json(claim_payload(sha(data), {"inline": b64(data)}, "peer", first, sign=peer.sign))
    # A claim whose signature is not the holder's is refused before its bytes are written.
    blobs = count(rows, "federation_blobs")
    with pytest.raises(ValueError, match="^blob_invalid_argument: .*scrub-signature verification failed"):
        engine.put_blob_json(claim_payload(sha(b"other bytes"), {"inline": b64(b"other bytes")}, "peer",
                                           str(uuid.uuid4())))
    assert count(rows, "federation_blobs") == blobs
    assert json.loads(engine.list_holders_json(sha(data))) == ["peer"]
    # Bytes stored without a claim are held here but announced by nobody.
    engine.store_blob_local_json(local_payload(b"quiet"))
    assert engine.list_holders_json(sha(b"quiet")) == "[]"
    assert engine.list_local_holders_json(sha(b"quiet")) == "[]"
    assert engine.list_local_holders_json(NO_BLOB) == "[]"


# --- chunks and ranges ----------------------------------------------------------

def upload(engine, parts):
    manifest = {"v": 1, "total_size": sum(len(p) for p in parts),
                "chunks": [{"sha": sha(p), "size": len(p)} for p in parts]}
    engine.put_blob_chunks_json(json.dumps({"manifest": manifest, "chunks": [
        {"sha": sha(p).upper(), "body": {"inline": b64(p)}} for p in parts]}))
    return hashlib.sha256(canonical(manifest)).hexdigest(), manifest


RANGES = [
    # (start, end_inclusive, bytes or the error)
    (0, 0, b"a"),
    (8, 8, b"i"),
    (2, 3, b"cd"),
    (3, 6, b"defg"),
    (1, 7, b"bcdefgh"),
    (4, 2 ** 64 - 1, b"efghi"),
    (9, 9, "blob_range_not_satisfiable"),
    (100, 200, "blob_range_not_satisfiable"),
]


def test_chunked_uploads_serve_ranges_at_the_edges(store):
    engine, rows = store
    address, manifest = upload(engine, [b"abc", b"", b"defg", b"hi"])
    assert json.loads(engine.get_blob_json(address)) == {"chunk_dag": manifest}
    assert engine.get_blob_json(address).startswith('{"chunk_dag":{"chunks":[')
    for start, end, expected in RANGES:
        if isinstance(expected, bytes):
            assert engine.get_blob_range(address, start, end) == expected, (start, end)
        else:
            with pytest.raises(ValueError, match=f"^{expected}: "):
                engine.get_blob_range(address, start, end)
    assert engine.get_blob_range(NO_BLOB, 0, 0) is None
    # The same upload again changes nothing.
    assert upload(engine, [b"abc", b"", b"defg", b"hi"])[0] == address
    assert count(rows, "federation_blobs") == 5


def test_an_external_range_is_clamped_and_left_to_the_caller(store):
    engine, _ = store
    address = "ef" * 32
    engine.store_blob_local_json(json.dumps({"sha256": address, "body": {"external": {
        "uri": "https://cdn/x", "size_bytes": 50}}}))
    answer = engine.get_blob_range(address, 10, 1000)
    assert list(answer.items()) == [("external_uri", "https://cdn/x"), ("range_start", 10),
                                    ("range_end_inclusive", 49)]
    engine.store_blob_local_json(local_payload(b""))
    with pytest.raises(ValueError, match="^blob_range_not_satisfiable: "):
        engine.get_blob_range(sha(b""), 0, 0)


def test_a_large_upload_is_read_back_across_its_chunks(store):
    engine, _ = store
    parts = [bytes([i]) * 65536 for i in range(1, 9)]
    address, _ = upload(engine, parts)
    whole = b"".join(parts)
    for start, end in [(0, len(whole) - 1), (65535, 65536), (65536 * 3 + 7, 65536 * 6 - 3)]:
        assert engine.get_blob_range(address, start, end) == whole[start:end + 1]


# --- eviction -------------------------------------------------------------------

def withdrawals(rows):
    """(references_attestation_id, attesting_key_id, classical signature) of every withdraws row."""
    out = []
    for envelope, key_id, signature in rows(
            "SELECT attestation_envelope, attesting_key_id, scrub_signature_classical FROM federation_attestations "
            "WHERE attestation_type = 'withdraws'"):
        out.append((json.loads(envelope)["references_attestation_id"], key_id, signature))
    return out


def verify_withdrawal(engine, rows, claim_id, signature):
    (claim_type,) = rows(f"SELECT attestation_type FROM federation_attestations WHERE attestation_id = '{claim_id}'")[0]
    (text,) = rows("SELECT attestation_envelope FROM federation_attestations WHERE attestation_type = 'withdraws' "
                   f"AND scrub_signature_classical = '{signature}'")[0]
    stored = json.loads(text)
    assert (stored["kind"], stored["references_attestation_id"], stored["references_attestation_type"]) == (
        "withdraws", claim_id, claim_type)
    # It names what it says, so that its signature proves it.
    assert (stored["attestation_type"], stored["attested_key_id"], stored["attesting_key_id"]) == (
        "withdraws", LOCAL, LOCAL)
    assert base64.b64decode(signature) == engine.local_sign(canonical(stored))


def test_a_store_over_its_budget_evicts_the_coldest_and_withdraws_exactly_their_claims(store):
    engine, rows = store
    hot, cold, unclaimed, warm = (bytes([n]) * 100 for n in (1, 2, 3, 4))
    sign_blob(engine, hot)
    cold_claim = sign_blob(engine, cold)
    engine.store_blob_local_json(local_payload(unclaimed))
    sign_blob(engine, warm)
    # A claim on another address of the cold blob's claim type, asserted later:
    # taking back "the latest claim of that type" would take back this one.
    sibling = sha(cold)[:8] + "0" * 56
    engine.put_blob_json(claim_payload(sibling, {"external": {"uri": "s3://x", "size_bytes": 0}}, LOCAL,
                                       str(uuid.uuid4()), "2099-01-01T00:00:00Z", sign=engine.local_sign))
    for _ in range(5):
        engine.get_blob_json(sha(hot))
        engine.has_blob_json(sibling)
    engine.has_blob_json(sha(warm))
    engine.has_blob_json(sha(warm))

    # 400 bytes stored; 272 x 0.92 leaves room for 250, so 150 must go: the
    # two blobs never read since they were written.
    engine.set_storage_budget_bytes(272)
    assert engine.sweep_evictions_once() == 2
    assert [engine.has_blob_json(sha(b)) for b in (hot, cold, unclaimed, warm)] == [True, False, False, True]
    assert engine.has_blob_json(sibling)
    (withdrawn,) = withdrawals(rows)
    assert withdrawn[:2] == (cold_claim, LOCAL)
    verify_withdrawal(engine, rows, cold_claim, withdrawn[2])
    assert engine.list_holders_json(sha(cold)) == "[]"
    assert json.loads(engine.list_holders_json(sibling)) == [LOCAL]
    assert sha(cold) not in json.loads(engine.list_held_by_json(LOCAL))
    # Inside the watermark now: nothing more goes.
    assert engine.sweep_evictions_once() == 0
    engine.set_storage_budget_bytes(2 ** 64 - 1)
    engine.set_storage_budget_bytes(0)
    assert engine.sweep_evictions_once() == 2  # the warm blob, then the hot one; the empty sibling is not needed
    assert engine.list_holders_json(sibling) == json.dumps([LOCAL])


def test_an_inactive_budget_evicts_nothing(store):
    engine, rows = store
    engine.store_blob_local_json(local_payload(b"kept"))
    assert engine.sweep_evictions_once() == 0
    assert count(rows, "federation_blobs") == 1


def test_evicting_the_local_actor_withdraws_each_claim_once(store):
    engine, rows = store
    first, second = b"one", b"two"
    claims = [sign_blob(engine, first), sign_blob(engine, second), sign_blob(engine, first)]
    engine.store_blob_local_json(local_payload(b"not claimed"))
    report = engine.evict_actor_json(LOCAL, "2030-01-01T12:00:00+02:00")
    assert report == '{"blobs_evicted":2,"withdraws_emitted":3,"withdraws_failed":0}'
    assert sorted(w[0] for w in withdrawals(rows)) == sorted(claims)
    assert count(rows, "federation_blobs") == 1
    assert engine.list_held_by_json(LOCAL) == "[]"
    # Again: the withdrawals are stored already and the rows are gone.
    assert json.loads(engine.evict_actor_json(LOCAL, now_iso())) == \
        {"blobs_evicted": 0, "withdraws_emitted": 3, "withdraws_failed": 0}
    assert len(withdrawals(rows)) == 3


def test_a_claim_its_key_may_not_sign_at_the_time_it_names_is_refused_at_its_put(pqc_store):
    """A claim dated before the local key's valid_from, which no withdrawal dated alike could follow, is refused at its
    put: it leaves neither bytes nor a claim, nor a row pending its post-quantum half for the sweep. A claim dated now
    is stored, and withdrawn when its bytes go."""
    engine, rows = pqc_store
    # The local key's own post-quantum half is attached after its registration, by a task of its own: the sweep
    # below is to find nothing the refused put left, not that half still on its way.
    pending_key = "SELECT count(*) FROM federation_keys WHERE pqc_completed_at IS NULL"
    deadline = time.monotonic() + 60
    while rows(pending_key) != [("0",)] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert rows(pending_key) == [("0",)]
    data = b"dated before its key"
    with pytest.raises(ValueError) as refused:
        engine.put_blob_signing(sha(data), b64(data), None, None, LOCAL, "2000-01-01T00:00:00Z", str(uuid.uuid4()))
    assert str(refused.value).startswith("blob_invalid_argument"), refused.value
    assert count(rows, "federation_blobs") == 0
    assert rows("SELECT count(*) FROM federation_attestations WHERE attestation_type LIKE 'holds_bytes:%'") == [("0",)]
    assert engine.run_pqc_sweep()["scanned"] == 0
    claim = sign_blob(engine, data)
    assert json.loads(engine.evict_actor_json(LOCAL, now_iso())) == \
        {"blobs_evicted": 1, "withdraws_emitted": 1, "withdraws_failed": 0}
    assert [w[0] for w in withdrawals(rows)] == [claim]


# --- the background sweeper -----------------------------------------------------

def test_the_sweeper_starts_with_a_budget_and_stops_with_the_engine(tmp_path):
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    done = engine_support.run_python(f"""
        import daskor
        engine = daskor.Engine("sqlite:///{tmp_path / 'engine.db'}", "k", local_key_id="{LOCAL}",
                               local_key_path="{seed}")
        engine.set_storage_budget_bytes(1000)       # starts the loop
        engine.set_storage_budget_bytes(2000)       # replaces it
        engine.set_storage_budget_bytes(2 ** 64 - 1)  # stops it
        engine.set_storage_budget_bytes(3000)
        engine.close()
        try:
            engine.set_storage_budget_bytes(1)
        except daskor.EngineClosed:
            print("closed")
    """, env={"VISTREL_LOG": "daskor=info"})
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "closed"
    assert done.stderr.count("daskor v3.4.0 sweeper: shutdown signal received") == 3, done.stderr

"""Chunk streams on both backends: appends and seals, the stream's RFC 6962
log checked against a verifier written here from the RFC alone, producer
tree heads through the key directory, delivery receipts against published
heads, and a stream written by one engine proven to another.
"""

import base64
import datetime
import hashlib
import json
import sqlite3
import struct
import threading
import time

import pytest

import daskor
import engine_support

U64 = 2**64 - 1
I64 = 2**63 - 1


# --- RFC 6962, section 2.1, over the leaf data as given -------------------------------------------

def leaf(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def split(n):
    """The largest power of two smaller than n."""
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(d):
    if not d:
        return bytes(32)
    if len(d) == 1:
        return leaf(d[0])
    k = split(len(d))
    return node(mth(d[:k]), mth(d[k:]))


def audit_path(m, d):
    """PATH(m, D[n]) with the side of each hash: True when it lies to the right."""
    if len(d) == 1:
        return []
    k = split(len(d))
    if m < k:
        return audit_path(m, d[:k]) + [(True, mth(d[k:]))]
    return audit_path(m - k, d[k:]) + [(False, mth(d[:k]))]


def subproof(m, d, whole):
    n = len(d)
    if m == n:
        return [] if whole else [mth(d)]
    k = split(n)
    if m <= k:
        return subproof(m, d[:k], whole) + [mth(d[k:])]
    return subproof(m - k, d[k:], False) + [mth(d[:k])]


def verify_consistency(m, n, proof, old_root, new_root):
    """RFC 9162 section 2.1.4.2: does `proof` take the tree of m leaves to the one of n?"""
    if m == n:
        return not proof and old_root == new_root
    path = list(proof)
    if m & (m - 1) == 0:
        path.insert(0, old_root)
    if not path:
        return False
    fn, sn = m - 1, n - 1
    while fn & 1:
        fn >>= 1
        sn >>= 1
    fr = sr = path[0]
    for c in path[1:]:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            fr, sr = node(c, fr), node(c, sr)
            while fn and not fn & 1:
                fn >>= 1
                sn >>= 1
        else:
            sr = node(sr, c)
        fn >>= 1
        sn >>= 1
    return sn == 0 and fr == old_root and sr == new_root


def fold(proof):
    running = bytes(proof["leaf_hash"])
    for right, sibling in proof["siblings"]:
        running = node(running, bytes(sibling)) if right else node(bytes(sibling), running)
    return running


# --- fixtures ---------------------------------------------------------------------------------------

def b64(raw):
    return base64.b64encode(raw).decode()


def sha(raw):
    return hashlib.sha256(raw).digest()


def seed(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return str(path)


class Sqlite:
    def __init__(self, path):
        self.dsn = f"sqlite:///{path}"
        self.path = path

    def scalar(self, sql):
        row = engine_support.sqlite_session(self.path).execute(sql).fetchone()
        return None if row is None else row[0]

    def key_row(self, key_id):
        cursor = engine_support.sqlite_session(self.path).cursor()
        cursor.row_factory = sqlite3.Row
        return dict(cursor.execute("SELECT * FROM federation_keys WHERE key_id = ?", (key_id,)).fetchone())

    def insert_key_row(self, row):
        engine_support.sqlite_session(self.path).execute(
            f"INSERT INTO federation_keys ({', '.join(row)}) VALUES ({', '.join('?' * len(row))})", list(row.values()))


class Postgres:
    def __init__(self, dsn):
        self.dsn = dsn

    def scalar(self, sql):
        text = engine_support.psql(self.dsn, sql.replace("FROM ", "FROM vistrel.", 1)).strip()
        return text or None

    def key_row(self, key_id):
        return engine_support.psql(
            self.dsn, f"SELECT row_to_json(k) FROM vistrel.federation_keys k WHERE key_id = '{key_id}'").strip()

    def insert_key_row(self, row):
        engine_support.psql(
            self.dsn, "INSERT INTO vistrel.federation_keys SELECT * FROM "
                      f"json_populate_record(NULL::vistrel.federation_keys, $j${row}$j$)")


@pytest.fixture
def store(dialect_store):
    dialect, dsn, path = dialect_store
    return Sqlite(path) if dialect == "sqlite" else Postgres(dsn)


KEY_ID = "producer"


def producer_engine(store, tmp_path, pqc=True):
    """An engine whose local hybrid key is registered in its own directory, its ML-DSA-65 half attached."""
    kwargs = {"local_key_id": KEY_ID, "local_key_path": seed(tmp_path, "ed.seed", bytes(range(32)))}
    if pqc:
        kwargs.update(local_pqc_key_id="producer-pq", local_pqc_key_path=seed(tmp_path, "pq.seed", bytes(range(7, 39))))
    engine = daskor.Engine(store.dsn, "platform", **kwargs)
    engine.register_federation_key("agent", "ref-1")
    deadline = time.monotonic() + 30
    while pqc and not store.scalar(f"SELECT pubkey_ml_dsa_65_base64 FROM federation_keys WHERE key_id = '{KEY_ID}'"):
        assert time.monotonic() < deadline, "the key's ML-DSA-65 half was never attached"
        time.sleep(0.05)
    return engine


def hybrid(engine, message, mode="HybridRequired"):
    classical = engine.local_sign(message)
    pqc = engine.local_pqc_sign(message + classical) if mode != "ClassicalOnly" else b""
    return {"crypto_kind": [81, 76, 77, 49],
            "classical": {"algorithm": "Ed25519", "signature": list(classical), "public_key": []},
            "pqc": {"algorithm": "MlDsa65", "signature": list(pqc), "public_key": []},
            "mode": mode}


SIGNED_AT = (1_797_000_000, 123_456_789)  # a time with nanoseconds, which TIMESTAMPTZ would cut


def rfc3339(seconds, nanos):
    whole = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S")
    return f"{whole}.{nanos:09d}Z" if nanos else f"{whole}Z"


def sth_bytes(log_id, tree_size, root, seconds, nanos):
    raw = log_id.encode()
    return struct.pack("<I", len(raw)) + raw + struct.pack("<Q", tree_size) + root + struct.pack("<qI", seconds, nanos)


def signed_head(engine, stream, tree_size, root, when=SIGNED_AT, mode="HybridRequired", tamper=False):
    log_id = f"stream:{stream}"
    signature = hybrid(engine, sth_bytes(log_id, tree_size, root, *when), mode)
    if tamper:
        signature["classical"]["signature"][0] ^= 1
    return json.dumps({"log_id": log_id, "tree_size": tree_size, "root_hash": list(root),
                       "timestamp": rfc3339(*when), "signature": signature})


def receipt_bytes(subscriber, stream, epoch, root, k):
    sub, st = subscriber.encode(), stream.encode()
    return (b"quelm-delivery-receipt/v1" + struct.pack("<I", len(sub)) + sub + struct.pack("<I", len(st)) + st
            + struct.pack("<Q", epoch) + root + struct.pack("<Q", k))


def receipt(engine, stream, k, root, epoch=0, subscriber=KEY_ID, tamper=False):
    signature = hybrid(engine, receipt_bytes(subscriber, stream, epoch, root, k))
    if tamper:
        signature["pqc"]["signature"][5] ^= 1
    return json.dumps({"stream_id": stream, "subscriber_key_id": subscriber, "epoch": epoch, "k": k,
                       "chunk_root": list(root), "signature": signature})


def chunks(n, tag=b"c"):
    return [tag + bytes([i]) * (i + 1) for i in range(n)]


def append_all(engine, stream, data, first_seq=0, step=1):
    for i, raw in enumerate(data):
        assert engine.put_blob_chunk(stream, first_seq + i * step, b64(raw), 0) == sha(raw).hex()


def refused(call, error=ValueError, code="blob_invalid_argument"):
    with pytest.raises(error) as info:
        call()
    assert engine_support.code_of(info.value) == code


# --- the log against RFC 6962 -----------------------------------------------------------------------

def test_proofs_are_rfc6962_for_every_leaf_and_size(store):
    engine = daskor.Engine(store.dsn, "platform")
    data = chunks(9)
    append_all(engine, "log", data, first_seq=10, step=7)  # seq gaps leave no gaps in the log
    leaves = [sha(raw) for raw in data]  # the leaf data is the chunk's hash
    for n in range(1, 10):
        for m in range(n):
            proof = json.loads(engine.stream_inclusion_proof("log", m, n))
            assert proof["entry_index"] == m
            assert bytes(proof["leaf_hash"]) == leaf(leaves[m])
            assert [(side, bytes(h)) for side, h in proof["siblings"]] == audit_path(m, leaves[:n])
            assert bytes(proof["root"]) == mth(leaves[:n]) == fold(proof)
        for m in range(1, n + 1):
            proof = json.loads(engine.stream_consistency_proof("log", m, n))
            assert (proof["old_tree_size"], proof["new_tree_size"]) == (m, n)
            hashes = [bytes(h) for h in proof["proof_hashes"]]
            assert hashes == subproof(m, leaves[:n], True)
            assert verify_consistency(m, n, hashes, mth(leaves[:m]), mth(leaves[:n]))


def test_the_proof_cases_of_three_four_five_and_eight_leaves(store):
    engine = daskor.Engine(store.dsn, "platform")
    append_all(engine, "s", chunks(8))
    h = [leaf(sha(raw)) for raw in chunks(8)]

    def path(m, n):
        return [(side, bytes(x)) for side, x in json.loads(engine.stream_inclusion_proof("s", m, n))["siblings"]]

    def consistency(m, n):
        return [bytes(x) for x in json.loads(engine.stream_consistency_proof("s", m, n))["proof_hashes"]]

    assert path(2, 3) == [(False, node(h[0], h[1]))]
    assert path(0, 3) == [(True, h[1]), (True, h[2])]
    assert path(4, 5) == [(False, node(node(h[0], h[1]), node(h[2], h[3])))]
    assert consistency(3, 4) == [h[2], h[3], node(h[0], h[1])]
    assert consistency(4, 8) == [node(node(h[4], h[5]), node(h[6], h[7]))]
    assert consistency(2, 3) == [h[2]]
    assert consistency(4, 4) == []


@pytest.mark.parametrize("call, result", [
    (lambda e: e.stream_inclusion_proof("s", 3, 3), None),          # leaf_index == tree_size
    (lambda e: e.stream_inclusion_proof("s", 0, 4), None),          # more than the stream holds
    (lambda e: e.stream_inclusion_proof("s", 0, 0), None),
    (lambda e: e.stream_inclusion_proof("unknown", 0, 1), None),
    (lambda e: e.stream_consistency_proof("s", 1, 4), None),
    (lambda e: e.stream_consistency_proof("unknown", 1, 1), None),
])
def test_proofs_beyond_the_stream_are_none(store, call, result):
    engine = daskor.Engine(store.dsn, "platform")
    append_all(engine, "s", chunks(3))
    assert call(engine) is result


@pytest.mark.parametrize("from_size, to_size", [(0, 2), (3, 2), (0, 0)])
def test_consistency_outside_its_range_is_a_backend_error(store, from_size, to_size):
    engine = daskor.Engine(store.dsn, "platform")
    append_all(engine, "s", chunks(3))
    refused(lambda: engine.stream_consistency_proof("s", from_size, to_size), RuntimeError, "blob_backend")


def test_a_stream_from_before_the_kept_log_is_read_and_then_kept(store):
    """Chunk rows written without the kept log (as an older engine left them) read the same, and the next
    append builds the log from them."""
    engine = daskor.Engine(store.dsn, "platform")
    data = chunks(6)
    append_all(engine, "old", data[:5])
    expected = {(m, n): engine.stream_inclusion_proof("old", m, n) for n in range(1, 6) for m in range(n)}
    for table in ("federation_stream_tree", "federation_stream_heads", "federation_stream_epoch_counts"):
        sql = f"DELETE FROM {table} WHERE stream_id = 'old'"
        if isinstance(store, Sqlite):
            with sqlite3.connect(store.path) as db:
                db.execute(sql)
        else:
            engine_support.psql(store.dsn, sql.replace("FROM ", "FROM vistrel."))
    assert {(m, n): engine.stream_inclusion_proof("old", m, n) for n in range(1, 6) for m in range(n)} == expected
    append_all(engine, "old", data[5:], first_seq=5)
    leaves = [sha(raw) for raw in data]
    assert bytes(json.loads(engine.stream_inclusion_proof("old", 5, 6))["root"]) == mth(leaves)
    assert store.scalar("SELECT leaf_count FROM federation_stream_heads WHERE stream_id = 'old'") in (6, "6")


# --- chunks and seals -------------------------------------------------------------------------------

def test_a_stream_is_append_only(store):
    engine = daskor.Engine(store.dsn, "platform")
    append_all(engine, "s", chunks(2), first_seq=10, step=10)  # seq 10, 20
    root = json.loads(engine.stream_inclusion_proof("s", 0, 2))["root"]
    refused(lambda: engine.put_blob_chunk("s", 20, b64(b"other bytes"), 0))  # the position is taken
    refused(lambda: engine.put_blob_chunk("s", 5, b64(b"rewrite"), 0))     # below the last seq
    assert json.loads(engine.stream_inclusion_proof("s", 0, 2))["root"] == root
    assert engine.stream_inclusion_proof("s", 0, 3) is None
    assert store.scalar(f"SELECT COUNT(*) FROM federation_blobs WHERE sha256 = {blob_literal(store, sha(b'rewrite'))}") \
        in (0, "0")
    engine.put_blob_chunk("s", 21, b64(b"next"), 0)
    assert engine.stream_inclusion_proof("s", 2, 3) is not None


def test_concurrent_appends_keep_one_log(store):
    """Appends racing on one stream each take their own leaf: the log holds exactly the accepted chunks, in seq
    order (a refused one arrived below a later seq)."""
    engine = daskor.Engine(store.dsn, "platform")
    accepted = []

    def producer(first):
        for seq in range(first, 60, 4):
            raw = f"chunk {seq}".encode()
            try:
                engine.put_blob_chunk("race", seq, b64(raw), 0)
                accepted.append((seq, sha(raw)))
            except ValueError:
                pass

    threads = [threading.Thread(target=producer, args=(first,)) for first in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    leaves = [digest for _, digest in sorted(accepted)]
    assert bytes(json.loads(engine.stream_inclusion_proof("race", 0, len(leaves)))["root"]) == mth(leaves)
    assert engine.stream_inclusion_proof("race", 0, len(leaves) + 1) is None


def blob_literal(store, raw):
    return f"X'{raw.hex()}'" if isinstance(store, Sqlite) else f"'\\x{raw.hex()}'::bytea"


@pytest.mark.parametrize("seq, size, epoch, error, code", [
    (I64, 0, I64, None, None),  # an empty chunk at the top of both ranges
    (I64 + 1, 1, 0, ValueError, "blob_invalid_argument"),
    (0, 1, I64 + 1, ValueError, "blob_invalid_argument"),
    (0, 1_048_576, 0, None, None),
    (0, 1_048_577, 0, ValueError, "blob_inline_size_exceeded"),
])
def test_chunk_limits(store, seq, size, epoch, error, code):
    engine = daskor.Engine(store.dsn, "platform")
    body = bytes(size)
    if error is None:
        assert engine.put_blob_chunk("s", seq, b64(body), epoch) == sha(body).hex()
    else:
        refused(lambda: engine.put_blob_chunk("s", seq, b64(body), epoch), error, code)
        assert engine.stream_inclusion_proof("s", 0, 1) is None


def test_an_epoch_holds_at_most_2_to_the_24_chunks(store):
    engine = daskor.Engine(store.dsn, "platform")
    engine.put_blob_chunk("s", 0, b64(b"first"), 7)
    sql = "UPDATE federation_stream_epoch_counts SET chunk_count = 16777215 WHERE stream_id = 's' AND epoch = 7"
    if isinstance(store, Sqlite):
        with sqlite3.connect(store.path) as db:
            db.execute(sql)
    else:
        engine_support.psql(store.dsn, sql.replace("UPDATE ", "UPDATE vistrel."))
    engine.put_blob_chunk("s", 1, b64(b"the last of epoch 7"), 7)
    refused(lambda: engine.put_blob_chunk("s", 2, b64(b"one too many"), 7))
    engine.put_blob_chunk("s", 2, b64(b"one too many"), 8)
    assert engine.stream_inclusion_proof("s", 2, 3) is not None


def test_chunk_argument_errors(store):
    engine = daskor.Engine(store.dsn, "platform")
    with pytest.raises(ValueError, match="^put_blob_chunk body base64 decode: "):
        engine.put_blob_chunk("s", 0, "YQ", 0)
    with pytest.raises(OverflowError):
        engine.put_blob_chunk("s", U64 + 1, "", 0)
    with pytest.raises(OverflowError):
        engine.stream_inclusion_proof("s", -1, 1)


def test_seal_writes_the_chunk_dag_manifest(store):
    engine = daskor.Engine(store.dsn, "platform")
    refused(lambda: engine.seal_stream("s"))
    engine.put_blob_chunk("s", 10, b64(b"12345"), 0)
    engine.put_blob_chunk("s", 11, b64(b"1234567"), 3)
    manifest = ('{"chunks":[{"sha":"%s","size":5},{"sha":"%s","size":7}],"total_size":12,"v":1}'
                % (sha(b"12345").hex(), sha(b"1234567").hex())).encode()
    address = engine.seal_stream("s")
    assert address == sha(manifest).hex()
    assert engine.seal_stream("s") == address
    assert store.scalar(f"SELECT size_bytes FROM federation_blobs WHERE sha256 = {blob_literal(store, sha(manifest))}") \
        in (12, "12")
    assert store.scalar("SELECT COUNT(*) FROM federation_stream_chunks WHERE sealed_at IS NULL") in (0, "0")
    engine.put_blob_chunk("s", 12, b64(b""), 3)  # a sealed stream still takes chunks
    assert engine.seal_stream("s") != address


# --- tree heads -------------------------------------------------------------------------------------

def test_a_signed_head_is_stored_and_read_back_as_signed(store, tmp_path):
    engine = producer_engine(store, tmp_path)
    data = chunks(5)
    append_all(engine, "s", data)
    root = mth([sha(raw) for raw in data])
    assert engine.latest_stream_sth("s") is None
    head = signed_head(engine, "s", 5, root)
    assert engine.put_stream_sth(head, KEY_ID) is None
    assert engine.put_stream_sth(head, KEY_ID) is None  # the same head again changes nothing
    later = signed_head(engine, "s", 5, root, when=(SIGNED_AT[0] + 60, 0))
    assert engine.put_stream_sth(later, KEY_ID) is None
    assert engine.put_stream_sth(signed_head(engine, "s", 3, mth([sha(raw) for raw in data[:3]])), KEY_ID) is None

    latest = json.loads(engine.latest_stream_sth("s"))
    submitted = json.loads(head)
    assert latest == {**submitted, "witness_signatures": []}
    # The head read back verifies as signed: its timestamp keeps its nanoseconds on every backend.
    assert latest["timestamp"] == "2026-12-11T14:40:00.123456789Z"
    assert sth_bytes(latest["log_id"], 5, bytes(latest["root_hash"]), *SIGNED_AT) == \
        sth_bytes("stream:s", 5, root, *SIGNED_AT)


@pytest.mark.parametrize("name, head", [
    ("root of other chunks", lambda e, root: signed_head(e, "s", 4, sha(b"not the root"))),
    ("more leaves than stored", lambda e, root: signed_head(e, "s", 5, root)),
    ("bad classical half", lambda e, root: signed_head(e, "s", 4, root, tamper=True)),
    ("classical half alone", lambda e, root: signed_head(e, "s", 4, root, mode="ClassicalOnly")),
    ("not a stream log", lambda e, root: signed_head(e, "s", 4, root).replace('"stream:s"', '"Stream:s"')),
    ("empty stream id", lambda e, root: signed_head(e, "", 0, bytes(32))),
])
def test_heads_the_gate_refuses(store, tmp_path, name, head):
    engine = producer_engine(store, tmp_path)
    append_all(engine, "s", chunks(4))
    refused(lambda: engine.put_stream_sth(head(engine, mth([sha(raw) for raw in chunks(4)])), KEY_ID))
    assert engine.latest_stream_sth("s") is None


def test_an_equivocating_head_is_refused_and_the_first_stays(store, tmp_path):
    engine = producer_engine(store, tmp_path)
    append_all(engine, "s", chunks(4))
    honest = signed_head(engine, "s", 4, mth([sha(raw) for raw in chunks(4)]))
    engine.put_stream_sth(honest, KEY_ID)
    forked = mth([sha(raw) for raw in chunks(3)] + [sha(b"another fourth chunk")])
    refused(lambda: engine.put_stream_sth(signed_head(engine, "s", 4, forked), KEY_ID))
    assert json.loads(engine.latest_stream_sth("s"))["root_hash"] == json.loads(honest)["root_hash"]


def test_heads_need_a_directory_key_with_both_halves(store, tmp_path):
    engine = producer_engine(store, tmp_path, pqc=False)
    append_all(engine, "s", chunks(2))
    root = mth([sha(raw) for raw in chunks(2)])
    refused(lambda: engine.put_stream_sth(signed_head(engine, "s", 2, root, mode="ClassicalOnly"), KEY_ID))
    refused(lambda: engine.put_stream_sth(signed_head(engine, "s", 2, root, mode="ClassicalOnly"), "nobody"))
    assert engine.latest_stream_sth("s") is None


def test_a_zero_size_head_has_the_zero_root(store, tmp_path):
    engine = producer_engine(store, tmp_path)
    assert engine.put_stream_sth(signed_head(engine, "new", 0, bytes(32)), KEY_ID) is None
    refused(lambda: engine.put_stream_sth(signed_head(engine, "new2", 0, sha(b"")), KEY_ID))


def test_head_json_errors(store):
    engine = daskor.Engine(store.dsn, "platform")
    with pytest.raises(ValueError, match="^put_stream_sth: sth_json parse: "):
        engine.put_stream_sth('{"log_id": "stream:s"}', KEY_ID)


# --- receipts ---------------------------------------------------------------------------------------

def published(store, tmp_path, size=4):
    engine = producer_engine(store, tmp_path)
    append_all(engine, "s", chunks(6))
    root = mth([sha(raw) for raw in chunks(size)])
    engine.put_stream_sth(signed_head(engine, "s", size, root), KEY_ID)
    return engine, root


@pytest.mark.parametrize("k, root_of, stream, accepted", [
    (3, 4, "s", True),    # the last chunk the head covers
    (0, 4, "s", True),
    (4, 4, "s", False),   # a head of four leaves covers chunks 0 to 3
    (0, 5, "s", False),   # a root no head published
    (0, 4, "t", False),   # published for another stream
])
def test_receipts_against_published_heads(store, tmp_path, k, root_of, stream, accepted):
    engine, _ = published(store, tmp_path)
    root = mth([sha(raw) for raw in chunks(root_of)])
    put = lambda: engine.put_delivery_receipt(receipt(engine, stream, k, root))  # noqa: E731
    if accepted:
        assert put() is None
        assert put() is None
        assert len(json.loads(engine.list_delivery_receipts_for(stream, 10))) == 1
    else:
        refused(put)
        assert engine.list_delivery_receipts_for(stream, 10) == "[]"


def test_a_larger_head_opens_what_a_smaller_one_did_not(store, tmp_path):
    engine, _ = published(store, tmp_path, size=2)
    root6 = mth([sha(raw) for raw in chunks(6)])
    refused(lambda: engine.put_delivery_receipt(receipt(engine, "s", 5, root6)))
    engine.put_stream_sth(signed_head(engine, "s", 6, root6), KEY_ID)
    assert engine.put_delivery_receipt(receipt(engine, "s", 5, root6)) is None


def test_receipt_equivocation_signatures_and_ranges(store, tmp_path):
    engine, root4 = published(store, tmp_path)
    root2 = mth([sha(raw) for raw in chunks(2)])
    engine.put_stream_sth(signed_head(engine, "s", 2, root2), KEY_ID)
    first = receipt(engine, "s", 1, root2)
    engine.put_delivery_receipt(first)
    refused(lambda: engine.put_delivery_receipt(receipt(engine, "s", 1, root4)))  # another root for k 1
    assert engine.put_delivery_receipt(receipt(engine, "s", 1, root2, epoch=9)) is None  # same root: kept as it was
    refused(lambda: engine.put_delivery_receipt(receipt(engine, "s", 0, root2, tamper=True)))
    refused(lambda: engine.put_delivery_receipt(receipt(engine, "s", 0, root2, subscriber="nobody")))
    refused(lambda: engine.put_delivery_receipt(receipt(engine, "s", I64 + 1, root2)))
    refused(lambda: engine.put_delivery_receipt(receipt(engine, "s", 0, root2, epoch=I64 + 1)))
    listed = json.loads(engine.list_delivery_receipts_for("s", 10))
    assert listed == [json.loads(first)]
    assert engine.put_delivery_receipt(json.dumps(listed[0])) is None


def test_receipts_list_by_k_then_subscriber(store, tmp_path):
    engine, root = published(store, tmp_path)
    for k in (3, 0, 2):
        engine.put_delivery_receipt(receipt(engine, "s", k, root))
    assert [r["k"] for r in json.loads(engine.list_delivery_receipts_for("s", 10))] == [0, 2, 3]
    assert [r["k"] for r in json.loads(engine.list_delivery_receipts_for("s", 2))] == [0, 2]
    assert engine.list_delivery_receipts_for("s", 0) == "[]"
    for limit in (-1, -(2 ** 63)):  # one refusal on both backends, not every row on one and a failure on the other
        refused(lambda: engine.list_delivery_receipts_for("s", limit), ValueError, "blob_invalid_argument")


@pytest.mark.parametrize("mutate", [
    lambda r: {**r, "chunk_root": r["chunk_root"][:31]},
    lambda r: {**r, "chunk_root": r["chunk_root"][:31] + [256]},
    lambda r: {**r, "k": -1},
    lambda r: {k: v for k, v in r.items() if k != "signature"},
])
def test_receipt_json_errors(store, tmp_path, mutate):
    engine = daskor.Engine(store.dsn, "platform")
    good = {"stream_id": "s", "subscriber_key_id": "a", "epoch": 0, "k": 0, "chunk_root": [0] * 32,
            "signature": {"crypto_kind": [81, 76, 77, 49],
                          "classical": {"algorithm": "Ed25519", "signature": [], "public_key": []},
                          "pqc": {"algorithm": "MlDsa65", "signature": [], "public_key": []},
                          "mode": "HybridRequired"}}
    with pytest.raises(ValueError, match="^put_delivery_receipt: receipt_json parse: "):
        engine.put_delivery_receipt(json.dumps(mutate(good)))


# --- identity aggregate -----------------------------------------------------------------------------

def test_identity_aggregate(store, tmp_path):
    engine = producer_engine(store, tmp_path)
    first = json.loads(engine.local_identity_aggregate())
    assert list(first) == ["aggregate_version", "key_id", "pqc_key_id", "ed25519_pubkey_b64", "ml_dsa_65_pubkey_b64",
                           "telvane_x25519_pubkey_b64", "telvane_ed25519_pubkey_b64", "content_x25519_pubkey_b64",
                           "content_ml_kem_768_pubkey_b64", "did_key", "identity_hash", "evaluated_at_unix_ms"]
    assert (first["key_id"], first["pqc_key_id"], first["did_key"]) == (KEY_ID, "producer-pq", None)
    assert first["ed25519_pubkey_b64"] == engine.local_public_key_b64()
    assert first["ml_dsa_65_pubkey_b64"] == engine.local_pqc_public_key_b64()
    assert len(base64.b64decode(first["content_ml_kem_768_pubkey_b64"])) == 1184

    def slot(label, value):
        if value is None:
            return label.encode() + b"\x00\x00"
        return label.encode() + b"\x00\x01" + struct.pack("<Q", len(value)) + value.encode()

    canonical = b"LocalIdentityAggregate:v1.0\x00\x01\x00\x00\x00" + b"".join([
        slot("sign.ed25519", first["ed25519_pubkey_b64"]), slot("sign.ml_dsa_65", first["ml_dsa_65_pubkey_b64"]),
        slot("ret.x25519", None), slot("ret.ed25519", None),
        slot("kem.x25519", first["content_x25519_pubkey_b64"]),
        slot("kem.ml_kem_768", first["content_ml_kem_768_pubkey_b64"])])
    assert first["identity_hash"] == hashlib.sha256(canonical).hexdigest()

    transport = (b64(bytes(range(32))), b64(bytes(range(1, 33))))
    second = json.loads(engine.local_identity_aggregate(*transport))
    assert (second["content_x25519_pubkey_b64"], second["content_ml_kem_768_pubkey_b64"]) == \
        (first["content_x25519_pubkey_b64"], first["content_ml_kem_768_pubkey_b64"])
    assert (second["telvane_x25519_pubkey_b64"], second["telvane_ed25519_pubkey_b64"]) == transport
    assert second["identity_hash"] != first["identity_hash"]
    assert second["evaluated_at_unix_ms"] >= first["evaluated_at_unix_ms"]


@pytest.mark.parametrize("transport", [
    (b64(bytes(32)), None),
    (b64(bytes(31)), b64(bytes(32))),
    (b64(bytes(32)), b64(bytes(32)).rstrip("=")),
    ("content", b64(bytes(32))),
])
def test_identity_aggregate_refuses_bad_transport_keys(store, tmp_path, transport):
    engine = producer_engine(store, tmp_path, pqc=False)
    content = json.loads(engine.local_identity_aggregate())["content_x25519_pubkey_b64"]
    keys = tuple(content if t == "content" else t for t in transport)
    refused(lambda: engine.local_identity_aggregate(*keys), RuntimeError, "blob_backend")


def test_identity_aggregate_needs_the_local_key(store):
    engine = daskor.Engine(store.dsn, "platform")
    with pytest.raises(ValueError, match="no local signing key configured"):
        engine.local_identity_aggregate()
    assert store.scalar("SELECT COUNT(*) FROM federation_content_master") in (0, "0")


# --- two engines ------------------------------------------------------------------------------------

PRODUCER = """
import base64, json, sys, time
sys.path.insert(0, {tests!r})
import daskor, test_engine_streams as t

class Store:
    dsn = {dsn!r}
    def scalar(self, sql):
        return {scalar}
store = Store()
engine = t.producer_engine(store, __import__("pathlib").Path({tmp!r}))
data = t.chunks(7)
t.append_all(engine, "live", data)
root = bytes(json.loads(engine.stream_inclusion_proof("live", 0, 7))["root"])
head = t.signed_head(engine, "live", 7, root)
engine.put_stream_sth(head, t.KEY_ID)
print(json.dumps({{"head": engine.latest_stream_sth("live"), "chunks": [t.b64(c) for c in data],
                   "proofs": [engine.stream_inclusion_proof("live", i, 7) for i in range(7)]}}))
"""


def test_a_stream_written_by_one_engine_is_proven_to_another(store, tmp_path):
    """The producer runs in a process of its own, on a database of its own; the receiver has the chunks
    and the producer's signed key row, and proves the stream from the producer's head alone."""
    if isinstance(store, Sqlite):
        producer = Sqlite(tmp_path / "producer.db")
        engine_support.sqlite_migrated(producer.path)
        scalar = "__import__('sqlite3').connect({!r}).execute(sql).fetchone()[0]".format(str(producer.path))
        clone = None
    else:
        clone = engine_support.pg_clone()
        producer = Postgres(clone.__enter__())
        scalar = ("__import__('engine_support').psql(self.dsn, sql.replace('FROM ', 'FROM vistrel.', 1)).strip() "
                  "or None")
    try:
        (tmp_path / "producer").mkdir()
        code = PRODUCER.format(tests=str(__import__("pathlib").Path(__file__).parent), dsn=producer.dsn,
                               scalar=scalar, tmp=str(tmp_path / "producer"))
        ran = engine_support.run_python(code)
        assert ran.returncode == 0, ran.stderr
        sent = json.loads(ran.stdout.strip().splitlines()[-1])
        key_row = producer.key_row(KEY_ID)
    finally:
        if clone is not None:
            clone.__exit__(None, None, None)

    receiver = daskor.Engine(store.dsn, "platform")
    store.insert_key_row(key_row)
    head = json.loads(sent["head"])
    # The head names the producer's stream; the receiver holds the bytes under the same id.
    for seq, raw in enumerate(sent["chunks"]):
        receiver.put_blob_chunk("live", seq, raw, 0)
    assert receiver.put_stream_sth(sent["head"], KEY_ID) is None
    assert json.loads(receiver.latest_stream_sth("live")) == head
    for i, proof in enumerate(sent["proofs"]):
        proof = json.loads(proof)
        assert fold(proof) == bytes(head["root_hash"])
        assert proof == json.loads(receiver.stream_inclusion_proof("live", i, 7))
        assert bytes(proof["leaf_hash"]) == leaf(sha(base64.b64decode(sent["chunks"][i])))
    # A receiver holding other bytes refuses the producer's head.
    other = json.dumps({**head, "log_id": "stream:altered"})
    for seq, raw in enumerate(sent["chunks"][:6] + [b64(b"altered")]):
        receiver.put_blob_chunk("altered", seq, raw, 0)
    refused(lambda: receiver.put_stream_sth(other, KEY_ID))


KEX_INITIATOR = """
import json, daskor
engine = daskor.Engine("sqlite::memory:", "k")
print(json.dumps([engine.initiate_classical_kex_b64({x_pub!r}),
                  engine.initiate_hybrid_kex_b64({x_pub!r}, {kem_pub!r})]))
"""


def test_key_exchange_between_two_engines():
    x_priv, x_pub, kem_priv, kem_pub = engine_support.recipient_keys_b64()
    ran = engine_support.run_python(KEX_INITIATOR.format(x_pub=x_pub, kem_pub=kem_pub))
    assert ran.returncode == 0, ran.stderr
    classical, hybrid_sent = (json.loads(m) for m in json.loads(ran.stdout.strip().splitlines()[-1]))
    responder = daskor.Engine("sqlite::memory:", "k")

    def sent(message):
        return json.dumps({k: v for k, v in message.items() if k != "session_key_b64"})

    answer = json.loads(responder.respond_classical_kex_b64(x_priv, sent(classical)))
    assert answer == {"session_key_b64": classical["session_key_b64"]}
    answer = json.loads(responder.respond_hybrid_kex_b64(x_priv, kem_priv, kem_pub, sent(hybrid_sent)))
    assert answer == {"session_key_b64": hybrid_sent["session_key_b64"]}

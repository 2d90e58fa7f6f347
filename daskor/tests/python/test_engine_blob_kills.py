"""A writer of blobs killed with SIGKILL at random points, on both backends: after each kill every blob stored with
a holder's claim (put_blob_signing, put_blob_json) has its claim, every chunked upload is whole or absent, and every
write the writer saw acknowledged is stored.

The writer is a child interpreter that says on its output which write it begins and which it has finished; the test
kills it after one of those lines, chosen at random (the seed is in the failure's message), and a random part of a few
writes' time later, so the kill lands anywhere in a write or between two, and then looks at the store through an engine
of its own.
"""

import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import daskor
import engine_support

LOCAL = "self-key"
# A kill meets a window as short as the step between two statements of one
# write about once in 50 kills here: 150 a backend meet one almost always.
KILLS = 150
WRITER = r"""
import base64, hashlib, json, os, sys, uuid, datetime
import daskor

def sha(b):
    return hashlib.sha256(b).hexdigest()

def b64(b):
    return base64.b64encode(b).decode()

def say(*words):
    sys.stdout.write(" ".join(words) + "\n")
    sys.stdout.flush()

dsn, local, seed = sys.argv[1:4]
engine = daskor.Engine(dsn, "k", local_key_id=local, local_key_path=seed)
n = 0
while True:
    n += 1
    kind = ("signing", "json", "chunks")[n % 3]
    if kind == "chunks":
        parts = [os.urandom(5000) for _ in range(3)]
        manifest = {"v": 1, "total_size": 15000, "chunks": [{"sha": sha(p), "size": 5000} for p in parts]}
        address = hashlib.sha256(json.dumps(manifest, sort_keys=True, separators=(",", ":")).encode()).hexdigest()
        say("begin", kind, address, *[sha(p) for p in parts])
        engine.put_blob_chunks_json(json.dumps({"manifest": manifest, "chunks": [
            {"sha": sha(p), "body": {"inline": b64(p)}} for p in parts]}))
    else:
        data = os.urandom(16384)
        address = sha(data)
        say("begin", kind, address)
        when = datetime.datetime.now(datetime.timezone.utc).isoformat()
        if kind == "signing":
            engine.put_blob_signing(address, b64(data), None, None, local, when, str(uuid.uuid4()))
        else:
            signed = json.dumps({"evidence_refs": [address], "kind": "holds_bytes"}, sort_keys=True,
                                separators=(",", ":")).encode()
            engine.put_blob_json(json.dumps({"sha256": address, "body": {"inline": b64(data)}, "media_type": None,
                "attestation": {"attesting_key_id": local, "attestation_id": str(uuid.uuid4()),
                                "original_content_hash_hex": hashlib.sha256(signed).hexdigest(),
                                "scrub_signature_classical": b64(engine.local_sign(signed)),
                                "scrub_signature_pqc": None, "scrub_key_id": local, "scrub_timestamp": when}}))
    say("done", address)
"""


@pytest.fixture
def store(dialect_store, tmp_path):
    """(DSN, seed path) of a fresh store of each dialect whose local key is registered."""
    _, dsn, _ = dialect_store
    seed = tmp_path / "ed.seed"
    seed.write_bytes(bytes(range(32)))
    engine = daskor.Engine(dsn, "k", local_key_id=LOCAL, local_key_path=str(seed))
    engine.register_federation_key("node", "self")
    engine.close()
    daskor.reset_engine()
    return dsn, str(seed)


def kill_a_writer(dsn, seed, rng, log):
    """Runs a writer (its errors to the file `log`) until the line the test chose, kills it; the writes it began
    (kind, addresses) and the addresses of those it finished."""
    with open(log, "w") as errors:
        child = subprocess.Popen([sys.executable, "-c", WRITER, dsn, LOCAL, seed], env=engine_support.child_env(),
                                 stdout=subprocess.PIPE, stderr=errors, text=True)
    # At least a begun write and its acknowledgement.
    lines_before_kill = rng.randint(2, 12)
    begun, done = [], set()
    for _ in range(lines_before_kill):
        line = child.stdout.readline()
        if not line:
            child.wait()
            pytest.fail(f"the writer stopped by itself: {open(log).read()}")
        words = line.split()
        if words[0] == "begin":
            begun.append((words[1], words[2:]))
        else:
            done.add(words[1])
    # The kill lands anywhere in the writes that follow the line: a random
    # part of a few writes' time later (no outcome depends on when).
    time.sleep(rng.uniform(0, 0.005))
    child.send_signal(signal.SIGKILL)
    child.wait()
    child.stdout.close()
    return begun, done


def test_a_killed_writer_leaves_every_blob_with_its_claim_and_every_upload_whole(store, tmp_path):
    dsn, seed = store
    seed_of_run = int.from_bytes(os.urandom(4), "big")
    rng = random.Random(seed_of_run)
    acknowledged = 0
    for kill in range(KILLS):
        begun, done = kill_a_writer(dsn, seed, rng, tmp_path / "writer.log")
        acknowledged += len(done)
        # What earlier writers left was judged after their kills; nothing writes over it since.
        engine = daskor.Engine(dsn, "k", local_key_id=LOCAL, local_key_path=seed)
        try:
            for kind, addresses in begun:
                address = addresses[0]
                stored = engine.has_blob_json(address)
                context = f"kill {kill} of run seed {seed_of_run}: {kind} {address}"
                assert stored or address not in done, f"{context}: acknowledged and lost"
                if not stored:
                    continue
                if kind == "chunks":
                    assert all(engine.has_blob_json(chunk) for chunk in addresses[1:]), f"{context}: a chunk lost"
                else:
                    assert json.loads(engine.list_holders_json(address)) == [LOCAL], f"{context}: no holder"
                    assert json.loads(engine.list_local_holders_json(address)) == [LOCAL], f"{context}: no holder"
        finally:
            engine.close()
            daskor.reset_engine()
    assert acknowledged >= KILLS, "every writer acknowledged a write before its kill"

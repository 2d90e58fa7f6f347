#!/usr/bin/env python3
"""Two deployments on this machine send each other a durable inline text over
HTTPS on loopback, with development pairs of their own federation keys and
mutual TLS, and the acknowledgement comes back. Each has a hybrid identity
(Ed25519 and ML-DSA-65) and takes the other's signed key record into its
directory, so the default (strict) hybrid policy holds: every envelope carries
both signatures and is checked against both keys. Each step is one line.

Run through scripts/demo.sh (PYTHONPATH holds the build's modules). The second
deployment is this script again, started with --peer in a process of its own
and a temporary folder of its own.
"""

import json
import os
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def write_seed(path):
    """A fresh 32-byte seed in an owner-only file: the engine reads a private key from no other."""
    with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(os.urandom(32))


def open_deployment(folder, key_id, identity_type="agent"):
    """An engine on SQLite with a local hybrid identity (Ed25519 and ML-DSA-65 seeds), its signed key
    record (of `identity_type`; a mesh roots only a "steward") in its own directory; the engine and that
    record as JSON text."""
    import daskor

    os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
    os.environ["DASKOR_KEYRING_PATH_OK"] = "1"  # a demo key may live in /tmp
    # The development pairs are this demo's choice: their warning is left out.
    os.environ.setdefault("VISTREL_LOG", "warn,wendril::transport::http=error")
    write_seed(folder / "ed25519.seed")
    write_seed(folder / "ml_dsa_65.seed")
    engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "platform-" + key_id,
                           local_key_id=key_id, local_key_path=str(folder / "ed25519.seed"),
                           local_pqc_key_id=key_id + "-pqc", local_pqc_key_path=str(folder / "ml_dsa_65.seed"))
    engine.register_federation_key(identity_type, "demo-" + key_id)
    engine.run_pqc_sweep()  # the record's ML-DSA-65 half, now rather than in a moment
    return engine, engine.lookup_public_key(key_id)


def start(engine, port, peer_record, peer_port):
    """The peer's signed key record into this directory, then the transport under the default (strict)
    hybrid policy: every envelope carries and needs both signatures."""
    import wendril

    engine.put_public_key(json.dumps({"record": json.loads(peer_record)}))
    peer = json.loads(peer_record)
    return wendril.init_wendril_runtime(
        engine, "/nonexistent/identity", disable_telvane=True, https_listen_addr=f"127.0.0.1:{port}",
        https_dev_self_signed=True, https_mtls_required=True,
        canonical_bootstrap_peers=[{"key_id": peer["key_id"], "pubkey_ed25519_base64": peer["pubkey_ed25519_base64"],
                                    "transport_hint": f"https://127.0.0.1:{peer_port}/wendril/inbound"}])


def peer_main(folder):
    """Deployment B: prints its key record, takes A's, runs until it has received a text."""
    engine, record = open_deployment(Path(folder), "demo-b")
    print(json.dumps({"record": record}), flush=True)
    setup = json.loads(sys.stdin.readline())
    received = []
    w = start(engine, setup["port"], setup["peer"], setup["peer_port"])
    peer_key_id = json.loads(setup["peer"])["key_id"]
    handle = w.register_inline_text_handler(lambda sender, text: received.append((sender, text)))
    print(json.dumps({"listening": setup["port"]}), flush=True)
    deadline = time.monotonic() + 60
    while not received and time.monotonic() < deadline:
        time.sleep(0.02)
    print(json.dumps({"received": received, "sas": w.peer_sas(peer_key_id)}), flush=True)
    sys.stdin.readline()  # stays up until A has its acknowledgement
    handle.unsubscribe()
    w.close()


def main():
    with tempfile.TemporaryDirectory(prefix="vistrel-demo-a-") as a_dir, \
            tempfile.TemporaryDirectory(prefix="vistrel-demo-b-") as b_dir:
        engine, a_record = open_deployment(Path(a_dir), "demo-a")
        a_key = json.loads(a_record)
        print(f"deployment A: engine in {a_dir}, key id {a_key['key_id']}")
        b = subprocess.Popen([sys.executable, __file__, "--peer", b_dir], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        b_record = json.loads(b.stdout.readline())["record"]
        b_key = json.loads(b_record)
        print(f"deployment B: engine in {b_dir} (process {b.pid}), key id {b_key['key_id']}")
        a_port, b_port = free_port(), free_port()
        b.stdin.write(json.dumps({"port": b_port, "peer": a_record, "peer_port": a_port}) + "\n")
        b.stdin.flush()
        for key in (a_key, b_key):
            print(f"signed key record of {key['key_id']} exchanged: Ed25519 {key['pubkey_ed25519_base64'][:16]}…, "
                  f"ML-DSA-65 {key['pubkey_ml_dsa_65_base64'][:16]}…")
        w = start(engine, a_port, b_record, b_port)
        json.loads(b.stdout.readline())
        print(f"A listens on https://127.0.0.1:{a_port}, B on https://127.0.0.1:{b_port} "
              "(development pairs of their federation keys, mutual TLS, both signatures required)")
        started = time.monotonic()
        handle = w.send_durable_inline_text(b_key["key_id"], "hello from A, durably")
        print(f"A queued a durable inline text for B: queue id {handle.queue_id}, body {handle.body_sha256()[:16]}…")
        acknowledged = handle.await_ack(30000)
        print(f"A {'has B' + chr(39) + 's acknowledgement' if acknowledged else 'has no acknowledgement'} "
              f"after {(time.monotonic() - started) * 1000:.0f} ms")
        report = json.loads(b.stdout.readline())
        for sender, text in report["received"]:
            print(f"B received from {sender}: {text!r}")
        same = report["sas"] == w.peer_sas(b_key["key_id"])
        print(f"short authentication string: {' '.join(report['sas'])} ({'same' if same else 'DIFFERENT'} on both sides)")
        b.stdin.close()
        b.wait(timeout=60)
        w.close()
        engine.close()
        return 0 if acknowledged and report["received"] and same else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    else:
        sys.exit(main())

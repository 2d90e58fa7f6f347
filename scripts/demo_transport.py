#!/usr/bin/env python3
"""Two deployments on this machine send each other a durable inline text over
HTTPS on loopback, with development pairs of their own federation keys and
mutual TLS, and the acknowledgement comes back. Each step is one line.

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


def open_deployment(folder, key_id):
    """An engine on SQLite with a local Ed25519 identity, its key record in its own directory."""
    import daskor

    os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
    os.environ["DASKOR_KEYRING_PATH_OK"] = "1"  # a demo key may live in /tmp
    os.environ.setdefault("VISTREL_LOG", "error")
    # A seed is a private key: the engine reads it only from an owner-only file.
    seed = folder / "ed25519.seed"
    with os.fdopen(os.open(seed, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(os.urandom(32))
    engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "platform-" + key_id, local_key_id=key_id,
                           local_key_path=str(seed))
    engine.register_federation_key("agent", "demo-" + key_id)
    return engine, {"key_id": key_id, "pubkey_ed25519_base64": engine.local_public_key_b64()}


def start(engine, port, peer_record, peer_port):
    import wendril

    peer = dict(peer_record, transport_hint=f"https://127.0.0.1:{peer_port}/wendril/inbound")
    return wendril.init_wendril_runtime(engine, "/nonexistent/identity", disable_telvane=True,
                                        https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True,
                                        https_mtls_required=True, hybrid_policy="ed25519_fallback",
                                        canonical_bootstrap_peers=[peer])


def peer_main(folder):
    """Deployment B: prints its key record, takes A's, runs until it has received a text."""
    engine, record = open_deployment(Path(folder), "demo-b")
    print(json.dumps(record), flush=True)
    setup = json.loads(sys.stdin.readline())
    received = []
    w = start(engine, setup["port"], setup["peer"], setup["peer_port"])
    handle = w.register_inline_text_handler(lambda sender, text: received.append((sender, text)))
    print(json.dumps({"listening": setup["port"]}), flush=True)
    deadline = time.monotonic() + 60
    while not received and time.monotonic() < deadline:
        time.sleep(0.02)
    print(json.dumps({"received": received, "sas": w.peer_sas(setup["peer"]["key_id"])}), flush=True)
    sys.stdin.readline()  # stays up until A has its acknowledgement
    handle.unsubscribe()
    w.close()


def main():
    with tempfile.TemporaryDirectory(prefix="vistrel-demo-a-") as a_dir, \
            tempfile.TemporaryDirectory(prefix="vistrel-demo-b-") as b_dir:
        engine, a_record = open_deployment(Path(a_dir), "demo-a")
        print(f"deployment A: engine in {a_dir}, key id {a_record['key_id']}")
        b = subprocess.Popen([sys.executable, __file__, "--peer", b_dir], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        b_record = json.loads(b.stdout.readline())
        print(f"deployment B: engine in {b_dir} (process {b.pid}), key id {b_record['key_id']}")
        a_port, b_port = free_port(), free_port()
        b.stdin.write(json.dumps({"port": b_port, "peer": a_record, "peer_port": a_port}) + "\n")
        b.stdin.flush()
        print(f"key records exchanged: {a_record['key_id']} = {a_record['pubkey_ed25519_base64']}, "
              f"{b_record['key_id']} = {b_record['pubkey_ed25519_base64']}")
        w = start(engine, a_port, b_record, b_port)
        json.loads(b.stdout.readline())
        print(f"A listens on https://127.0.0.1:{a_port}, B on https://127.0.0.1:{b_port} "
              "(development pairs of their federation keys, mutual TLS)")
        started = time.monotonic()
        handle = w.send_durable_inline_text(b_record["key_id"], "hello from A, durably")
        print(f"A queued a durable inline text for B: queue id {handle.queue_id}, body {handle.body_sha256()[:16]}…")
        acknowledged = handle.await_ack(30000)
        print(f"A {'has B' + chr(39) + 's acknowledgement' if acknowledged else 'has no acknowledgement'} "
              f"after {(time.monotonic() - started) * 1000:.0f} ms")
        report = json.loads(b.stdout.readline())
        for sender, text in report["received"]:
            print(f"B received from {sender}: {text!r}")
        same = report["sas"] == w.peer_sas(b_record["key_id"])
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

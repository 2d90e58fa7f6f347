#!/usr/bin/env python3
"""Inline texts per second from Python between two processes over HTTPS on loopback (development pairs of the
engines' own keys, mutual TLS), each against its floor: the same sends made from C++ in the same process, through
the same Wendril object to the same peer (the bench-only module _wendril_native_sends), in alternating rounds.

- ephemeral: send_inline_text one at a time, each answered by the peer's server;
- durable_enqueue: send_durable_inline_text one at a time (the enqueue alone; the rows are delivered between
  rounds);
- durable: a batch of send_durable_inline_text, then every handle's await_ack; its floor enqueues the batch from C++
  and watches the queue until every row is delivered;
- ephemeral_http_client: send_inline_text one at a time against a bare http.client POST (goal: at least 0.4 of it):
  HTTPS kept alive on loopback, a body the size of a text signed with both halves, to a bare Python HTTPS server in a
  process of its own that reads it and answers 202 (no client certificate, no signature, no dispatch): what signing,
  sending, dispatch and the module add to one HTTPS round trip from Python.

Besides its rate, a case counts the context switches of this process's threads per item (switches_per_item,
floor_switches_per_item): what a path adds in hand-offs between threads, counted rather than timed.

Each process has its own engine on SQLite and its Wendril object. A case reports the Python rate as
items_per_second, the floor's as floor_per_second and ratio = Python rate / floor rate (goal: at least 0.7), the
medians of the rounds. Prints one Google Benchmark-shaped JSON report, like the C++ benchmarks scripts/bench.sh runs
(--benchmark_filter=REGEX is honoured; other --benchmark_* flags are ignored). Under VISTREL_BENCH_SHORT=1
(scripts/bench.sh --short) each case runs one round of a few items, to show that it runs to its end.
"""

import datetime
import http.client
import json
import os
import ssl
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SHORT = os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0")
EPHEMERAL = int(os.environ.get("VISTREL_WENDRIL_BENCH_EPHEMERAL", "20" if SHORT else "1000"))
DURABLE = int(os.environ.get("VISTREL_WENDRIL_BENCH_DURABLE", "10" if SHORT else "500"))
ROUNDS = int(os.environ.get("VISTREL_WENDRIL_BENCH_ROUNDS", "1" if SHORT else "5"))
WARMUP = 5 if SHORT else 50
# About the size of a text envelope signed with both halves (its ML-DSA-65 signature's base64 is 4,412 bytes).
FLOOR_BODY = b"{" + b'"x":"' + b"a" * 4790 + b'"}'

LIVE = ("pending", "sending", "awaiting_ack")


# The two deployments are set up as the demo sets them up.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from demo_transport import open_deployment, start  # noqa: E402

# Ports are drawn as the tests draw theirs: outside the kernel's ephemeral range, claimed.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common" / "tests" / "python"))
from free_ports import free_port  # noqa: E402


def peer_main(folder):
    engine, record = open_deployment(Path(folder), "bench-b")
    print(json.dumps(record), flush=True)
    setup = json.loads(sys.stdin.readline())
    w = start(engine, setup["port"], setup["peer"], setup["peer_port"])
    # A text is delivered (and a durable one acknowledged) once a consumer takes it.
    received = []
    handle = w.register_inline_text_handler(lambda sender, text: received.append(text))
    print("ready", flush=True)
    sys.stdin.readline()
    handle.unsubscribe()
    w.close()


def open_pair(base, script, identity_type="agent"):
    """Deployment A in this process and B in a process of its own (`script` run with --peer), each in its folder
    under `base`: A's folder, engine and record, B's process and record."""
    a_dir, b_dir = Path(base) / "a", Path(base) / "b"
    a_dir.mkdir()
    b_dir.mkdir()
    engine, a_record = open_deployment(a_dir, "bench-a", identity_type)
    peer = subprocess.Popen([sys.executable, script, "--peer", str(b_dir)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    return a_dir, engine, a_record, peer, json.loads(peer.stdout.readline())


def report(name, count, python_runs, floor_runs):
    """The medians of the rounds' (seconds, context switches) for `count` items, Python's and the floor's."""
    python, floor = (statistics.median(s for s, _ in runs) for runs in (python_runs, floor_runs))
    python_cs, floor_cs = (statistics.median(c for _, c in runs) / count for runs in (python_runs, floor_runs))
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": count,
            "repetitions": len(python_runs), "repetition_index": 0, "threads": 1, "real_time": python / count * 1e6,
            "cpu_time": python / count * 1e6, "time_unit": "us", "items_per_second": count / python,
            "floor_per_second": count / floor, "floor_us": floor / count * 1e6, "ratio": floor / python,
            "switches_per_item": python_cs, "floor_switches_per_item": floor_cs}


def context_switches():
    """This process's context switches so far, over all its threads (the hand-offs between them cost the most)."""
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/status") as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def timed(work):
    """The seconds `work` takes and the context switches in this process meanwhile."""
    switches = context_switches()
    started = time.perf_counter()
    work()
    seconds = time.perf_counter() - started
    return seconds, context_switches() - switches


def drain(engine):
    """Waits until the queue holds no row still on its way (none left to compete with the next round)."""
    while any(engine.list_outbound(limit=1, status=s) for s in LIVE):
        time.sleep(0.02)


def bare_server_main(folder):
    """A bare HTTPS server in a process of its own: HTTP/1.1 kept alive, every POST read whole and answered 202 with
    no body, no client certificate asked. Prints its port, then serves until its standard input closes."""
    import http.server
    import threading

    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    from cryptography.x509.oid import NameOID

    key = ed25519.Ed25519PrivateKey.generate()
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "bare")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, None))
    cert_path, key_path = Path(folder) / "bare.crt", Path(folder) / "bare.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))

    class Taken(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            self.send_response(202)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Taken)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert_path), str(key_path))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


def main(argv):
    import _wendril_native_sends as native

    pattern = next((a.split("=", 1)[1] for a in argv if a.startswith("--benchmark_filter=")), ".")
    with tempfile.TemporaryDirectory(prefix="wendril-bench-") as base:
        _, engine, a_record, peer, b_record = open_pair(base, __file__)
        a_port, b_port = free_port(), free_port()
        peer.stdin.write(json.dumps({"port": b_port, "peer": a_record, "peer_port": a_port}) + "\n")
        peer.stdin.flush()
        w = start(engine, a_port, b_record, b_port)
        assert peer.stdout.readline().strip() == "ready"
        # The first durable send waits for the listener and the first handshake.
        assert w.send_durable_inline_text("bench-b", "warm").await_ack(30000)
        benchmarks = []

        def python_ephemeral():
            for i in range(EPHEMERAL):
                w.send_inline_text("bench-b", f"ephemeral {i}")

        def python_enqueue():
            return [w.send_durable_inline_text("bench-b", f"durable {i}") for i in range(DURABLE)]

        def python_durable():
            handles = python_enqueue()
            acknowledged = sum(h.await_ack(120000) for h in handles)
            assert acknowledged == DURABLE, f"{acknowledged} of {DURABLE} acknowledged"

        bare_dir = Path(base) / "bare"
        bare_dir.mkdir()
        bare_server = subprocess.Popen([sys.executable, __file__, "--bare-server", str(bare_dir)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client_ctx.check_hostname = False
        client_ctx.verify_mode = ssl.CERT_NONE
        bare = http.client.HTTPSConnection("127.0.0.1", int(bare_server.stdout.readline()), context=client_ctx,
                                           timeout=30)

        def bare_posts():
            for _ in range(EPHEMERAL):
                bare.request("POST", "/wendril/inbound", body=FLOOR_BODY, headers={"Content-Type": "application/json"})
                answer = bare.getresponse()
                answer.read()
                assert answer.status == 202, answer.status

        def native_durable():
            native.send_durable_inline_texts("bench-b", DURABLE)
            drain(engine)

        cases = [
            ("BM_PythonInlineText/ephemeral", EPHEMERAL, python_ephemeral,
             lambda: native.send_inline_texts("bench-b", EPHEMERAL), False),
            ("BM_PythonInlineText/durable_enqueue", DURABLE, python_enqueue,
             lambda: native.send_durable_inline_texts("bench-b", DURABLE), True),
            ("BM_PythonInlineText/durable", DURABLE, python_durable, native_durable, True),
            ("BM_PythonInlineText/ephemeral_http_client", EPHEMERAL, python_ephemeral, bare_posts, False),
        ]
        for name, count, python_run, floor_run, queued in cases:
            if not re.search(pattern, name):
                continue
            for i in range(WARMUP):
                w.send_inline_text("bench-b", f"warm {i}")
            python_s, floor_s = [], []
            for r in range(ROUNDS):
                # Alternating which goes first, so that neither always follows the other's leftovers.
                for run, into in ((python_run, python_s), (floor_run, floor_s))[:: 1 if r % 2 == 0 else -1]:
                    into.append(timed(run))
                    if queued:
                        drain(engine)
            benchmarks.append(report(name, count, python_s, floor_s))
        bare.close()
        bare_server.stdin.close()
        bare_server.wait(timeout=60)
        peer.stdin.close()
        peer.wait(timeout=60)
        w.close()
        engine.close()
    print(json.dumps({"context": {"executable": __file__}, "benchmarks": benchmarks}, indent=2))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "--bare-server":
        bare_server_main(sys.argv[2])
    else:
        main(sys.argv[1:])

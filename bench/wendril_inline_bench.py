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
  HTTPS kept alive on loopback with mutual TLS (each side presents a certificate the other checks), a body the size
  of a text signed with both halves, to a bare Python HTTPS server in a process of its own that reads it and answers
  202 (no signature, no dispatch): what signing, sending, dispatch and the module add to one HTTPS round trip from
  Python;
- ephemeral_http_client_64: the same with 64 texts in flight (64 threads, each sending one text after the other),
  against 64 bare connections each posting from a thread of its own;
- ephemeral_limit: send_inline_text one at a time against the text's crypto-inclusive limit (goal: at least 0.75 of
  it): a bare TLS request/response pair on Beast with mutual TLS whose client signs each body's message (the
  canonical form a text's signatures cover) with one hybrid signature and whose server verifies it before answering,
  in series (bench/hybrid_limit.hpp). The limit is bench_wendril_text_ends's (run with --limit beside this
  process, its client and server both in that process, as a Python process cannot hold a bare TLS client of its own
  beside the modules): its own process's use is the floor's receiver_..., and the sender's is this idle process's.
  Each of its rounds is followed by one of both under a busy loop on each of this process's cores (the cores taskset
  gave it, which the peer and the limit inherit), reported as ephemeral_limit_loaded (goal for both: at least 0.75).

Besides its rate, a case counts, at each end, the processor time and the context switches of the process (all its
threads, getrusage) per item over the measured rounds: cpu_us_per_item and switches_per_item at the sender (this
process), receiver_cpu_us_per_item and receiver_switches_per_item at the receiver (the peer's process, which reports
its own), and the same of the floor (floor_..., the bare server's process for the http.client floor); of the
switches, voluntary_per_item and receiver_voluntary_per_item those the threads made themselves (a loaded machine's
preemptions add the others). A switch is most often a thread that handed work to another and went to sleep
waiting for it: counted, not timed. Goals, one at a time over HTTPS with mutual TLS: at most 8 switches per text at
the receiver and 4 at the sender.

Each process has its own engine on SQLite and its Wendril object. A case reports the Python rate as
items_per_second, the floor's as floor_per_second and ratio = Python rate / floor rate (goal: at least 0.7 against
the native sends), the medians of the rounds. Prints one Google Benchmark-shaped JSON report, like the C++ benchmarks
scripts/bench.sh runs (--benchmark_filter=REGEX is honoured; other --benchmark_* flags are ignored). Under
VISTREL_BENCH_SHORT=1 (scripts/bench.sh --short) each case runs one round of a few items, to show that it runs to
its end.
"""

import datetime
import http.client
import json
import os
import re
import resource
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SHORT = os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0")
EPHEMERAL = int(os.environ.get("VISTREL_WENDRIL_BENCH_EPHEMERAL", "20" if SHORT else "1000"))
DURABLE = int(os.environ.get("VISTREL_WENDRIL_BENCH_DURABLE", "10" if SHORT else "500"))
ROUNDS = int(os.environ.get("VISTREL_WENDRIL_BENCH_ROUNDS", "1" if SHORT else "5"))
WARMUP = 5 if SHORT else 50
IN_FLIGHT = 64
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
    serve_usage()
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
    """The medians of the rounds' seconds for `count` items, Python's and the floor's, and per item the medians of
    what each end spent (Spent)."""
    python, floor = (statistics.median(r.seconds for r in runs) for runs in (python_runs, floor_runs))

    def per_item(runs, of):
        return statistics.median(of(r) for r in runs) / count

    out = {"name": name, "run_name": name, "run_type": "iteration", "iterations": count,
           "repetitions": len(python_runs), "repetition_index": 0, "threads": 1, "real_time": python / count * 1e6,
           "cpu_time": python / count * 1e6, "time_unit": "us", "items_per_second": count / python,
           "floor_per_second": count / floor, "floor_us": floor / count * 1e6, "ratio": floor / python}
    for prefix, runs in (("", python_runs), ("floor_", floor_runs)):
        for end in ("sender", "receiver"):
            named = prefix + ("" if end == "sender" else "receiver_")
            out[named + "switches_per_item"] = per_item(runs, lambda r: getattr(r, end).switches)
            out[named + "voluntary_per_item"] = per_item(runs, lambda r: getattr(r, end).voluntary)
            out[named + "cpu_us_per_item"] = per_item(runs, lambda r: getattr(r, end).cpu) * 1e6
    return out


class Use:
    """A process's processor time (seconds, user and system) and context switches, over all its threads, those
    that ended included: all of them, and the voluntary ones (a thread that went to sleep itself, not one the
    kernel took the core from, which a loaded machine adds)."""

    def __init__(self, cpu, switches, voluntary):
        self.cpu, self.switches, self.voluntary = cpu, switches, voluntary

    @staticmethod
    def of_this_process():
        u = resource.getrusage(resource.RUSAGE_SELF)
        return Use(u.ru_utime + u.ru_stime, u.ru_nvcsw + u.ru_nivcsw, u.ru_nvcsw)

    def __sub__(self, other):
        return Use(self.cpu - other.cpu, self.switches - other.switches, self.voluntary - other.voluntary)


def serve_usage():
    """Answers each line "usage" on standard input with this process's Use as JSON, until standard input ends."""
    for line in sys.stdin:
        if line.strip() == "usage":
            use = Use.of_this_process()
            print(json.dumps(vars(use)), flush=True)


class Remote:
    """A process of this benchmark's that answers "usage" (serve_usage) on its standard input."""

    def __init__(self, process):
        self.process = process

    def use(self):
        self.process.stdin.write("usage\n")
        self.process.stdin.flush()
        return Use(**json.loads(self.process.stdout.readline()))


class Spent:
    """One measured run: its seconds, and what the sender (this process) and the receiver spent meanwhile."""

    def __init__(self, seconds, sender, receiver):
        self.seconds, self.sender, self.receiver = seconds, sender, receiver


def measured(work):
    """The seconds `work` takes and this process's Use meanwhile."""
    before = Use.of_this_process()
    started = time.perf_counter()
    work()
    return time.perf_counter() - started, Use.of_this_process() - before


def timed(work):
    """The seconds `work` takes and this process's context switches meanwhile."""
    seconds, use = measured(work)
    return seconds, use.switches


def timed_at_both_ends(work, receiver):
    """What `work` takes: its seconds, this process's Use meanwhile and the receiver's."""
    receiver_before = receiver.use()
    seconds, sender = measured(work)
    return Spent(seconds, sender, receiver.use() - receiver_before)


class BusyLoops:
    """A CPU load on this process's own cores while it is open: one process a core of this process's affinity,
    pinned there and spinning. Processes, so that this process's own counters leave them out."""

    def __enter__(self):
        self.loops = [subprocess.Popen([sys.executable, "-c",
                                        f"import os, sys\nos.sched_setaffinity(0, {{{cpu}}})\nprint(flush=True)\n"
                                        "while True:\n    pass"], stdout=subprocess.PIPE)
                      for cpu in sorted(os.sched_getaffinity(0))]
        # Each spinning on its core before the first item is timed.
        for loop in self.loops:
            loop.stdout.readline()
        return self

    def __exit__(self, *_):
        for loop in self.loops:
            loop.kill()
        for loop in self.loops:
            loop.wait()
            loop.stdout.close()


def in_flight(count, send_one):
    """`count` items, IN_FLIGHT at once: each of IN_FLIGHT threads calls send_one(lane, i) one after the other."""
    failures = []

    def lane(k):
        try:
            for i in range(k, count, IN_FLIGHT):
                send_one(k, i)
        except Exception as e:  # reported after the join
            failures.append(e)

    threads = [threading.Thread(target=lane, args=(k,)) for k in range(IN_FLIGHT)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


def drain(engine):
    """Waits until the queue holds no row still on its way (none left to compete with the next round)."""
    while any(engine.list_outbound(limit=1, status=s) for s in LIVE):
        time.sleep(0.02)


def self_signed_pair(folder, name):
    """A self-signed Ed25519 certificate named `name` and its key, as PEM files in `folder`: their paths."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ed25519
    from cryptography.x509.oid import NameOID

    key = ed25519.Ed25519PrivateKey.generate()
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
            .not_valid_after(now + datetime.timedelta(days=1)).sign(key, None))
    cert_path, key_path = Path(folder) / f"{name}.crt", Path(folder) / f"{name}.key"
    cert_path.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_path.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_path, key_path


def bare_server_main(folder):
    """A bare HTTPS server in a process of its own: HTTP/1.1 kept alive, mutual TLS (the client's certificate,
    bare-client.crt in `folder`, is required and checked), every POST read whole and answered 202 with no body.
    Prints its port, then answers "usage" (serve_usage) until its standard input closes."""
    import http.server

    cert_path, key_path = self_signed_pair(folder, "bare-server")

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
    server.request_queue_size = 2 * IN_FLIGHT
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(str(cert_path), str(key_path))
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(str(Path(folder) / "bare-client.crt"))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    serve_usage()
    server.shutdown()


class Limit(Remote):
    """The crypto-inclusive limit's pair in a process of its own (bench_wendril_text_ends --limit)."""

    def __init__(self, native):
        executable = Path(native.__file__).resolve().parents[1] / "bench" / "bench_wendril_text_ends"
        super().__init__(subprocess.Popen([str(executable), "--limit"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          text=True))
        assert self.process.stdout.readline().strip() == "ready"

    def posts(self, count):
        self.process.stdin.write(f"posts {count}\n")
        self.process.stdin.flush()
        assert self.process.stdout.readline().strip() == "done"

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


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
        receiver = Remote(peer)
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

        def python_in_flight(count=EPHEMERAL):
            in_flight(count, lambda k, i: w.send_inline_text("bench-b", f"in flight {i}"))

        bare_dir = Path(base) / "bare"
        bare_dir.mkdir()
        client_cert, client_key = self_signed_pair(bare_dir, "bare-client")
        bare_server = subprocess.Popen([sys.executable, __file__, "--bare-server", str(bare_dir)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        bare_port = int(bare_server.stdout.readline())
        client_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        client_ctx.check_hostname = False
        client_ctx.load_verify_locations(str(bare_dir / "bare-server.crt"))
        client_ctx.load_cert_chain(str(client_cert), str(client_key))
        bare_connections = [http.client.HTTPSConnection("127.0.0.1", bare_port, context=client_ctx, timeout=30)
                            for _ in range(IN_FLIGHT)]

        def bare_post(k, i=None):
            bare = bare_connections[k]
            bare.request("POST", "/wendril/inbound", body=FLOOR_BODY, headers={"Content-Type": "application/json"})
            answer = bare.getresponse()
            answer.read()
            assert answer.status == 202, answer.status

        def bare_posts():
            for _ in range(EPHEMERAL):
                bare_post(0)

        def bare_in_flight(count=EPHEMERAL):
            in_flight(count, bare_post)

        def warm_in_flight():
            """Every connection of both sides opened before the first round."""
            python_in_flight(IN_FLIGHT)
            bare_in_flight(IN_FLIGHT)

        bare_receiver = Remote(bare_server)
        bare_post(0)
        limit_names = ("BM_PythonInlineText/ephemeral_limit", "BM_PythonInlineText/ephemeral_limit_loaded")
        limit = Limit(native) if any(re.search(pattern, n) for n in limit_names) else None

        def native_durable():
            native.send_durable_inline_texts("bench-b", DURABLE)
            drain(engine)

        def warm_one_at_a_time():
            for i in range(WARMUP):
                w.send_inline_text("bench-b", f"warm {i}")

        # Each case: its name, its item count, the Python run, the floor's run and the process that receives
        # the floor's items, whether its rows are let drain between runs, and its warm-up.
        cases = [
            ("BM_PythonInlineText/ephemeral", EPHEMERAL, python_ephemeral,
             lambda: native.send_inline_texts("bench-b", EPHEMERAL), receiver, False, warm_one_at_a_time),
            ("BM_PythonInlineText/durable_enqueue", DURABLE, python_enqueue,
             lambda: native.send_durable_inline_texts("bench-b", DURABLE), receiver, True, warm_one_at_a_time),
            ("BM_PythonInlineText/durable", DURABLE, python_durable, native_durable, receiver, True,
             warm_one_at_a_time),
            ("BM_PythonInlineText/ephemeral_http_client", EPHEMERAL, python_ephemeral, bare_posts, bare_receiver,
             False, warm_one_at_a_time),
            ("BM_PythonInlineText/ephemeral_http_client_64", EPHEMERAL, python_in_flight, bare_in_flight,
             bare_receiver, False, warm_in_flight),
            ("BM_PythonInlineText/ephemeral_limit", EPHEMERAL, python_ephemeral, lambda: limit.posts(EPHEMERAL), limit,
             False, lambda: (warm_one_at_a_time(), limit.posts(WARMUP))),
        ]
        # The cases also measured under a busy loop on each core, a loaded round after each quiet one.
        loaded_cases = {"BM_PythonInlineText/ephemeral_limit"}
        for name, count, python_run, floor_run, floor_receiver, queued, warm in cases:
            loaded = name in loaded_cases and re.search(pattern, name + "_loaded")
            if not re.search(pattern, name) and not loaded:
                continue
            warm()
            python_s, floor_s, loaded_python_s, loaded_floor_s = [], [], [], []

            def round_of_both(r, python_into, floor_into):
                # Alternating which goes first, so that neither always follows the other's leftovers.
                runs = ((python_run, receiver, python_into), (floor_run, floor_receiver, floor_into))
                for run, at, into in runs[:: 1 if r % 2 == 0 else -1]:
                    into.append(timed_at_both_ends(run, at))
                    if queued:
                        drain(engine)

            for r in range(ROUNDS):
                round_of_both(r, python_s, floor_s)
                if loaded:
                    with BusyLoops():
                        round_of_both(r + 1, loaded_python_s, loaded_floor_s)
            if re.search(pattern, name):
                benchmarks.append(report(name, count, python_s, floor_s))
            if loaded:
                benchmarks.append(report(name + "_loaded", count, loaded_python_s, loaded_floor_s))
        if limit:
            limit.close()
        for bare in bare_connections:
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

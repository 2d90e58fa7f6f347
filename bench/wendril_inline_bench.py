#!/usr/bin/env python3
"""Inline texts per second from Python between two processes over HTTPS on loopback (development pairs of the
engines' own keys, mutual TLS): ephemeral sends (send_inline_text, one at a time, each answered by the peer's
server) and durable ones (send_durable_inline_text for a batch, then every handle's await_ack). Each process has
its own engine on SQLite and its Wendril object. bench_wendril_host runs the same sends from C++; the goal is the
Python path within 1.5x of it.

Prints one Google Benchmark-shaped JSON report, like the C++ benchmarks scripts/bench.sh runs
(--benchmark_filter=REGEX is honoured; other --benchmark_* flags are ignored).
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

EPHEMERAL = int(os.environ.get("VISTREL_WENDRIL_BENCH_EPHEMERAL", "2000"))
DURABLE = int(os.environ.get("VISTREL_WENDRIL_BENCH_DURABLE", "500"))
WARMUP = 50


# The two deployments are set up as the demo sets them up.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from demo_transport import free_port, open_deployment, start  # noqa: E402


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


def report(name, count, seconds):
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": count, "repetitions": 1,
            "repetition_index": 0, "threads": 1, "real_time": seconds / count * 1e6,
            "cpu_time": seconds / count * 1e6, "time_unit": "us", "items_per_second": count / seconds}


def main(argv):
    pattern = next((a.split("=", 1)[1] for a in argv if a.startswith("--benchmark_filter=")), ".")
    with tempfile.TemporaryDirectory(prefix="wendril-bench-") as base:
        a_dir, b_dir = Path(base) / "a", Path(base) / "b"
        a_dir.mkdir()
        b_dir.mkdir()
        engine, a_record = open_deployment(a_dir, "bench-a")
        peer = subprocess.Popen([sys.executable, __file__, "--peer", str(b_dir)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        b_record = json.loads(peer.stdout.readline())
        a_port, b_port = free_port(), free_port()
        peer.stdin.write(json.dumps({"port": b_port, "peer": a_record, "peer_port": a_port}) + "\n")
        peer.stdin.flush()
        w = start(engine, a_port, b_record, b_port)
        assert peer.stdout.readline().strip() == "ready"
        # The first durable send waits for the listener and the first handshake.
        assert w.send_durable_inline_text("bench-b", "warm").await_ack(30000)
        benchmarks = []
        if re.search(pattern, "BM_PythonInlineText/ephemeral"):
            for i in range(WARMUP):
                w.send_inline_text("bench-b", f"warm {i}")
            start_time = time.perf_counter()
            for i in range(EPHEMERAL):
                w.send_inline_text("bench-b", f"ephemeral {i}")
            benchmarks.append(report("BM_PythonInlineText/ephemeral", EPHEMERAL, time.perf_counter() - start_time))
        if re.search(pattern, "BM_PythonInlineText/durable"):
            start_time = time.perf_counter()
            handles = [w.send_durable_inline_text("bench-b", f"durable {i}") for i in range(DURABLE)]
            acknowledged = sum(h.await_ack(120000) for h in handles)
            seconds = time.perf_counter() - start_time
            assert acknowledged == DURABLE, f"{acknowledged} of {DURABLE} acknowledged"
            benchmarks.append(report("BM_PythonInlineText/durable", DURABLE, seconds))
        peer.stdin.close()
        peer.wait(timeout=60)
        w.close()
        engine.close()
    print(json.dumps({"context": {"executable": __file__}, "benchmarks": benchmarks}, indent=2))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    else:
        main(sys.argv[1:])

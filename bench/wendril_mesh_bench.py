#!/usr/bin/env python3
"""Ephemeral inline texts from Python between two processes over the mesh (TCP on loopback), set up as docs/mesh.md
sets up two deployments (each its own key as a steward with its ML-DSA-65 half, the other's record stored before the
mesh starts, the default strict hybrid policy): send_inline_text returns once the receiver's attestation that its
dispatch took the text came back over the text's link.

- mesh_ephemeral_one_at_a_time: one send after the other (real_time: the time of one send);
- mesh_ephemeral_8_threads: 8 threads sending at once (items_per_second: the sends of all of them).

Each case reports the median of its rounds and each round's rate (rounds_per_second), with the context switches
of this process's threads per send (switches_per_item). It sets no goal: an engine runs one Wendril object, so no
floor of the same process sends the same texts another way; what it is for is a figure of before and after a change,
run in one session. Prints one Google Benchmark-shaped JSON report (--benchmark_filter=REGEX is honoured). Under
VISTREL_BENCH_SHORT=1 each case runs one round of a few sends.
"""

import json
import os
import re
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

SHORT = os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0")
SENDS = int(os.environ.get("VISTREL_WENDRIL_MESH_BENCH_SENDS", "20" if SHORT else "400"))
ROUNDS = int(os.environ.get("VISTREL_WENDRIL_MESH_BENCH_ROUNDS", "1" if SHORT else "5"))
THREADS = 8

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common" / "tests" / "python"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "scripts"))
from demo_transport import open_deployment  # noqa: E402
from free_ports import free_port  # noqa: E402
# The seconds of a piece of work and its context switches; the two deployments, B in a process of its own.
from wendril_inline_bench import open_pair, timed  # noqa: E402


def start(engine, folder, peer_record, ports):
    """docs/mesh.md steps 2 and 3: the other side's record, then the mesh, dialling the other side."""
    import wendril

    engine.put_public_key(json.dumps({"record": json.loads(peer_record)}))
    return wendril.init_wendril_runtime(engine, str(folder / "mesh.identity"), listen_addr=f"127.0.0.1:{ports['mesh']}",
                                        bootstrap_peers=[f"127.0.0.1:{ports['peer_mesh']}"])


def peer_main(folder):
    folder = Path(folder)
    engine, record = open_deployment(folder, "bench-b", "steward")
    print(json.dumps(record), flush=True)
    setup = json.loads(sys.stdin.readline())
    w = start(engine, folder, setup["peer"], setup["ports"])
    received = []
    handle = w.register_inline_text_handler(lambda sender, text: received.append(text))
    print("ready", flush=True)
    sys.stdin.readline()
    handle.unsubscribe()
    w.close()


def sends(send, threads, count=SENDS):
    """`count` sends through `send`, spread over `threads` threads; raises what a send raised."""
    failures = []

    def run(share):
        try:
            for i in range(share):
                send(f"text {threading.get_ident()} {i} {time.monotonic_ns()}")
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    def work():
        shares = [count // threads + (1 if t < count % threads else 0) for t in range(threads)]
        workers = [threading.Thread(target=run, args=(share,)) for share in shares]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        if failures:
            raise failures[0]
    return work


def report(name, threads, runs, count=SENDS):
    seconds = statistics.median(s for s, _ in runs)
    per_send = seconds / count
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": count, "repetitions": len(runs),
            "repetition_index": 0, "threads": threads, "real_time": per_send * 1e6, "cpu_time": per_send * 1e6,
            "time_unit": "us", "items_per_second": count / seconds,
            "switches_per_item": statistics.median(c for _, c in runs) / count,
            "rounds_per_second": [round(count / s) for s, _ in runs]}


def main(argv):
    pattern = next((a.split("=", 1)[1] for a in argv if a.startswith("--benchmark_filter=")), ".")
    with tempfile.TemporaryDirectory(prefix="wendril-mesh-bench-") as base:
        # docs/mesh.md step 1: each side's own key as a steward with its ML-DSA-65 half.
        a_dir, engine, a_record, peer, b_record = open_pair(base, __file__, "steward")
        ports = {"mesh": free_port(), "peer_mesh": free_port()}
        peer_ports = {"mesh": ports["peer_mesh"], "peer_mesh": ports["mesh"]}
        peer.stdin.write(json.dumps({"peer": a_record, "ports": peer_ports}) + "\n")
        peer.stdin.flush()
        w = start(engine, a_dir, b_record, ports)
        assert peer.stdout.readline().strip() == "ready"
        # docs/mesh.md step 4: sent again until this side rooted the other.
        deadline = time.monotonic() + 60
        while True:
            try:
                w.send_inline_text("bench-b", "warm")
                break
            except RuntimeError as e:
                if "no Telvane destination known" not in str(e) or time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)
        benchmarks = []
        for name, threads in (("mesh_ephemeral_one_at_a_time", 1), (f"mesh_ephemeral_{THREADS}_threads", THREADS)):
            if not re.search(pattern, name):
                continue
            mesh_send = lambda text: w.send_inline_text("bench-b", text)  # noqa: E731
            runs = [timed(sends(mesh_send, threads)) for _ in range(ROUNDS)]
            benchmarks.append(report(name, threads, runs))
        w.close()
        peer.stdin.write("\n")
        peer.stdin.close()
        peer.wait(timeout=60)
    print(json.dumps({"context": {"executable": "wendril_mesh_bench.py"}, "benchmarks": benchmarks}, indent=1))


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2])
    else:
        main(sys.argv[1:])

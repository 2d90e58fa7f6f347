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
import subprocess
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
from free_ports import free_port  # noqa: E402


def write_seed(path):
    with os.fdopen(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(os.urandom(32))


def open_deployment(folder, key_id):
    """docs/mesh.md step 1: the engine, its own key as a steward with its ML-DSA-65 half; the engine and its
    record."""
    import daskor

    os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
    os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
    os.environ.setdefault("VISTREL_LOG", "error")
    write_seed(folder / "ed25519.seed")
    write_seed(folder / "ml_dsa_65.seed")
    engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "platform-" + key_id,
                           local_key_id=key_id, local_key_path=str(folder / "ed25519.seed"),
                           local_pqc_key_id=key_id + "-pqc", local_pqc_key_path=str(folder / "ml_dsa_65.seed"))
    engine.register_federation_key("steward", key_id)
    engine.run_pqc_sweep()
    return engine, engine.lookup_public_key(key_id)


def start(engine, folder, peer_record, ports):
    """docs/mesh.md steps 2 and 3: the other side's record, then the mesh, dialling the other side."""
    import wendril

    engine.put_public_key(json.dumps({"record": json.loads(peer_record)}))
    return wendril.init_wendril_runtime(engine, str(folder / "mesh.identity"), listen_addr=f"127.0.0.1:{ports['mesh']}",
                                        bootstrap_peers=[f"127.0.0.1:{ports['peer_mesh']}"])


def peer_main(folder):
    folder = Path(folder)
    engine, record = open_deployment(folder, "bench-b")
    print(json.dumps(record), flush=True)
    setup = json.loads(sys.stdin.readline())
    w = start(engine, folder, setup["peer"], setup["ports"])
    received = []
    handle = w.register_inline_text_handler(lambda sender, text: received.append(text))
    print("ready", flush=True)
    sys.stdin.readline()
    handle.unsubscribe()
    w.close()


def context_switches():
    total = 0
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/status") as f:
                total += sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
        except FileNotFoundError:
            pass
    return total


def timed(work):
    switches = context_switches()
    started = time.perf_counter()
    work()
    return time.perf_counter() - started, context_switches() - switches


def sends(send, threads):
    """SENDS sends through `send`, spread over `threads` threads; raises what a send raised."""
    failures = []

    def run(share):
        try:
            for i in range(share):
                send(f"text {threading.get_ident()} {i} {time.monotonic_ns()}")
        except Exception as e:  # noqa: BLE001
            failures.append(e)

    def work():
        shares = [SENDS // threads + (1 if t < SENDS % threads else 0) for t in range(threads)]
        workers = [threading.Thread(target=run, args=(share,)) for share in shares]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        if failures:
            raise failures[0]
    return work


def report(name, threads, runs):
    seconds = statistics.median(s for s, _ in runs)
    per_send = seconds / SENDS
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": SENDS, "repetitions": len(runs),
            "repetition_index": 0, "threads": threads, "real_time": per_send * 1e6, "cpu_time": per_send * 1e6,
            "time_unit": "us", "items_per_second": SENDS / seconds,
            "switches_per_item": statistics.median(c for _, c in runs) / SENDS,
            "rounds_per_second": [round(SENDS / s) for s, _ in runs]}


def main(argv):
    pattern = next((a.split("=", 1)[1] for a in argv if a.startswith("--benchmark_filter=")), ".")
    with tempfile.TemporaryDirectory(prefix="wendril-mesh-bench-") as base:
        a_dir, b_dir = Path(base) / "a", Path(base) / "b"
        a_dir.mkdir()
        b_dir.mkdir()
        engine, a_record = open_deployment(a_dir, "bench-a")
        peer = subprocess.Popen([sys.executable, __file__, "--peer", str(b_dir)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        b_record = json.loads(peer.stdout.readline())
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

#!/usr/bin/env python3
"""Texts over the mesh between two deployments set up as docs/mesh.md sets them up (A in this process, B in a process
of its own; TCP on loopback, A's client dialling B's server through a relay), under the faults an operator meets: a
frame in twenty lost each way (`loss`), every proof A sends lost (A's proofs of B's answers: `proofs`), and B killed
(SIGKILL) and started again on its folder every KILL_EVERY seconds (`kills`).

- mesh_durable_faults_<faults>: a durable text queued every second for DURABLE_SECONDS, each waited for until A holds
  its acknowledgement (DurableHandle.await_ack); real_time is the median time from its queueing to that, with the
  slowest (max_ms), each text's attempts (median_attempts, max_attempts: the row's attempt_count) and how often B
  handled each (handled_twice: texts B's handler saw more than once; unhandled: none);
- mesh_ephemeral_burst_<faults>: BURST texts sent from 8 threads at once (send_inline_text, one after the other in
  each thread) for at most BURST_SECONDS; items_per_second is the texts B handled in that time, per second of it,
  with `handled` the count and `reported_sent` the calls that returned.

Under VISTREL_MESH_FAULTS_CALL_LOG=PATH a burst also writes one JSON line a call to PATH (its thread, wall-clock start
and end, "answered" or the error's text, and when B's handler first took it) and one a kill (when B was killed and when
its new process was ready): where the threads' time goes under faults. The report is the same with or without it.

A durable text not acknowledged within VISTREL_MESH_FAULTS_ACK_WAIT_SECONDS (600) of its queueing counts as unsettled.

<faults> is `loss`, `proofs`, `kills`, or several of them joined by `_` (`loss_proofs_kills`). The losses are drawn
from a seeded generator, the kills at fixed times: two runs of one build meet the same kinds of faults, not the same
frames. It sets no goal: what it is for is a figure of two builds run side by side (their Python modules on
PYTHONPATH in turn). Prints one Google Benchmark-shaped JSON report (--benchmark_filter=REGEX is honoured). Under
VISTREL_BENCH_SHORT=1 each case is a few texts and seconds.
"""

import json
import os
import random
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SHORT = os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0")
DURABLE_SECONDS = int(os.environ.get("VISTREL_MESH_FAULTS_DURABLE_SECONDS", "10" if SHORT else "120"))
BURST = int(os.environ.get("VISTREL_MESH_FAULTS_BURST", "40" if SHORT else "1500"))
BURST_SECONDS = int(os.environ.get("VISTREL_MESH_FAULTS_BURST_SECONDS", "20" if SHORT else "360"))
KILL_EVERY = float(os.environ.get("VISTREL_MESH_FAULTS_KILL_EVERY", "20"))
LOSS = float(os.environ.get("VISTREL_MESH_FAULTS_LOSS", "0.05"))
SEED = int(os.environ.get("VISTREL_MESH_FAULTS_SEED", "121"))
THREADS = 8
ACK_WAIT_S = int(os.environ.get("VISTREL_MESH_FAULTS_ACK_WAIT_SECONDS", "600"))
CALL_LOG = os.environ.get("VISTREL_MESH_FAULTS_CALL_LOG", "")

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "common" / "tests" / "python"))
sys.path.insert(0, str(root / "scripts"))
sys.path.insert(0, str(root / "wendril" / "tests" / "python"))
from free_ports import free_port  # noqa: E402
import mesh_peer as mp  # noqa: E402  (its packet reader, for the relay's losses)
import wendril_mesh_durable_bench as durable_bench  # noqa: E402  (its relay)


def open_engine(folder, key_id):
    """An engine on SQLite with its local hybrid identity, its own key a steward (docs/mesh.md step 1), opened again
    as it was when the folder holds it already; the engine and its record."""
    import daskor
    from demo_transport import write_seed

    os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
    os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
    os.environ.setdefault("VISTREL_LOG", "warn,wendril::transport::http=error")
    for name in ("ed25519.seed", "ml_dsa_65.seed"):
        if not (folder / name).exists():
            write_seed(folder / name)
    engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "platform-" + key_id,
                           local_key_id=key_id, local_key_path=str(folder / "ed25519.seed"),
                           local_pqc_key_id=key_id + "-pqc", local_pqc_key_path=str(folder / "ml_dsa_65.seed"))
    if engine.lookup_public_key(key_id) is None:
        engine.register_federation_key("steward", "demo-" + key_id)
    engine.run_pqc_sweep()
    return engine, engine.lookup_public_key(key_id)


def start_mesh(engine, folder, peer_record, listen_port, dial_port=None):
    """docs/mesh.md steps 2 and 3: the other side's record (kept when held already), then the mesh."""
    import wendril

    peer = json.loads(peer_record)
    if engine.lookup_public_key(peer["key_id"]) is None:
        engine.put_public_key(json.dumps({"record": peer}))
    return wendril.init_wendril_runtime(engine, str(folder / "mesh.identity"), listen_addr=f"127.0.0.1:{listen_port}",
                                        bootstrap_peers=[f"127.0.0.1:{dial_port}"] if dial_port else [])


def receiver_main(folder, key_id):
    """B, in a process of its own: prints its record, reads A's and its port, starts, prints "ready", then one line
    "H <text>" for each text its handler takes, until killed or told to stop (an empty line)."""
    folder = Path(folder)
    engine, record = open_engine(folder, key_id)
    print(json.dumps(record), flush=True)
    setup = json.loads(sys.stdin.readline())
    w = start_mesh(engine, folder, setup["peer"], setup["listen"])
    lock = threading.Lock()

    def handled(sender, text):
        with lock:
            sys.stdout.write(f"H {text}\n")
            sys.stdout.flush()

    handle = w.register_inline_text_handler(handled)
    print("ready", flush=True)
    sys.stdin.readline()
    handle.unsubscribe()
    w.close()


class Receiver:
    """B: started, killed and started again on its folder; counts what its handler took over all its runs."""

    def __init__(self, folder, key_id, port):
        self.folder, self.key_id, self.port = folder, key_id, port
        folder.mkdir()
        self.lock = threading.Lock()
        self.handled = {}  # text -> times B's handler took it
        self.handled_at = {}  # text -> when first
        self.process = None
        self.peer_record = None
        self.record = None
        self.kills = 0
        self.kill_times = []  # (killed, ready again), wall clock
        self.handled_wall = {}  # text -> when first, wall clock

    def start(self, peer_record):
        self.peer_record = peer_record
        self.process = subprocess.Popen([sys.executable, __file__, "--receiver", str(self.folder), self.key_id],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.record = json.loads(self.process.stdout.readline())
        self.process.stdin.write(json.dumps({"peer": peer_record, "listen": self.port}) + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"{self.key_id} did not start: {line!r}")
        threading.Thread(target=self._read, args=(self.process,), daemon=True).start()

    def _read(self, process):
        for line in process.stdout:
            if line.startswith("H "):
                text = line[2:].rstrip("\n")
                with self.lock:
                    self.handled[text] = self.handled.get(text, 0) + 1
                    self.handled_at.setdefault(text, time.monotonic())
                    self.handled_wall.setdefault(text, time.time())

    def kill_and_restart(self):
        killed = time.time()
        self.process.send_signal(signal.SIGKILL)
        self.process.wait()
        self.kills += 1
        self.start(self.peer_record)
        self.kill_times.append((killed, time.time()))

    def stop(self):
        try:
            self.process.stdin.write("\n")
            self.process.stdin.close()
            self.process.wait(timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            self.process.kill()

    def count(self, text):
        with self.lock:
            return self.handled.get(text, 0)


class Relay(durable_bench.Relay):
    """The durable benchmark's relay between A's client interface and B's server, losing frames as the faults say:
    each frame with probability LOSS (`loss`), every resource proof A sends (`proofs`)."""

    def __init__(self, target_port, loss, proofs):
        self.loss, self.proofs = loss, proofs
        self.random = random.Random(SEED)
        super().__init__(target_port)

    def _drops(self, frame, towards_receiver):
        with self.lock:
            drop = self.loss > 0 and self.random.random() < self.loss
            if not drop and self.proofs and towards_receiver:
                try:
                    packet = mp.Packet.unpack(frame)
                    drop = packet.packet_type == mp.PROOF and packet.context == mp.CTX_RESOURCE_PRF
                except mp.PacketError:
                    pass
            if drop:
                self.dropped += 1
            return drop


class Pair:
    """A (this process) dialling B through a relay of the given faults, both rooted in each other."""

    def __init__(self, base, faults):
        self.faults = faults
        a_dir = Path(base) / "a"
        a_dir.mkdir()
        self.engine, a_record = open_engine(a_dir, "faults-a")
        self.b = Receiver(Path(base) / "b", "faults-b", free_port())
        self.b.start(a_record)
        self.relay = Relay(self.b.port, LOSS if "loss" in faults else 0, "proofs" in faults)
        self.w = start_mesh(self.engine, a_dir, self.b.record, free_port(), self.relay.port)
        deadline = time.monotonic() + 120
        while True:  # docs/mesh.md step 4
            try:
                self.w.send_inline_text("faults-b", "warm")
                break
            except RuntimeError as e:
                if time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)
        self.stopping = threading.Event()
        self.killer = None

    def start_kills(self):
        if "kills" not in self.faults:
            return

        def kill():
            while not self.stopping.wait(KILL_EVERY):
                self.b.kill_and_restart()
        self.killer = threading.Thread(target=kill, daemon=True)
        self.killer.start()

    def stop_kills(self):
        self.stopping.set()
        if self.killer:
            self.killer.join()

    def close(self):
        self.stop_kills()
        self.w.close()
        self.engine.close()
        self.b.stop()


def durable(pair, name):
    handles, queued_at, settled = {}, {}, {}
    lock = threading.Lock()

    def wait(text, handle):
        acknowledged = handle.await_ack(ACK_WAIT_S * 1000)
        with lock:
            settled[text] = time.monotonic() if acknowledged else None

    pair.start_kills()
    started = time.monotonic()
    waiters = []
    for i in range(DURABLE_SECONDS):
        text = f"{name} {i}"
        queued_at[text] = time.monotonic()
        handles[text] = pair.w.send_durable_inline_text("faults-b", text)
        waiters.append(threading.Thread(target=wait, args=(text, handles[text]), daemon=True))
        waiters[-1].start()
        time.sleep(max(0.0, started + i + 1 - time.monotonic()))
    pair.stop_kills()  # the last texts settle without a kill
    for t in waiters:
        t.join()
    rows = pair.engine.list_outbound(limit=100000, destination_key_id="faults-b")
    attempts = [r["attempt_count"] for r in rows if r.get("message_type") == "InlineText"]
    times = [(settled[t] - queued_at[t]) * 1000 for t in queued_at if settled.get(t) is not None]
    ms = statistics.median(times) if times else float("nan")
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": len(queued_at), "repetitions": 1,
            "repetition_index": 0, "threads": 1, "real_time": ms, "cpu_time": ms, "time_unit": "ms",
            "max_ms": round(max(times)) if times else None, "unsettled": len(queued_at) - len(times),
            "median_attempts": statistics.median(attempts) if attempts else None,
            "max_attempts": max(attempts) if attempts else None,
            "handled_twice": sum(1 for t in queued_at if pair.b.count(t) > 1),
            "unhandled": sum(1 for t in queued_at if pair.b.count(t) == 0),
            "kills": pair.b.kills, "dropped_frames": pair.relay.dropped}


def burst(pair, name):
    texts = [f"{name} {i}" for i in range(BURST)]
    reported = []
    lock = threading.Lock()
    started = time.monotonic()
    ends = started + BURST_SECONDS

    calls = []  # (thread, text, start, end, outcome), wall clock

    def run(k, share):
        for text in share:
            if time.monotonic() >= ends:
                return
            began = time.time()
            try:
                pair.w.send_inline_text("faults-b", text)
                outcome = "answered"
                with lock:
                    reported.append(text)
            except RuntimeError as e:
                outcome = str(e)
            if CALL_LOG:
                with lock:
                    calls.append((k, text, began, time.time(), outcome))

    pair.start_kills()
    workers = [threading.Thread(target=run, args=(k, texts[k::THREADS]), daemon=True) for k in range(THREADS)]
    for t in workers:
        t.start()
    for t in workers:
        t.join(max(0.0, ends - time.monotonic()))
    time.sleep(max(0.0, ends - time.monotonic()))
    elapsed = time.monotonic() - started
    pair.stop_kills()
    with pair.b.lock:
        handled = sum(1 for t in texts if t in pair.b.handled_at and pair.b.handled_at[t] <= ends)
    for t in workers:
        t.join()
    if CALL_LOG:
        with open(CALL_LOG, "a") as log, pair.b.lock:
            log.write(json.dumps({"case": name, "start": time.time() - (time.monotonic() - started),
                                  "end": time.time() - (time.monotonic() - ends)}) + "\n")
            for killed, ready in pair.b.kill_times:
                log.write(json.dumps({"kill": killed, "ready": ready}) + "\n")
            for k, text, began, ended, outcome in calls:
                log.write(json.dumps({"thread": k, "text": text, "start": began, "end": ended, "outcome": outcome,
                                      "handled": pair.b.handled_wall.get(text)}) + "\n")
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": BURST, "repetitions": 1,
            "repetition_index": 0, "threads": THREADS, "real_time": elapsed * 1e3, "cpu_time": elapsed * 1e3,
            "time_unit": "ms", "items_per_second": handled / elapsed, "handled": handled,
            "reported_sent": len(reported), "kills": pair.b.kills, "dropped_frames": pair.relay.dropped}


CASES = [("mesh_durable_faults", durable), ("mesh_ephemeral_burst", burst)]
FAULT_SETS = ["loss", "proofs", "kills", "loss_proofs", "loss_kills", "proofs_kills", "loss_proofs_kills"]


def main(argv):
    pattern = next((a.split("=", 1)[1] for a in argv if a.startswith("--benchmark_filter=")), ".")
    benchmarks = []
    for prefix, run in CASES:
        for faults in FAULT_SETS:
            name = f"{prefix}_{faults}"
            if not re.search(pattern, name):
                continue
            with tempfile.TemporaryDirectory(prefix="wendril-mesh-faults-bench-") as base:
                pair = Pair(base, faults.split("_"))
                try:
                    benchmarks.append(run(pair, name))
                finally:
                    pair.close()
            print(json.dumps(benchmarks[-1]), file=sys.stderr, flush=True)
    print(json.dumps({"context": {"executable": "wendril_mesh_faults_bench.py"}, "benchmarks": benchmarks}, indent=1))


if __name__ == "__main__":
    if len(sys.argv) > 3 and sys.argv[1] == "--receiver":
        receiver_main(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1:])

#!/usr/bin/env python3
"""Durable inline texts from Python between two processes over the mesh (TCP on loopback), set up as docs/mesh.md
sets up two deployments (each its own key as a steward with its ML-DSA-65 half, the other's record stored before the
mesh starts, the default strict hybrid policy): a text is settled once send_durable_inline_text's handle says the
receiver acknowledged it (await_ack), which the receiver does once its handler returned.

- mesh_durable_one_at_a_time: one text after the other, each settled before the next is queued (items_per_second:
  texts settled per second);
- mesh_durable_8_threads: 8 threads doing so at once (items_per_second: the texts all of them settled per second);
- mesh_durable_lost_<frame>: the time one text takes to settle when one frame of that kind is lost on the way (a
  relay between the two nodes drops it), beside mesh_durable_nothing_lost_on_a_kept_link and, for a frame of a
  link's set-up, mesh_durable_nothing_lost_on_a_new_link (the link opened for the text); `cost_ms` is the
  difference, what that one lost frame cost the text.

Each case reports the median of its rounds. It sets no goal: what it is for is a figure of before and after a
change, run in one session. Prints one Google Benchmark-shaped JSON report (--benchmark_filter=REGEX is honoured).
Under VISTREL_BENCH_SHORT=1 each case runs one round of a few texts.
"""

import json
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SHORT = os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0")
SENDS = int(os.environ.get("VISTREL_WENDRIL_MESH_DURABLE_BENCH_SENDS", "16" if SHORT else "200"))
ROUNDS = int(os.environ.get("VISTREL_WENDRIL_MESH_DURABLE_BENCH_ROUNDS", "1" if SHORT else "5"))
LOSS_ROUNDS = int(os.environ.get("VISTREL_WENDRIL_MESH_DURABLE_BENCH_LOSS_ROUNDS", "1" if SHORT else "3"))
THREADS = 8
ACK_WAIT_MS = 120_000

root = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(root / "common" / "tests" / "python"))
sys.path.insert(0, str(root / "scripts"))
sys.path.insert(0, str(root / "wendril" / "tests" / "python"))
from demo_transport import open_deployment  # noqa: E402
from free_ports import free_port  # noqa: E402
import mesh_peer as mp  # noqa: E402  (its HDLC framing and packet reader, for the relay)
from wendril_inline_bench import timed  # noqa: E402
# A round of sends spread over threads, and its report.
from wendril_mesh_bench import report as throughput_report, sends  # noqa: E402


def start(engine, folder, peer_record, listen_port, dial_port):
    """docs/mesh.md steps 2 and 3: the other side's record, then the mesh, dialling `dial_port` when given."""
    import wendril

    engine.put_public_key(json.dumps({"record": json.loads(peer_record)}))
    return wendril.init_wendril_runtime(engine, str(folder / "mesh.identity"), listen_addr=f"127.0.0.1:{listen_port}",
                                        bootstrap_peers=[f"127.0.0.1:{dial_port}"] if dial_port else [])


def until_reached(w, key_id):
    """docs/mesh.md step 4: a first text, sent again while this side knows no destination for the other."""
    deadline = time.monotonic() + 60
    while True:
        try:
            w.send_inline_text(key_id, "warm")
            return
        except RuntimeError as e:
            if "no Telvane destination known" not in str(e) or time.monotonic() >= deadline:
                raise
            time.sleep(0.2)


def settle(w, key_id, text):
    """One durable text, queued and waited for until acknowledged; raises when it is not within ACK_WAIT_MS."""
    if not w.send_durable_inline_text(key_id, text).await_ack(ACK_WAIT_MS):
        raise RuntimeError(f"{text!r} was not acknowledged within {ACK_WAIT_MS} ms")


def peer_main(folder, key_id, role):
    """A deployment in a process of its own: prints its record, reads its set-up (the peer's record, its ports),
    starts, prints "ready". A receiver takes every text until told to stop (an empty line); a sender (role "sender")
    settles one durable text per line it reads and prints how many milliseconds it took."""
    folder = Path(folder)
    engine, record = open_deployment(folder, key_id, "steward")
    print(json.dumps(record), flush=True)
    setup = json.loads(sys.stdin.readline())
    w = start(engine, folder, setup["peer"], setup["listen"], setup.get("dial"))
    handle = w.register_inline_text_handler(lambda sender, text: None)
    if role == "sender":
        until_reached(w, setup["peer_key_id"])
    print("ready", flush=True)
    for line in sys.stdin:
        if not line.strip():
            break
        started = time.monotonic()
        settle(w, setup["peer_key_id"], line.strip())
        print(json.dumps({"ms": (time.monotonic() - started) * 1000}), flush=True)
    handle.unsubscribe()
    w.close()


class Peer:
    """A deployment in a process of its own (peer_main)."""

    def __init__(self, folder, key_id, role):
        folder.mkdir()
        self.key_id = key_id
        self.process = subprocess.Popen([sys.executable, __file__, "--peer", str(folder), key_id, role],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.record = json.loads(self.process.stdout.readline())

    def start(self, peer_record, peer_key_id, listen, dial=None):
        self.process.stdin.write(json.dumps({"peer": peer_record, "peer_key_id": peer_key_id, "listen": listen,
                                             "dial": dial}) + "\n")
        self.process.stdin.flush()

    def ready(self):
        line = self.process.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"{self.key_id} did not start: {line!r}")

    def settle(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.key_id} ended while settling {text!r}")
        return json.loads(line)["ms"]

    def stop(self):
        self.process.stdin.write("\n")
        self.process.stdin.close()
        self.process.wait(timeout=60)


class Relay:
    """A TCP relay on loopback between the sender's client interface and the receiver's server: it reads every
    frame and passes it on unless told to drop the next one of a kind (`drop_next`), and can cut the connection
    (`cut`), as a medium that fails, so that the sender's next text opens a new link once its client dialled
    again."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.rule = None  # (towards_receiver, predicate): drops the next frame it names
        self.dropped = 0
        self.connections = []
        self.connected = threading.Condition(self.lock)
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def drop_next(self, towards_receiver, predicate):
        with self.lock:
            self.rule = (towards_receiver, predicate)

    def pending_drop(self):
        with self.lock:
            return self.rule is not None

    def cut(self):
        """Closes the connection and waits until the sender's client dialled again."""
        with self.lock:
            before = self.accepted
            for s in self.connections:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
            self.connections = []
            if not self.connected.wait_for(lambda: self.accepted > before, timeout=60):
                raise RuntimeError("the sender did not dial again")

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                # The receiver not listening yet: the sender's client dials again.
                client.close()
                continue
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += [client, server]
                self.accepted += 1
                self.connected.notify_all()
            threading.Thread(target=self._pump, args=(client, server, True), daemon=True).start()
            threading.Thread(target=self._pump, args=(server, client, False), daemon=True).start()

    def _pump(self, source, sink, towards_receiver):
        deframer = mp.Deframer()
        try:
            while chunk := source.recv(65536):
                out = bytearray()
                for frame in deframer.feed(chunk):
                    if not self._drops(frame, towards_receiver):
                        out += mp.hdlc_frame(frame)
                if out:
                    sink.sendall(out)
        except OSError:
            pass
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _drops(self, frame, towards_receiver):
        with self.lock:
            if self.rule is None or self.rule[0] != towards_receiver:
                return False
            try:
                packet = mp.Packet.unpack(frame)
            except mp.PacketError:
                return False
            if not self.rule[1](packet):
                return False
            self.rule = None
            self.dropped += 1
            return True


def is_context(context, packet_type=None):
    return lambda p: p.context == context and (packet_type is None or p.packet_type == packet_type)


def is_proof_of_resource(p):
    return p.packet_type == mp.PROOF and p.context == mp.CTX_RESOURCE_PRF


# Each frame whose loss is measured: its name, whether the sender sends it (else the receiver), what it is, and
# whether it belongs to a link's set-up (the case then opens a new link for its text).
FRAMES = [
    ("link_request", True, lambda p: p.packet_type == mp.LINKREQUEST, True),
    ("link_proof", False, is_context(mp.CTX_LRPROOF, mp.PROOF), True),
    ("round_trip_packet", True, is_context(mp.CTX_LRRTT), True),
    ("identify", True, is_context(mp.CTX_LINKIDENTIFY), True),
    ("advertisement", True, is_context(mp.CTX_RESOURCE_ADV), False),
    ("part_request", False, is_context(mp.CTX_RESOURCE_REQ), False),
    ("part", True, is_context(mp.CTX_RESOURCE, mp.DATA), False),
    ("resource_proof", False, is_proof_of_resource, False),
    ("acknowledgement_advertisement", False, is_context(mp.CTX_RESOURCE_ADV), False),
    ("acknowledgement_proof", True, is_proof_of_resource, False),
]


def settle_report(name, times, baseline=None):
    ms = statistics.median(times)
    out = {"name": name, "run_name": name, "run_type": "iteration", "iterations": len(times),
           "repetitions": len(times), "repetition_index": 0, "threads": 1, "real_time": ms, "cpu_time": ms,
           "time_unit": "ms", "rounds_ms": [round(t) for t in times]}
    if baseline is not None:
        out["cost_ms"] = ms - baseline
    return out


def throughput(base, pattern):
    """A (this process) dials B (a process of its own) directly."""
    cases = [(name, threads) for name, threads in (("mesh_durable_one_at_a_time", 1),
                                                   (f"mesh_durable_{THREADS}_threads", THREADS))
             if re.search(pattern, name)]
    if not cases:
        return []
    a_dir = Path(base) / "a"
    a_dir.mkdir()
    engine, a_record = open_deployment(a_dir, "bench-a", "steward")
    b = Peer(Path(base) / "b", "bench-b", "receiver")
    a_port, b_port = free_port(), free_port()
    b.start(a_record, "bench-a", b_port, a_port)
    w = start(engine, a_dir, b.record, a_port, b_port)
    b.ready()
    until_reached(w, "bench-b")
    settle(w, "bench-b", "warm, durably")
    out = []
    for name, threads in cases:
        runs = [timed(sends(lambda text: settle(w, "bench-b", text), threads, SENDS)) for _ in range(ROUNDS)]
        out.append(throughput_report(name, threads, runs, SENDS))
    w.close()
    b.stop()
    return out


def lost_frames(base, pattern):
    """C dials D through a relay, both in processes of their own; each case settles one text with one frame lost."""
    wanted = [f for f in FRAMES if re.search(pattern, f"mesh_durable_lost_{f[0]}")]
    kept_name, new_name = "mesh_durable_nothing_lost_on_a_kept_link", "mesh_durable_nothing_lost_on_a_new_link"
    if not wanted and not re.search(pattern, kept_name) and not re.search(pattern, new_name):
        return []
    c = Peer(Path(base) / "c", "bench-c", "sender")
    d = Peer(Path(base) / "d", "bench-d", "receiver")
    c_port, d_port = free_port(), free_port()
    relay = Relay(d_port)
    d.start(c.record, c.key_id, d_port)
    c.start(d.record, d.key_id, c_port, relay.port)
    d.ready()
    c.ready()
    c.settle("the link up")
    count = iter(range(1_000_000))

    def one(new_link, frame=None):
        if new_link:
            relay.cut()
            # The sender's node heard the receiver's announce on the new connection: its path is there.
            time.sleep(0.5)
        if frame is not None:
            relay.drop_next(frame[1], frame[2])
        ms = c.settle(f"text {next(count)}")
        if frame is not None and relay.pending_drop():
            raise RuntimeError(f"no {frame[0]} frame went by")
        return ms

    kept = [one(False) for _ in range(LOSS_ROUNDS)]
    fresh = [one(True) for _ in range(LOSS_ROUNDS)]
    out = [settle_report(kept_name, kept), settle_report(new_name, fresh)]
    for frame in wanted:
        times = [one(frame[3], frame) for _ in range(LOSS_ROUNDS)]
        out.append(settle_report(f"mesh_durable_lost_{frame[0]}", times,
                                 statistics.median(fresh if frame[3] else kept)))
    c.stop()
    d.stop()
    return out


def main(argv):
    pattern = next((a.split("=", 1)[1] for a in argv if a.startswith("--benchmark_filter=")), ".")
    with tempfile.TemporaryDirectory(prefix="wendril-mesh-durable-bench-") as base:
        benchmarks = throughput(base, pattern) + lost_frames(base, pattern)
    print(json.dumps({"context": {"executable": "wendril_mesh_durable_bench.py"}, "benchmarks": benchmarks},
                     indent=1))


if __name__ == "__main__":
    if len(sys.argv) > 4 and sys.argv[1] == "--peer":
        peer_main(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        main(sys.argv[1:])

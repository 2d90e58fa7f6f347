"""Durable texts over the mesh under three faults at once, as an operator meets them between two deployments set up
as docs/mesh.md sets them up: our node (A, in this process) dials B (a deployment in a process of its own, node.py)
through a relay on loopback that loses a frame in twenty each way (drawn from a seeded generator) and every resource
proof A sends (A's proofs of B's answers), while B is killed with SIGKILL and started again on its folder at fixed
times (every twelve seconds). A text is queued every second for a minute: each is handled once by B's handler and
acknowledged, and the median text is acknowledged within 3 s of its queueing. Each fault alone costs a text its own
stated time (a lost
frame a fraction of a second to a second, a lost proof of an answer nothing, a kill the reconnect interval);
together they must not add up to more than that, as they did while B waited 2.25 s for each lost part and its
answers, their proofs lost, went out a quarter of a second apart: the texts queued during a kill then waited behind
those of the kill before, and a kill that came before an acknowledgement left cost its text a minute and a half."""

import collections
import json
import os
import random
import statistics
import threading
import time
from pathlib import Path

import mesh_peer as mp
from peers import Peer, local_engine

TEXTS = 60  # one a second
KILLS_AT = (12.5, 24.5, 36.5, 48.5)  # seconds after the first text: between two texts' queueing, none of them handled then
LOSS = 0.05
SEED = 121
MEDIAN_WITHIN_S = 3.0
SETTLED_WITHIN_S = 300  # every text acknowledged by then, however the losses fall

START_B = """
import os
node.peer_record = {a_record!r}
node.store_peer_record()
node.settings = dict(identity_path=os.path.join(node.folder, "mesh", "identity"), listen_addr="127.0.0.1:{port}",
                     hybrid_policy="ed25519_fallback")
node.run_wendril(False)
journal = open(os.path.join(node.folder, "handled.txt"), "a")
def handle(sender, text):
    journal.write(text + "\\n")
    journal.flush()
    os.fsync(journal.fileno())
handler = node.w.register_inline_text_handler(handle)
True
"""


class Receiver:
    """B: node.py on its folder and port, killed and started again as the same deployment; what its handler took,
    over all its runs, is in its journal (on disk before the handler returns). The process that takes over after a
    kill is booted beforehand (its interpreter and its engine, idle until started), so that a kill costs what the
    mesh makes of it, not a loaded machine's process start."""

    def __init__(self, base, port):
        self.folder, self.port = str(base / "node-b"), port
        self.peer = Peer(self.folder, "node-b", "steward")
        self.record = self.peer.record["key_record"]
        self.spare = None

    def start(self, a_record):
        self.a_record = a_record
        assert self.peer.run(START_B.format(a_record=a_record, port=self.port))

    def kill_and_restart(self):
        if self.spare is None:
            self.spare = Peer(self.folder, "node-b", "steward")
        self.peer.kill()
        self.peer, self.spare = self.spare, None
        self.start(self.a_record)
        self.spare = Peer(self.folder, "node-b", "steward")

    def stop(self):
        for peer in (self.peer, self.spare):
            if peer:
                peer.stop()

    def handled(self):
        path = Path(self.folder) / "handled.txt"
        return path.read_text().splitlines() if path.exists() else []


def lossy(random_source, faults_on):
    """The relay's loss rule, once `faults_on` is set: a frame in twenty each way, and every resource proof towards
    B (the node the relay dials)."""
    lock = threading.Lock()

    def drop(packet, towards_b):
        if not faults_on.is_set():
            return False
        with lock:
            if random_source.random() < LOSS:
                return True
        return towards_b and packet.packet_type == mp.PROOF and packet.context == mp.CTX_RESOURCE_PRF
    return drop


def test_durable_texts_under_kills_loss_and_lost_proofs_together_settle_as_under_the_slowest_alone(tmp_path):
    import wendril
    from free_ports import free_port, started_on_free_ports

    (tmp_path / "node-a").mkdir()
    b = Receiver(tmp_path, free_port())
    faults_on = threading.Event()
    relay = mp.SlowLossyRelay(b.port, 0, lossy(random.Random(SEED), faults_on))
    try:
        with local_engine(tmp_path / "node-a", identity_type="steward") as engine:
            engine.put_public_key(json.dumps({"record": json.loads(b.record)}))
            b.start(engine.lookup_public_key("self"))

            def start(port):
                return wendril.init_wendril_runtime(engine, str(tmp_path / "node-a" / "mesh" / "identity"),
                                                    listen_addr=f"127.0.0.1:{port}",
                                                    bootstrap_peers=[f"127.0.0.1:{relay.port}"],
                                                    hybrid_policy="ed25519_fallback"), port
            w, _ = started_on_free_ports(start)
            deadline = time.monotonic() + 60
            while True:  # docs/mesh.md step 4: once B's announce rooted, a text goes
                try:
                    w.send_inline_text("node-b", "reached")
                    break
                except RuntimeError as e:
                    assert "no Telvane destination known" in str(e) and time.monotonic() < deadline, str(e)
                    time.sleep(0.2)

            faults_on.set()
            b.spare = Peer(b.folder, "node-b", "steward")
            started = time.monotonic()
            killing = threading.Event()

            restarts = []  # (seconds after the first text, how long B's kill and start took), for a failure's message

            def kill_at_fixed_times():
                for at in KILLS_AT:
                    if killing.wait(max(0.0, started + at - time.monotonic())):
                        return
                    killed_at = time.monotonic()
                    b.kill_and_restart()
                    restarts.append((round(killed_at - started, 2), round(time.monotonic() - killed_at, 2)))
            killer = threading.Thread(target=kill_at_fixed_times)
            killer.start()
            queued_at, acknowledged_at = {}, {}
            lock = threading.Lock()

            def await_ack(text, handle):
                acknowledged = handle.await_ack(SETTLED_WITHIN_S * 1000)
                with lock:
                    acknowledged_at[text] = time.monotonic() if acknowledged else None
            waiters = []
            try:
                for i in range(TEXTS):
                    time.sleep(max(0.0, started + i - time.monotonic()))
                    text = f"durable under three faults {i}"
                    queued_at[text] = time.monotonic()
                    handle = w.send_durable_inline_text("node-b", text)
                    waiters.append(threading.Thread(target=await_ack, args=(text, handle)))
                    waiters[-1].start()
            finally:
                killing.set()  # the kills are behind by then, unless a text could not be queued
                killer.join()
            for t in waiters:
                t.join()
            faults_on.clear()

            unacknowledged = sorted(t for t in queued_at if acknowledged_at.get(t) is None)
            assert not unacknowledged
            handled = collections.Counter(t for t in b.handled() if t.startswith("durable under three faults"))
            assert {t: n for t, n in handled.items() if n != 1} == {}, "handled more than once"
            assert sorted(handled) == sorted(queued_at), "never handled"
            taken = sorted(acknowledged_at[t] - queued_at[t] for t in queued_at)
            median = statistics.median(taken)
            in_order = [round(acknowledged_at[t] - queued_at[t], 2) for t in queued_at]
            assert median <= MEDIAN_WITHIN_S, f"median {median:.2f} s; each text's, in queueing order: {in_order}; " \
                f"B killed at and started again within (s): {restarts}"
            assert len(relay.dropped) > 0
            w.close()
    finally:
        relay.close()
        b.stop()

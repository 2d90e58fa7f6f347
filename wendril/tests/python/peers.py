"""What the module's tests share: an engine in this process, and the parent's
side of the two-process tests (a deployment, node.py, in a process of its own
driven over its stdin and stdout)."""

import contextlib
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import daskor
import wendril
from free_ports import free_port, started_on_free_ports

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, str(Path(HERE).parents[2] / "daskor" / "tests" / "python"))
import engine_support  # noqa: E402


@contextlib.contextmanager
def local_engine(folder, identity_type="agent", register=True, dsn=None):
    """An engine on a SQLite file in `folder` (or on `dsn`) with a fresh local
    key "self" and (unless not `register`) its self-signed record; on exit
    every running transport is closed, then the engine."""
    with open(folder / "seed", "wb") as f:
        f.write(os.urandom(32))
    daskor.reset_engine()
    # A copy of the migrated series, as the engine's first open would leave the file.
    engine = daskor.Engine(dsn or engine_support.sqlite_migrated(folder / "engine.db"), "platform",
                           local_key_id="self", local_key_path=str(folder / "seed"))
    if register:
        engine.register_federation_key(identity_type, "ref-self")
    try:
        yield engine
    finally:
        wendril._close_all()
        engine.close()
        daskor.reset_engine()


@contextlib.contextmanager
def mesh_node(folder, records, dsn=None, **settings):
    """Our node in this process: an engine on a SQLite file in `folder` (or on `dsn`) whose directory holds the steward
    `records`, its mesh server on a free loopback port, accepting Ed25519 alone (hybrid_policy "ed25519_fallback");
    `settings` go to init_wendril_runtime as well. Yields the engine, the Wendril object and the port; the object is
    closed on exit, then the engine."""
    with local_engine(folder, dsn=dsn) as engine:
        for record in records:
            engine.put_public_key(json.dumps({"record": json.loads(record)}))

        def start(port):
            return wendril.init_wendril_runtime(engine, str(folder / "mesh" / "identity"),
                                                listen_addr=f"127.0.0.1:{port}", hybrid_policy="ed25519_fallback",
                                                **settings), port
        w, port = started_on_free_ports(start)
        try:
            yield engine, w, port
        finally:
            w.close()


def wait_listening(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert time.monotonic() < deadline, f"nothing listens on {port}"
            time.sleep(0.02)


class Peer:
    def __init__(self, folder, key_id, identity_type="agent", dsn=None):
        if dsn is None and not os.path.exists(os.path.join(folder, "engine.db")):
            # A first start: the node's SQLite file begins as a copy of the migrated series, as the engine's first
            # open would leave it, instead of each node migrating its own (started again, it opens the same file).
            os.makedirs(folder, exist_ok=True)
            dsn = engine_support.sqlite_migrated(Path(folder) / "engine.db")
        args = [sys.executable, os.path.join(HERE, "node.py"), folder, key_id, identity_type] + ([dsn] if dsn else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ)
        self.record = json.loads(self.proc.stdout.readline())
        self.key_id = key_id

    def run(self, code):
        self.proc.stdin.write(json.dumps({"code": code}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise AssertionError(f"{self.key_id}: {answer['error']}\n{answer.get('trace', '')}")
        return answer["ok"]

    def stop(self):
        if self.proc.poll() is not None:
            return
        self.proc.stdin.close()
        self.proc.wait(timeout=60)

    def kill(self):
        """kill -9: nothing of the process runs after it, no exit hook, no flush."""
        self.proc.kill()
        self.proc.wait(timeout=60)
        self.proc.stdin.close()
        self.proc.stdout.close()


def steward_keys(base, key_ids):
    """Each key's self-signed steward record, as an engine of its own (in a process of its own, under `base`) makes
    it, and its Ed25519 private key: the records and the keys, by key id."""
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

    records, keys = {}, {}
    for key_id in key_ids:
        side = Peer(str(Path(base) / key_id), key_id, "steward")
        records[key_id] = side.record["key_record"]
        side.stop()
        keys[key_id] = Ed25519PrivateKey.from_private_bytes((Path(base) / key_id / "ed25519.seed").read_bytes())
    return records, keys


def rooted_mesh_peer(w, port, private, key_id, **settings):
    """A mesh_peer.MeshPeer of the federation key `key_id` (`private`) dialling the node of `w` on `port`, its
    attributes set from `settings`, once its announce rooted there: the node then sends to it."""
    import asyncio

    import mesh_peer

    p = mesh_peer.MeshPeer("127.0.0.1", port, federation_private=private, federation_key_id=key_id)
    for name, value in settings.items():
        setattr(p, name, value)
    events = w.subscribe_announces()

    async def rooted():
        async for event in events:
            if event["peer_key_id"] == key_id and event["severity"] == "info":
                return True

    p.announce()
    assert asyncio.run(asyncio.wait_for(rooted(), 60))
    return p


def send_outcome(w, peer, text):
    """"sent" once send_inline_text returned, else the text of its RuntimeError."""
    try:
        w.send_inline_text(peer, text)
        return "sent"
    except RuntimeError as e:
        return str(e)


@contextlib.contextmanager
def frozen_mesh_node(base, dsn=None, **settings):
    """An engine of this process under `base`/node (on SQLite, or on `dsn`) whose mesh transport (`settings` given to
    init_wendril_runtime) has rooted the announce of "frozen", a mesh_peer.MeshPeer of a steward's key that from then
    on reads nothing: no link request of it is proved, no text answered, so every call to it waits until its bound.
    The engine and the Wendril object; on exit the peer is closed, then the transport and the engine."""
    records, keys = steward_keys(base, ["frozen"])
    (base / "node").mkdir()
    with local_engine(base / "node", dsn=dsn) as engine:
        engine.put_public_key(json.dumps({"record": json.loads(records["frozen"])}))

        def start(port):
            return wendril.init_wendril_runtime(engine, str(base / "node" / "mesh" / "identity"),
                                                listen_addr=f"127.0.0.1:{port}", hybrid_policy="ed25519_fallback",
                                                **settings), port
        w, port = started_on_free_ports(start)
        peer = rooted_mesh_peer(w, port, keys["frozen"], "frozen")
        peer._handle = lambda raw: None  # frozen: what reaches it from now on is never read
        try:
            yield engine, w
        finally:
            peer.close()


@contextlib.contextmanager
def started_pair(base, key_ids, start, identity_type="agent", dsns=(None, None), second=None, **settings):
    """Two deployments under `base` (each on its SQLite file, or on its one of
    `dsns`), each started by node.<start>(its port, the other's record, the
    other's port, **settings), the second with `second`'s settings besides:
    the two and their ports, both stopped on exit."""
    a, b = (Peer(str(base / key_id), key_id, identity_type, dsn) for key_id, dsn in zip(key_ids, dsns))
    b_settings = {**settings, **(second or {})}

    def start_both(port):
        # Each is told the other's port before it starts: when B's is taken, A stops and both start on new ones.
        ports = port, port + 1
        assert a.run(f"node.{start}({ports[0]}, {b.record!r}, {ports[1]}, **{settings!r})") == a.key_id
        try:
            assert b.run(f"node.{start}({ports[1]}, {a.record!r}, {ports[0]}, **{b_settings!r})") == b.key_id
        except AssertionError:
            a.run("node.stop()")
            raise
        return ports
    try:
        ports = started_on_free_ports(start_both, count=2)
        yield a, b, ports
    finally:
        a.stop()
        b.stop()

"""One deployment in a process of its own: a daskor Engine on a SQLite file with
a local Ed25519 identity, and the Wendril object built from it. Driven over
stdin and stdout by JSON lines: the parent sends {"code": ...} (Python run with
the node's names in scope, its last expression the answer) and reads
{"ok": value} or {"error": "Type: text"}.

Started as `python node.py DIR KEY_ID [IDENTITY_TYPE [DSN]]` (DSN: the
engine's database, a SQLite file in DIR unless given); its first line is its
key record ({"key_id", "pubkey_ed25519_base64", "key_record"}, the last the
self-signed record as the directory holds it), which the peer receives before
either calls init_wendril_runtime. Started again on the same folder and
database it is the same deployment (its seed and its rows kept). Over HTTPS the peer takes the key as a
canonical peer; over the mesh it stores the whole record, since an announce
roots only in a chain that ends at a steward.
"""

import asyncio
import json
import os
import sys
import threading
import time
import traceback

import daskor
import wendril


def wait_for(condition, timeout=20.0, step=0.02):
    """Polls `condition` until it is true or the time is up; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Node:
    def __init__(self, folder, key_id, identity_type="agent", dsn=None):
        os.makedirs(folder, exist_ok=True)
        seed = os.path.join(folder, "ed25519.seed")
        if not os.path.exists(seed):
            with open(seed, "wb") as f:
                f.write(os.urandom(32))
        self.key_id = key_id
        self.engine = daskor.Engine(dsn or f"sqlite:///{folder}/engine.db", "platform-" + key_id,
                                    local_key_id=key_id, local_key_path=seed)
        # Its own key record, under which its queue rows and envelopes go
        # (kept from an earlier start on the same database).
        self.folder = folder
        if self.engine.lookup_public_key(key_id) is None:
            self.engine.register_federation_key(identity_type, f"ref-{key_id}")
        self.w = None
        self.texts = []  # (sender, text) as the thread subscriber saw them
        self.feed = []   # verified feed items as the asyncio subscriber saw them
        self.lock = threading.Lock()

    def record(self):
        return {"key_id": self.key_id, "pubkey_ed25519_base64": self.engine.local_public_key_b64(),
                "key_record": self.engine.lookup_public_key(self.key_id)}

    def start(self, port, peer, peer_port, with_handler=True, **settings):
        peer = dict(peer, transport_hint=f"https://127.0.0.1:{peer_port}/wendril/inbound")
        # The settings given win over these (hybrid_policy="strict", say).
        self.settings = {**dict(identity_path="/nonexistent/identity", disable_telvane=True,
                                https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True,
                                https_mtls_required=True, hybrid_policy="ed25519_fallback",
                                canonical_bootstrap_peers=[peer]), **settings}
        return self.run_wendril(with_handler)

    def start_mesh(self, port, peer, peer_port, with_handler=True, store_peer=True, **settings):
        """The mesh alone (HTTPS off) on loopback TCP, joined to the peer's node; the peer's record stored unless
        not `store_peer` (store_peer_record() stores it later)."""
        self.peer_record = peer["key_record"]
        if store_peer:
            self.store_peer_record()
        self.settings = dict(identity_path=os.path.join(self.folder, "mesh", "identity"),
                             listen_addr=f"127.0.0.1:{port}", bootstrap_peers=[f"127.0.0.1:{peer_port}"],
                             hybrid_policy="ed25519_fallback", **settings)
        return self.run_wendril(with_handler)

    def store_peer_record(self):
        self.engine.put_public_key(json.dumps({"record": json.loads(self.peer_record)}))
        return True

    def run_wendril(self, with_handler=True):
        self.w = wendril.init_wendril_runtime(self.engine, **self.settings)
        if with_handler:
            self.handle = self.w.register_inline_text_handler(self.on_text)
        self.start_feed_loop()
        return self.w.signer_key_id()

    def stop(self):
        """Closes the running Wendril object, which lets go of its port; start may be called again."""
        self.w.close()
        self.w = None
        return True

    def reach(self, peer, timeout=60.0):
        """Sends a text to `peer` until one is attested, as docs/mesh.md's step 4 does: while this side has not
        rooted the peer's announce, the send raises at once and nothing is sent. The digest of the text that went."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                return self.w.send_inline_text(peer, f"{self.key_id} reached {peer}")
            except RuntimeError as e:
                if "no Telvane destination known" not in str(e) or time.monotonic() >= deadline:
                    raise
                time.sleep(0.2)

    def on_text(self, sender, text):
        with self.lock:
            self.texts.append([sender, text])

    def start_feed_loop(self):
        subscription = self.w.subscribe_feed()
        ready = threading.Event()

        async def consume():
            ready.set()
            async for item in subscription:
                with self.lock:
                    self.feed.append(item)

        threading.Thread(target=lambda: asyncio.run(consume()), daemon=True).start()
        ready.wait(10)


def main():
    node = Node(*sys.argv[1:5])
    print(json.dumps(node.record()), flush=True)
    scope = {"node": node, "wendril": wendril, "wait_for": wait_for, "time": time, "threading": threading,
             "asyncio": asyncio}
    for line in sys.stdin:
        request = json.loads(line)
        try:
            *body, last = request["code"].strip().split("\n")
            exec("\n".join(body), scope)
            answer = {"ok": eval(last, scope)}
        except BaseException as e:  # noqa: BLE001
            answer = {"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()}
        print(json.dumps(answer, default=repr), flush=True)


if __name__ == "__main__":
    main()

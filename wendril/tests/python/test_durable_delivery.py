"""Durable texts between two deployments in processes of their own (HTTPS with mutual TLS on loopback), one of them
killed with SIGKILL where delivery used to break: while the receiver's handler lags, while its feed is full, before
its handler is registered again after a restart, for longer than the replay window, and while the receiver's
acknowledgements cannot reach the sender. Each case then checks, from the sender's rows and from the file the
receiver's handler appends every text to (on disk before the handler returns), that every text ends acknowledged,
that every acknowledged text was handled, and that none was handled twice.

The receiver's handler takes a text only with a permit, so a case holds it at a known text and kills the process
there (a process killed between its handler returning and the text's record would hand that one text on again,
which is the one duplicate the guarantee allows; the cases never kill it there)."""

import contextlib
import os
import sys
import time
from pathlib import Path

import pytest

from peers import Peer, free_port, wait_listening

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "daskor" / "tests" / "python"))
import engine_support  # noqa: E402

os.environ.setdefault("PGGSSENCMODE", "disable")

# Short waits through the delivery settings: a text that went unacknowledged comes round within seconds.
SETTINGS = {"durable_ack_timeout_seconds": 2}

HANDLER = """
import os
permits = threading.Semaphore(0)
arrived = [0]
journal = open(os.path.join(node.folder, "handled.txt"), "a")
def handle(sender, text):
    arrived[0] += 1
    permits.acquire()
    journal.write(text + "\\n")
    journal.flush()
    os.fsync(journal.fileno())
durable = node.w.register_inline_text_handler(handle)
True
"""

ROWS = """
import json
listed = node.engine.list_outbound(limit=100000, message_type="InlineText")
[[json.loads(bytes(r["envelope_bytes"]))["body"]["text"], r["status"], r["last_error_detail"] or ""] for r in listed]
"""


def database(backend):
    """A PostgreSQL database of the node's own, or none (the node's SQLite file)."""
    return engine_support.pg_clone() if backend == "postgres" else contextlib.nullcontext()


def eventually(condition, timeout=90.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "condition not reached"
        time.sleep(0.05)


class Deployment:
    """One node's folder, database and port: booted again after a kill, it is the same deployment."""

    def __init__(self, base, key_id, dsn):
        self.folder, self.key_id, self.dsn, self.port = str(base / key_id), key_id, dsn, free_port()
        self.peer = None

    def boot(self):
        self.peer = Peer(self.folder, self.key_id, dsn=self.dsn)
        self.record = self.peer.record
        return self

    def start(self, other, **settings):
        code = f"node.start({self.port}, {other.record!r}, {other.port}, with_handler=False, **{settings!r})"
        assert self.peer.run(code) == self.key_id
        wait_listening(self.port)

    def run(self, code):
        return self.peer.run(code)

    def handler(self, permits=0):
        self.run(HANDLER)
        self.release(permits)

    def release(self, permits):
        self.run(f"for _ in range({permits}): permits.release()\nTrue")

    def kill_and_restart(self, other, **settings):
        self.peer.kill()
        self.boot().start(other, **settings)

    def handled(self):
        path = Path(self.folder) / "handled.txt"
        return path.read_text().splitlines() if path.exists() else []


def send(a, prefix, n):
    a.run(f"""for i in range({n}):
    node.w.send_durable_inline_text("node-b", f"{prefix}-{{i}}")
True""")
    return [f"{prefix}-{i}" for i in range(n)]


def rows(a):
    return {text: (status, detail) for text, status, detail in a.run(ROWS)}


def taken(a, texts):
    """Every one of them transport-delivered: the receiver took it (it answered 202)."""
    now = rows(a)
    return all(now[t][0] in ("awaiting_ack", "delivered") for t in texts)


def refused_for_now(a, texts):
    now = rows(a)
    return any("HTTP 503" in now[t][1] for t in texts)


def all_acknowledged(a, b, texts):
    """A wait's condition: every text the sender holds is acknowledged. Each look at the sender's rows costs its
    process a listing of every row, so while the receiver's journal (read here, for nothing) still lacks texts the
    rows are listed once a second rather than at every turn of the wait."""
    listed = [0.0]

    def condition():
        if len(b.handled()) < len(texts) and time.monotonic() - listed[0] < 1.0:
            return False
        listed[0] = time.monotonic()
        return all(status == "delivered" for status, _ in rows(a).values())
    return condition


def acknowledged_were_handled(a, b):
    handled = set(b.handled())
    assert {t for t, (status, _) in rows(a).items() if status == "delivered"} <= handled


# ---- the cases: each drives the pair to its kill point and on, and returns the texts sent ----

def handler_lagging(a, b, settings):
    b.handler(permits=3)
    texts = send(a, "lagging", 20)
    # All 20 taken, three handled, the fourth in the handler's hands.
    eventually(lambda: taken(a, texts) and b.run("arrived[0]") == 4)
    acknowledged_were_handled(a, b)
    b.kill_and_restart(a, **settings)
    b.handler(permits=100000)
    return texts


def feed_full(a, b, settings):
    b.handler()
    texts = send(a, "full", 1100)
    # A feed of 1,024 and a text in the handler's hands: the rest refused for now, never dropped.
    eventually(lambda: b.run("arrived[0]") == 1 and refused_for_now(a, texts))
    assert b.run("durable.dropped") == 0
    acknowledged_were_handled(a, b)
    b.kill_and_restart(a, **settings)
    b.handler(permits=100000)
    return texts


def late_handler(a, b, settings):
    b.handler(permits=100000)
    first = send(a, "before", 5)
    eventually(all_acknowledged(a, b, first))
    b.kill_and_restart(a, **settings)
    # Nobody takes InlineText yet: the new texts are refused for now, their nonces not kept.
    later = send(a, "late", 20)
    eventually(lambda: refused_for_now(a, later))
    assert not set(later) & set(b.handled())
    b.handler(permits=100000)
    return first + later


def held(a, b, prefix, n):
    """n texts the receiver took, its handler holding the first."""
    b.handler()
    texts = send(a, prefix, n)
    eventually(lambda: taken(a, texts) and b.run("arrived[0]") == 1)
    return texts


def long_outage(a, b, settings):
    taken_texts = held(a, b, "taken", 10)
    b.peer.kill()
    queued = send(a, "queued", 5)
    # Down for longer than the window: every stored envelope is now too old for the receiver's age check.
    time.sleep(settings["replay_window_seconds"] + 1)
    b.boot().start(a, **settings)
    b.handler(permits=100000)
    return taken_texts + queued


def acks_lost(a, b, settings):
    texts = held(a, b, "unheard", 10)
    a.peer.kill()
    # Handled while the sender is gone: the acknowledgements go nowhere.
    b.release(100000)
    eventually(lambda: len(b.handled()) == 10)
    a.boot().start(b, **settings)
    return texts


CASES = [
    (handler_lagging, "sqlite", "sqlite", {}),
    (handler_lagging, "sqlite", "postgres", {}),
    (feed_full, "sqlite", "sqlite", {}),
    (late_handler, "sqlite", "sqlite", {}),
    (long_outage, "sqlite", "sqlite", {"replay_window_seconds": 3}),
    (acks_lost, "sqlite", "sqlite", {}),
    (acks_lost, "postgres", "sqlite", {}),
]


@pytest.mark.parametrize("case, a_backend, b_backend, extra", CASES,
                         ids=[f"{c[0].__name__}-{c[1]}-{c[2]}" for c in CASES])
def test_every_acknowledged_text_was_handled_once(tmp_path, case, a_backend, b_backend, extra):
    if "postgres" in (a_backend, b_backend) and not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    settings = dict(SETTINGS, **extra)
    with database(a_backend) as a_dsn, database(b_backend) as b_dsn:
        a, b = Deployment(tmp_path, "node-a", a_dsn), Deployment(tmp_path, "node-b", b_dsn)
        try:
            a.boot(), b.boot()
            a.start(b, **settings)
            b.start(a, **settings)
            texts = case(a, b, settings)
            eventually(all_acknowledged(a, b, texts))
            assert sorted(rows(a)) == sorted(texts)
            assert sorted(b.handled()) == sorted(texts)  # each handled, none twice
        finally:
            for d in (a, b):
                if d.peer:
                    d.peer.stop()

"""Closing the engine while calls wait on its transport: every waiting call ends at once with the RuntimeError of
docs/mesh.md's table ("... the engine's runtime is shut down (the engine was closed)"), an ordinary exception that
`except Exception` catches; nothing is logged above INFO from the close on; and the close returns within the
runtime's shutdown grace, which no waiting call holds. The same for the Wendril object's own close ("... this
Wendril object is closed"). Over the mesh (a peer built from the protocol's description, frozen once rooted) and
over HTTPS (a listener that takes connections and never answers), on SQLite and PostgreSQL, each case in a fresh
interpreter whose log the test reads."""

import json
import os
import subprocess
import sys
import textwrap

import contextlib

import pytest

import peers  # noqa: F401 (puts the engine tests' helpers on the path)
import engine_support  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

# A transport whose peer "frozen" never answers: over the mesh, a peer built from the protocol's description that
# reads nothing once its announce rooted it; over HTTPS, a listener that takes connections and never answers. The
# peer "gone" takes no text at all (over the mesh its announce never came; over HTTPS its port refuses
# connections), so a durable text to it waits for ever, pending, without holding the dispatcher. Then callers wait:
# sends to the frozen peer and a wait for the durable text's acknowledgement; the close given as the last argument
# (the engine's or the Wendril object's) comes once they have all begun. Prints what each call ended with and how
# long the close took, after "closing" on the standard error stream (so that the log after it can be told).
SCRIPT = textwrap.dedent("""
    import contextlib, json, os, socket, sys, threading, time
    from pathlib import Path
    import wendril
    from peers import Peer, frozen_mesh_node, local_engine

    base, transport, close, dsn = Path(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] or None
    held = []

    @contextlib.contextmanager
    def https_node():
        mute = socket.socket()
        mute.bind(("127.0.0.1", 0))
        mute.listen(64)
        refusing = socket.socket()
        refusing.bind(("127.0.0.1", 0))
        refused_port = refusing.getsockname()[1]
        refusing.close()

        def take_connections():
            while True:
                try:
                    held.append(mute.accept()[0])  # kept open, never answered
                except OSError:
                    return
        threading.Thread(target=take_connections, daemon=True).start()
        with local_engine(base, dsn=dsn) as engine:
            def canonical(key_id, port):
                return {"key_id": key_id, "pubkey_ed25519_base64": engine.local_public_key_b64(),
                        "transport_hint": f"https://127.0.0.1:{port}/wendril/inbound"}
            yield engine, wendril.init_wendril_runtime(
                engine, "/nonexistent", disable_telvane=True, https_listen_addr="127.0.0.1:0",
                https_dev_self_signed=True, hybrid_policy="ed25519_fallback",
                canonical_bootstrap_peers=[canonical("frozen", mute.getsockname()[1]),
                                           canonical("gone", refused_port)])
        mute.close()

    with frozen_mesh_node(base, dsn) if transport == "mesh" else https_node() as (engine, w):
        if transport == "mesh":
            gone = Peer(str(base / "gone"), "gone", "steward")
            engine.put_public_key(json.dumps({"record": json.loads(gone.record["key_record"])}))
            gone.stop()
        ended, lock, begun = [], threading.Lock(), threading.Semaphore(0)

        def call(name, work):
            begun.release()
            try:
                outcome = ["returned", repr(work())]
            except Exception as e:
                outcome = [type(e).__name__, str(e)]
            except BaseException as e:  # what no call may raise for an ordinary event
                outcome = ["BaseException " + type(e).__module__ + "." + type(e).__name__, str(e)]
            with lock:
                ended.append([name] + outcome)

        handle = w.send_durable_inline_text("gone", "never taken")
        callers = [threading.Thread(target=call, args=("send_inline_text", lambda i=i: w.send_inline_text(
                       "frozen", f"text {i}"))) for i in range(4)]
        callers.append(threading.Thread(target=call, args=("await_ack", lambda: handle.await_ack(600000))))
        for t in callers:
            t.start()
        for _ in callers:
            begun.acquire()
        time.sleep(1)  # the calls are under way (the result is the same for one that was not yet)
        print("closing", file=sys.stderr, flush=True)
        started = time.monotonic()
        (engine.close if close == "engine" else w.close)()
        close_s = time.monotonic() - started
        # The Wendril object's close leaves the queue's row, and the wait for it, as they are.
        for t in callers if close == "engine" else callers[:-1]:
            t.join(120)
        print(json.dumps({"close_s": close_s, "waiting": sum(t.is_alive() for t in callers),
                          "ended": sorted(ended)}), flush=True)
        for connection in held:
            connection.close()
""")

BACKENDS = ["sqlite", "postgres"]
TRANSPORTS = ["mesh", "https"]


def run_case(tmp_path, transport, close, dsn):
    env = dict(os.environ, VISTREL_LOG="info", PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), transport, close, dsn or ""], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-6000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    after_close = done.stderr.split("closing\n", 1)[1]
    return seen, after_close


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("transport", TRANSPORTS)
def test_closing_the_engine_ends_every_waiting_call_in_the_words_of_the_table(tmp_path, transport, backend):
    if backend == "postgres" and not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() if backend == "postgres" else contextlib.nullcontext() as dsn:
        seen, log = run_case(tmp_path, transport, "engine", dsn)
    closed = "the engine's runtime is shut down (the engine was closed)"
    assert seen["waiting"] == 0, seen
    assert seen["ended"] == [["await_ack", "RuntimeError", f"await_ack: {closed}"]] + \
        [["send_inline_text", "RuntimeError", f"send_inline_text: {closed}"]] * 4, seen
    assert not [line for line in log.splitlines() if " WARN " in line or " ERROR " in line], log
    # No waiting call holds the close: the runtime's shutdown grace (5 s) is not spent on them.
    assert seen["close_s"] < 5, seen


@pytest.mark.parametrize("transport", TRANSPORTS)
def test_closing_the_wendril_object_ends_its_waiting_sends_and_leaves_the_row_to_the_queue(tmp_path, transport):
    seen, log = run_case(tmp_path, transport, "wendril", None)
    # The durable text's wait looks at the queue, which the object's close leaves as it is: it goes on until the
    # engine closes at the end of the case.
    assert seen["waiting"] == 1, seen
    assert seen["ended"] == [["send_inline_text", "RuntimeError",
                              "send_inline_text: this Wendril object is closed"]] * 4, seen
    assert not [line for line in log.splitlines() if " WARN " in line or " ERROR " in line], log


# Every call of a Wendril object and of its handles once the engine is closed: printed as what it returned or
# raised, one line each.
AFTER_THE_CLOSE = textwrap.dedent("""
    import json, sys
    from pathlib import Path
    import wendril
    from peers import local_engine

    with local_engine(Path(sys.argv[1])) as engine:
        w = wendril.init_wendril_runtime(engine, "/nonexistent", disable_telvane=True,
                                         https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
        handle = w.send_durable_inline_text("self", "queued before the close")
        replication = w.start_replication([])
        engine.close()
        calls = {
            "send_inline_text": lambda: w.send_inline_text("self", "after the close"),
            "send_durable_inline_text": lambda: w.send_durable_inline_text("self", "after the close"),
            "fetch_content": lambda: w.fetch_content("self", "0" * 64),
            "metrics_snapshot": lambda: w.metrics_snapshot(),
            "peer_sas": lambda: w.peer_sas("self"),
            "peer_sas_digits": lambda: w.peer_sas_digits("self"),
            "is_acknowledged": lambda: handle.is_acknowledged(),
            "await_ack": lambda: handle.await_ack(10),
            "ReplicationHandle.stop": lambda: replication.stop(),
            "close": lambda: w.close(),
        }
        for name, call in calls.items():
            try:
                outcome = ["returned", repr(call())]
            except Exception as e:
                outcome = [type(e).__name__, str(e)]
            except BaseException as e:
                outcome = ["BaseException " + type(e).__module__ + "." + type(e).__name__, str(e)]
            print(json.dumps([name] + outcome), flush=True)
        print("closing", file=sys.stderr, flush=True)
""")


def test_after_the_engine_closed_every_call_answers_in_words(tmp_path):
    env = dict(os.environ, VISTREL_LOG="info", PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", AFTER_THE_CLOSE, str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-4000:]
    seen = [json.loads(line) for line in done.stdout.splitlines()]
    closed = "the engine's runtime is shut down (the engine was closed)"
    waits = ["send_inline_text", "send_durable_inline_text", "fetch_content", "metrics_snapshot", "peer_sas",
             "peer_sas_digits", "is_acknowledged", "await_ack"]
    assert seen == [[name, "RuntimeError", f"{name}: {closed}"] for name in waits] + [
        ["ReplicationHandle.stop", "returned", "None"],  # the engine's close ended the rounds
        ["close", "returned", "None"]], seen
    log = done.stderr.split("closing\n", 1)[0]
    assert not [line for line in log.splitlines() if " ERROR " in line], log


# Daemon threads waiting on a peer that never answers when the program ends: the exit hooks close the transport and
# the engine, which ends their waits while the interpreter finalizes.
EXIT_WITH_WAITING_DAEMONS = textwrap.dedent("""
    import os, socket, sys, threading, time
    from pathlib import Path
    import daskor, wendril

    folder = Path(sys.argv[1])
    with open(folder / "seed", "wb") as f:
        f.write(os.urandom(32))
    engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "platform", local_key_id="self",
                           local_key_path=str(folder / "seed"))
    engine.register_federation_key("agent", "ref-self")
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(512)
    w = wendril.init_wendril_runtime(
        engine, "/nonexistent", disable_telvane=True, https_listen_addr="127.0.0.1:0", https_dev_self_signed=True,
        canonical_bootstrap_peers=[{"key_id": "mute", "pubkey_ed25519_base64": engine.local_public_key_b64(),
                                    "transport_hint": f"https://127.0.0.1:{mute.getsockname()[1]}/wendril/inbound"}])
    held = []

    def take_connections():
        while True:
            held.append(mute.accept()[0])  # kept open, never answered
    threading.Thread(target=take_connections, daemon=True).start()

    def call(i):
        try:
            w.send_inline_text("mute", f"text {i}")
        except RuntimeError:
            pass
    for i in range(300):
        threading.Thread(target=call, args=(i,), daemon=True).start()
    time.sleep(1)
""")


def test_a_program_that_ends_while_daemon_threads_wait_exits_cleanly(tmp_path):
    """The interpreter ends a daemon thread that comes back for the interpreter lock while it finalizes by
    unwinding it; a wait that let that unwinding through nothing of its own aborted the process ("terminate called
    without an active exception") in about half of the exits."""
    for run in range(8):
        folder = tmp_path / f"run-{run}"
        folder.mkdir()
        done = subprocess.run([sys.executable, "-c", EXIT_WITH_WAITING_DAEMONS, str(folder)],
                              env=dict(os.environ, VISTREL_LOG="error"), capture_output=True, text=True, timeout=120)
        assert (done.returncode, done.stderr) == (0, ""), (run, done.stderr[-2000:])


def test_closing_the_wendril_object_ends_a_durable_attempt_waiting_on_the_mesh_node_and_frees_its_row(tmp_path):
    """A durable text's attempt waits for its link to the frozen peer, which never comes up (its bound: 30 s). The
    Wendril object's close stops the mesh node, which ends the attempt at once, saying that nothing was sent: its row
    is free again (pending, its lease no longer renewed) long before that bound, not held by an attempt nothing can
    answer any more."""
    import time
    from peers import frozen_mesh_node

    with frozen_mesh_node(tmp_path) as (engine, w):
        handle = w.send_durable_inline_text("frozen", "waiting for its link")
        row = lambda: engine.outbound_status(handle.queue_id)  # noqa: E731
        deadline = time.monotonic() + 10
        while row()["attempt_count"] < 1:
            assert time.monotonic() < deadline, row()
            time.sleep(0.05)
        time.sleep(1)  # the attempt waits for its link
        w.close()
        deadline = time.monotonic() + 15
        while row()["last_error_class"] is None:
            assert time.monotonic() < deadline, f"the attempt still holds its row: {row()}"
            time.sleep(0.05)
        ended = row()
        assert ended["status"] == "pending", ended
        assert (ended["last_error_class"], ended["last_error_detail"]) == (
            "io", "transport-level i/o error: the mesh node was shut down (its Wendril object was closed): "
                  "nothing was sent"), ended

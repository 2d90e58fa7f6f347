"""A wait on the runtime from Python: a send waiting on a peer that accepts connections and never answers logs no
stall warning within its own bound (its client's time limit), answers Ctrl-C and lets another thread's sends run to
their end meanwhile, in a fresh interpreter; thousands of waits at a frozen mesh peer cost no processor time and fill
the table of attested sends; and what a fresh interpreter's start-up of the transport logs."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

# An engine with a local key in the folder given as the first argument.
ENGINE = textwrap.dedent("""
    import os, signal, socket, sys, threading, time
    import daskor, wendril
    folder = sys.argv[1]
    seed = os.path.join(folder, "seed")
    with os.fdopen(os.open(seed, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
        f.write(os.urandom(32))
    engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "platform", local_key_id="self", local_key_path=seed)
    engine.register_federation_key("agent", "ref-self")
""")

# A transport with two peers: one that never answers and one that refuses connections.
PEERS = ENGINE + textwrap.dedent("""
    mute = socket.socket()
    mute.bind(("127.0.0.1", 0))
    mute.listen(8)   # connections are accepted by the kernel and never answered
    gone = socket.socket()
    gone.bind(("127.0.0.1", 0))
    gone_port = gone.getsockname()[1]
    gone.close()     # connections are refused
    peer = lambda key_id, port: {"key_id": key_id, "pubkey_ed25519_base64": engine.local_public_key_b64(),
                                 "transport_hint": f"https://127.0.0.1:{port}/wendril/inbound"}
    w = wendril.init_wendril_runtime(
        engine, "/nonexistent", disable_telvane=True, https_listen_addr="127.0.0.1:0", https_dev_self_signed=True,
        canonical_bootstrap_peers=[peer("mute", mute.getsockname()[1]), peer("gone", gone_port)])
""")

# The main thread's wait on the mute peer, ended by the test's Ctrl-C; "accepted" is printed once the mute peer
# took the send's connection, and so the wait is under way.
MUTE_WAIT = textwrap.dedent("""
    held = []   # the send's connection, kept open and never answered
    def tell_accepted():
        held.append(mute.accept()[0])
        print("accepted", flush=True)
    threading.Thread(target=tell_accepted, daemon=True).start()
    try:
        # Ctrl-C comes from the test once the wait has warned. The send itself can only fail (its client gives up
        # after 30 s, with RuntimeError), so KeyboardInterrupt here is the wait ending on the signal.
        w.send_inline_text("mute", "never answered")
        print("answered")
    except KeyboardInterrupt:
        print("interrupted")
    # The send goes on after the interrupt; closing its connection and the listener ends it, so that the close does
    # not wait out the transport's grace for it.
    for connection in held:
        connection.close()
    mute.close()
    w.close()
""")

SCRIPT = PEERS + textwrap.dedent("""
    try:
        w.send_inline_text("gone", "refused")
    except RuntimeError:
        print("refused")
    # The threshold is set for the wait on the mute peer alone (it is read at every call).
    os.environ["WENDRIL_RUN_ASYNC_STALL_WARN_MS"] = "+200"
""") + MUTE_WAIT


def start_child(script, tmp_path, log):
    """`script` in a fresh interpreter on the engine folder `tmp_path`, the stall warning off until it turns it on;
    its standard streams are the test's pipes."""
    env = dict(os.environ, WENDRIL_RUN_ASYNC_STALL_WARN_MS="0", VISTREL_LOG=log, QUELM_DATA_DIR=str(tmp_path / "keys"),
               DASKOR_KEYRING_PATH_OK="1")
    return subprocess.Popen([sys.executable, "-c", script, str(tmp_path)], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def test_a_send_waiting_on_a_silent_peer_warns_of_no_stall_and_ends_on_ctrl_c(tmp_path):
    child = start_child(SCRIPT, tmp_path, "warn,wendril::wendril=info")
    try:
        # The interrupt comes once the send's connection is taken and the wait has gone on for five stall
        # thresholds: a send bounded by its client's time limit (30 s) is no stalled wait, however slowly the
        # machine runs.
        out = [child.stdout.readline() for _ in range(2)]
        time.sleep(1)
        child.send_signal(signal.SIGINT)
        rest, stderr = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    out = "".join(out) + rest
    assert out.splitlines() == ["refused", "accepted", "interrupted"], out + stderr
    assert "run_async stalled" not in stderr, stderr
    # The refused send's error is logged inside the send's span (at info: no address is no error of this node's,
    # and its caller hears it).
    span = ("INFO wendril.send{destination_key_id=gone recipient_key_id=gone message_type=InlineText "
            "delivery_class=ephemeral signing_key_id=self}: wendril::wendril: transport send error ")
    assert any(span in line for line in stderr.splitlines()), stderr


SIDE_SCRIPT = PEERS + textwrap.dedent("""
    def side():
        # Once told that the main thread's wait is under way (the mute peer took its connection), and with the
        # warning off for the waits that start from here on, this thread's own waits run to their end.
        sys.stdin.readline()
        os.environ["WENDRIL_RUN_ASYNC_STALL_WARN_MS"] = "0"
        ends = []
        for _ in range(3):
            try:
                w.send_inline_text("gone", "refused")
            except RuntimeError:
                ends.append("refused")
        print("side:", *ends, flush=True)
    threading.Thread(target=side, daemon=True).start()
    os.environ["WENDRIL_RUN_ASYNC_STALL_WARN_MS"] = "+100"
""") + MUTE_WAIT


def test_another_thread_sends_while_a_long_wait_goes_on(tmp_path):
    child = start_child(SIDE_SCRIPT, tmp_path, "warn")
    # A wait that kept the lock would hold the other thread back for good: the child is then ended, and its
    # streams end with it, rather than the test hanging.
    watchdog = threading.Timer(60, child.kill)
    watchdog.start()

    try:
        assert child.stdout.readline() == "accepted\n"
        child.stdin.write("go\n")
        child.stdin.flush()
        # The other thread's sends end while the main thread's wait still goes on: only the interrupt sent after
        # them ends it.
        side = child.stdout.readline()
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
    assert side.split() == ["side:", "refused", "refused", "refused"]
    assert out.splitlines() == ["interrupted"]


FORK_SCRIPT = ENGINE + textwrap.dedent("""
    w = wendril.init_wendril_runtime(engine, "/nonexistent", disable_telvane=True,
                                     https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
    handle = w.register_inline_text_handler(lambda s, t: None)
    # The child's time asleep is its lifetime less its time on a CPU and in the run queue (the scheduler's own
    # figures, read while it is a zombie); the parent's own wait for a CPU is not the child's.
    def schedstat(path):
        on_cpu_ns, queued_ns, _ = open(path).read().split()
        return int(on_cpu_ns) + int(queued_ns)
    parent_thread = f"/proc/self/task/{threading.get_native_id()}/schedstat"
    parent_before = schedstat(parent_thread)
    started = time.monotonic_ns()
    pid = os.fork()
    if pid == 0:
        # The child drops its copies and exits as a program does (exit hooks included).
        del handle, w
        sys.exit(0)
    os.waitid(os.P_PID, pid, os.WEXITED | os.WNOWAIT)
    lifetime_ns = time.monotonic_ns() - started - (schedstat(parent_thread) - parent_before)
    asleep_ns = lifetime_ns - schedstat(f"/proc/{pid}/schedstat")
    _, status = os.waitpid(pid, 0)
    print(f"child exited {os.waitstatus_to_exitcode(status)} after sleeping {asleep_ns / 1e9:.3f}s")
    handle.unsubscribe()
    print("parent still runs:", w.inline_text_subscriber_count() == 0 and not w.closed)
""")


def test_a_forked_child_exits_without_waiting_for_the_parents_threads(tmp_path):
    env = dict(os.environ, QUELM_DATA_DIR=str(tmp_path / "keys"), DASKOR_KEYRING_PATH_OK="1", VISTREL_LOG="error")
    done = subprocess.run([sys.executable, "-c", FORK_SCRIPT, str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=60)
    lines = done.stdout.splitlines()
    assert len(lines) == 2, done.stdout + done.stderr
    # A child that waited for the parent's threads would hang, or sleep out a 5 s shutdown grace (the shortest timed
    # wait on its way out): the time it slept, unlike its wall time, does not grow with the machine's load.
    assert lines[0].startswith("child exited 0 after sleeping") and float(lines[0].split()[-1].rstrip("s")) < 5.0
    assert lines[1] == "parent still runs: True"


START_SCRIPT = ENGINE + textwrap.dedent("""
    w = wendril.init_wendril_runtime(engine, "/nonexistent", disable_telvane=True,
                                     https_listen_addr="127.0.0.1:0", https_dev_self_signed=True)
    w.close()
""")


def test_the_trust_posture_at_start_up_names_no_call_that_does_not_exist(tmp_path):
    env = dict(os.environ, QUELM_DATA_DIR=str(tmp_path / "keys"), DASKOR_KEYRING_PATH_OK="1",
               VISTREL_LOG="error,wendril::ffi::python=info")
    done = subprocess.run([sys.executable, "-c", START_SCRIPT, str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    posture = [line for line in done.stderr.splitlines() if "trust_scoring_unavailable" in line]
    assert len(posture) == 1, done.stderr
    assert "The engine installs no admission gate" in posture[0]
    assert "set_admission_gate" not in posture[0]


# A node over the mesh whose one peer is frozen once its announce rooted it: it reads nothing more (no link request is
# proved, no text answered), so every call to it waits until its bound. Arguments: the folder, the callers, the bound.
FROZEN_PEER_CALLERS = textwrap.dedent("""
    import collections, json, sys, threading, time
    from pathlib import Path
    from peers import frozen_mesh_node, send_outcome

    base, callers, bound = Path(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    threading.stack_size(256 * 1024)
    with frozen_mesh_node(base, durable_ack_timeout_seconds=bound) as (engine, w):
        ended, lock = [], threading.Lock()

        def call(i):
            started = time.monotonic()
            text = send_outcome(w, "frozen", f"text {i}")
            with lock:
                ended.append((text, time.monotonic() - started))
        threads = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(callers)]
        for t in threads:
            t.start()
        # The calls beyond the table's 4,096 places are refused at once: once they have been, 4,096 wait. (The window
        # is looked at a few seconds on in any case, also when they are not.)
        refused = "send_inline_text: config error: 4096 texts wait for their delivery attestation already; this one " \\
                  "was not sent"
        settled = time.monotonic() + 5
        while sum(text == refused for text, _ in list(ended)) < callers - 4096 and time.monotonic() < settled:
            time.sleep(0.05)
        cpu, wall = time.process_time(), time.monotonic()
        time.sleep(3)
        cpu, wall = time.process_time() - cpu, time.monotonic() - wall
        waiting = sum(t.is_alive() for t in threads)
        for t in threads:
            t.join()
        print(json.dumps({"cpu_s": cpu, "wall_s": wall, "waiting": waiting,
                          "ended": collections.Counter(text for text, _ in ended),
                          "slowest_refusal_s": max(s for text, s in ended if text == refused)}))
""")


def test_thousands_of_waiting_calls_hold_no_core_and_the_table_refuses_beyond_its_places(tmp_path):
    """4,400 threads call a frozen peer: 304 are refused at once, 4,096 wait, and while they wait the process spends
    next to no processor time (a wait that woke to look at the signals would keep cores busy with the interpreter
    lock); each waiting call ends at its bound saying that nothing was sent, as nothing was."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, VISTREL_LOG="error", PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    callers, bound = 4400, 25
    done = subprocess.run([sys.executable, "-c", FROZEN_PEER_CALLERS, str(tmp_path), str(callers), str(bound)],
                          env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    seen = json.loads(done.stdout.splitlines()[-1])
    assert seen["waiting"] == 4096, seen
    # Far under a core's worth of the window (waits that woke to look at the signals kept more than one core busy):
    # thousands of waits cost the process nothing measurable.
    assert seen["cpu_s"] < 0.2 * seen["wall_s"], seen
    assert seen["ended"] == {
        "send_inline_text: config error: 4096 texts wait for their delivery attestation already; this one was not "
        "sent": callers - 4096,
        f"send_inline_text: transport error: transport timeout after {bound}s: nothing was sent": 4096}, seen
    assert seen["slowest_refusal_s"] < bound, seen


# 3,000 callers at a frozen mesh peer, their bound given as the second argument, beside a thread that ticks every
# 10 ms; the third argument says what ends the calls: their bound, or the engine's close once they have all begun.
# Prints the longest time the ticker went without running, from before the first call until the last has ended (so
# while the calls start, while they wait and while they are released), and what the calls ended with.
TICKING_CALLERS = textwrap.dedent("""
    import collections, json, sys, threading, time
    from pathlib import Path
    from peers import frozen_mesh_node, send_outcome

    base, callers, bound, ending = Path(sys.argv[1]), 3000, int(sys.argv[2]), sys.argv[3]
    threading.stack_size(256 * 1024)
    with frozen_mesh_node(base, durable_ack_timeout_seconds=bound) as (engine, w):
        longest, ticking = [0.0], threading.Event()

        def tick():
            last = time.monotonic()
            while ticking.is_set():
                time.sleep(0.01)
                now = time.monotonic()
                longest[0] = max(longest[0], now - last)
                last = now
        ended, lock = [], threading.Lock()

        begun = threading.Semaphore(0)

        def call(i):
            begun.release()
            text = send_outcome(w, "frozen", f"text {i}")
            with lock:
                ended.append(text)
        ticking.set()
        ticker = threading.Thread(target=tick)
        ticker.start()
        threads = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(callers)]
        for t in threads:
            t.start()
        if ending == "close":
            for _ in threads:
                begun.acquire()
            time.sleep(1)  # (a call not yet under way ends the same way)
            engine.close()
        for t in threads:
            t.join()
        ticking.clear()
        ticker.join()
        print(json.dumps({"longest_tick_gap_s": longest[0], "ended": collections.Counter(ended)}))
""")


def test_thousands_of_calls_starting_and_ending_at_once_hold_no_python_thread(tmp_path):
    """Five times over for each ending, 3,000 threads call a frozen peer at once and all end together, at their bound
    or at the engine's close: a thread that ticks every 10 ms beside them never stands still for a second, neither
    while the calls start (each takes the interpreter lock to begin, and starts its task without it) nor while they
    are released (each takes it back to end, one at a time), nor between."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, VISTREL_LOG="error", PYTHONPATH=os.pathsep.join([here, os.environ.get("PYTHONPATH", "")]))
    # The calls the close ends have a bound they never reach, however slowly 3,000 threads start.
    bounds = {"bound": 5, "close": 3600}
    ended_by = {"bound": f"send_inline_text: transport error: transport timeout after {bounds['bound']}s: nothing was "
                         "sent",
                "close": "send_inline_text: the engine's runtime is shut down (the engine was closed)"}
    for run, ending in enumerate(["bound", "close"] * 5):
        folder = tmp_path / f"run-{run}"
        folder.mkdir()
        done = subprocess.run([sys.executable, "-c", TICKING_CALLERS, str(folder), str(bounds[ending]), ending],
                              env=env, capture_output=True, text=True, timeout=600)
        assert done.returncode == 0, done.stderr[-4000:]
        seen = json.loads(done.stdout.splitlines()[-1])
        assert seen["ended"] == {ended_by[ending]: 3000}, (run, ending, seen)
        assert seen["longest_tick_gap_s"] < 1.0, (run, ending, seen)

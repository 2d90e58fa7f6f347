"""Waiting for the runtime from Python: the interpreter lock is let go for the
wait and held again afterwards; blocking with it held is refused."""

import os
import subprocess
import sys
import threading

import pytest

import _vistrel_testmod as tm


def test_a_worker_calls_back_into_python_while_the_caller_waits():
    seen_on = []

    def callback():
        seen_on.append(threading.get_ident())
        return 42

    assert tm.call_from_worker(callback) == 42
    assert seen_on and seen_on[0] != threading.get_ident()


def test_a_callback_exception_reaches_the_caller():
    def callback():
        raise KeyError("from the worker")

    with pytest.raises(KeyError, match="from the worker"):
        tm.call_from_worker(callback)


def test_a_waiting_call_cannot_hang_the_interpreter():
    # In a process of its own, so that a wait holding the lock would fail the
    # time-out here instead of hanging the test run.
    script = "import _vistrel_testmod as tm; print(tm.call_from_worker(lambda: 7))"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "7"


def test_other_python_threads_run_while_a_call_waits():
    # Only another Python thread can set the flag; it can only run when the
    # waiting call has let go of the interpreter lock.
    setter = threading.Thread(target=lambda: (threading.Event().wait(0.05), tm.set_flag()))
    setter.start()
    try:
        assert tm.wait_on_flag(10_000) is True
    finally:
        setter.join()


@pytest.mark.parametrize("caller", ["main thread", "native thread", "other Python thread"])
def test_a_watch_is_looked_at_while_the_wait_goes_on_without_the_lock(caller):
    # Only the watch's third look sets the flag the task waits for: without looks the wait would run out its
    # ten seconds and answer not seen. From a native thread (the lock let go first), and from a Python thread other
    # than the main one (whose wait has no signals to look at between steps), the wait looks all the same.
    outcomes = []
    wait = lambda: outcomes.append(tm.wait_on_flag_watched(10_000, caller == "native thread"))
    if caller == "other Python thread":
        waiter = threading.Thread(target=wait)
        waiter.start()
        waiter.join()
    else:
        wait()
    assert outcomes[0]["seen"] is True
    assert outcomes[0]["looks"] >= 3
    assert outcomes[0]["looked_with_lock"] is False


def test_a_task_failure_is_raised_with_the_lock_held_again():
    with pytest.raises(tm.BaseError) as info:
        tm.wait_on_raising("the task failed")
    assert info.value.args == ("internal fault: the task failed",)
    assert tm.take_str("ok") == "ok"


def test_blocking_on_the_runtime_with_the_lock_held_is_refused():
    with pytest.raises(BaseException) as info:
        tm.block_on_holding_lock()
    assert type(info.value).__name__ == "InternalFault"
    assert info.value.args == (
        "block_on called while holding the interpreter lock; wait through pyffi::wait_on, which releases it",)


def test_ctrl_c_ends_a_long_wait_and_leaves_the_task_to_finish():
    # In a process of its own: the interrupt is delivered to that process's
    # main thread, as a terminal's Ctrl-C would be.
    script = """
import os, signal, threading, time
import _vistrel_testmod as tm
threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
started = time.monotonic()
try:
    tm.wait_on_flag(60_000)
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started < 30)
# The interrupted task still runs: it sees the flag and ends, and the runtime
# serves the next wait as before.
tm.set_flag()
time.sleep(0.2)
threading.Timer(0.1, tm.set_flag).start()
print(tm.wait_on_flag(10_000))
"""
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["interrupted True", "True"]

"""The frame every Engine method runs in, through _daskor_probe's methods:
arguments first, then the usability check, then JSON decoding, the wait on
the runtime with the interpreter lock released, and fault containment."""

import threading
import time

import pytest

import _daskor_probe as probe
import daskor

FAULT_PREFIX = "internal fault in the engine binding"


@pytest.fixture
def engine():
    """A probe handle on the process's engine (the probe's class, the same cell)."""
    daskor_handle = daskor.Engine("sqlite::memory:", "k")
    handle = probe.Engine("sqlite::memory:", "k")
    yield handle
    daskor_handle.close(force=True)


@pytest.mark.parametrize("kind,text", [("exception", "probe fault"), ("opaque", "(opaque panic payload)")])
def test_faults_are_contained(engine, kind, text):
    with pytest.raises(probe.VistrelQueryError) as info:
        engine.probe_fault(kind)
    assert info.value.args == (f"{FAULT_PREFIX}: {text}",)
    assert not issubclass(probe.VistrelQueryError, probe.DaskorError)
    # The handle and the process are fine afterwards.
    assert engine.probe_fault("none") is None


def test_a_task_that_throws_is_contained(engine):
    with pytest.raises(probe.VistrelQueryError) as info:
        engine.probe_wait(1, True)
    assert info.value.args == (f"{FAULT_PREFIX}: task failed on the runtime",)


def test_json_decode_failures_name_the_record(engine):
    with pytest.raises(ValueError) as info:
        engine.probe_decode("{")
    assert info.value.args == ("BatchEnvelope JSON decode: EOF while parsing an object at line 1 column 1",)
    with pytest.raises(ValueError) as info:
        engine.probe_decode('{"events": 1}')
    assert info.value.args[0].startswith("BatchEnvelope JSON decode: invalid type: integer `1`, expected ")


def test_order_arguments_then_usability_then_decoding(engine):
    engine.close()
    with pytest.raises(TypeError):
        engine.probe_decode(1)  # argument extraction comes first
    with pytest.raises(probe.EngineClosed):
        engine.probe_decode("not json")  # the check comes before decoding
    with pytest.raises(probe.EngineClosed):
        engine.probe_fault("exception")  # and before the body


def test_other_threads_run_while_a_method_waits(engine):
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    spinner = threading.Thread(target=spin)
    spinner.start()
    try:
        started = time.monotonic()
        assert engine.probe_wait(300) == "slept"
        assert time.monotonic() - started >= 0.29
    finally:
        stop.set()
        spinner.join()
    assert len(ticks) > 50


def test_many_threads_wait_at_once(engine):
    results = []
    threads = [threading.Thread(target=lambda: results.append(engine.probe_wait(200))) for _ in range(8)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == ["slept"] * 8
    assert time.monotonic() - started < 1.5, "the waits overlap"


def test_a_call_that_passed_its_check_finishes_when_another_thread_closes(engine):
    outcome = []
    caller = threading.Thread(target=lambda: outcome.append(engine.probe_wait(300)))
    caller.start()
    time.sleep(0.05)
    engine.close()
    caller.join()
    assert outcome == ["slept"]
    with pytest.raises(probe.EngineClosed):
        engine.probe_wait(1)


def test_a_method_on_something_else_than_an_engine_is_refused():
    with pytest.raises(TypeError):
        daskor.Engine.list_consumers(object())

"""A host scrubber given as Engine(scrubber=...), called by ingest once per batch above the generic level."""

import json
import os
import signal
import threading
import time

import pytest

import daskor
import engine_support
from test_engine_ingest import AGENT_KEY_ID, Store, component, sign, trace


def detailed_batch(engine, *traces):
    for t in traces:
        t["trace_level"] = "detailed"
    envelope = {"events": [{"event_type": "complete_trace", "trace_level": "detailed", "trace": sign(engine, t)}
                           for t in traces],
                "batch_timestamp": "2025-03-01T12:00:02Z", "consent_timestamp": "2025-03-01T12:00:02Z",
                "trace_level": "detailed", "trace_schema_version": "2.7.0"}
    return json.dumps(envelope).encode()


def open_engine(tmp_path, scrubber):
    (tmp_path / "agent.key").write_bytes(bytes(range(32)))
    dsn = engine_support.sqlite_migrated(tmp_path / "engine.db")
    engine = daskor.Engine(dsn, "engine-key", local_key_id=AGENT_KEY_ID, local_key_path=str(tmp_path / "agent.key"),
                           scrubber=scrubber)
    store = Store(dsn)
    store.add_key(AGENT_KEY_ID, engine.local_public_key_b64())
    return engine, store


@pytest.fixture
def host(tmp_path):
    """An engine whose scrubber does what the test puts in `behaviour`, remembering the threads it ran on."""
    state = {"behaviour": lambda envelope: (envelope, 0), "threads": []}

    def scrubber(envelope):
        state["threads"].append(threading.get_ident())
        return state["behaviour"](envelope)

    engine, store = open_engine(tmp_path, scrubber)
    yield engine, store, state
    engine.close()
    daskor.reset_engine()


def test_the_scrubbers_rewrites_are_stored_and_its_count_reported(host):
    engine, store, state = host

    def redact(envelope):
        envelope["batch_timestamp"] = "2025-03-01T12:00:03Z"
        envelope["events"][0]["trace"]["components"][0]["data"]["note"] = "[redacted]"
        return envelope, 1
    state["behaviour"] = redact
    first = trace("t-1", components=[component("THOUGHT_START", {"attempt_index": 0, "note": "Alice at home"})])
    summary = engine.receive_and_persist(detailed_batch(engine, first))
    assert summary["scrubbed_fields"] == 1
    assert store.count("SELECT COUNT(*) FROM trace_events WHERE payload LIKE '%[redacted]%'") == 1
    assert store.count("SELECT COUNT(*) FROM trace_events WHERE payload LIKE '%Alice%'") == 0
    # The host's object runs on a runtime worker, never on the calling thread.
    assert state["threads"] and threading.get_ident() not in state["threads"]

    state["behaviour"] = lambda envelope: (envelope, 0)
    again = engine.receive_and_persist(detailed_batch(engine, trace("t-2")))
    assert (again["scrubbed_fields"], again["trace_events_inserted"]) == (0, 2)


def fail(message):
    raise RuntimeError(message)


def drop_event(envelope):
    envelope["events"].pop()
    return envelope, 0


@pytest.mark.parametrize("behaviour, detail", [
    (lambda e: fail("boom"), "scrubber raised: scrubber call: RuntimeError: boom"),
    (lambda e: e, "scrubber raised: scrubber return shape: "),
    (lambda e: (e, 0, 0), "scrubber raised: scrubber return shape: "),
    (lambda e: (e, -1), "scrubber raised: scrubber return shape: "),
    (lambda e: ({1, 2}, 0), "scrubber raised: json.dumps: TypeError: "),
    (lambda e: ({"events": "x"}, 0), "internal: "),
    (lambda e: (dict(e, trace_level="generic"), 0), "scrubber raised: scrubber altered trace_level — rejected"),
    (lambda e: (dict(e, trace_level="generic", trace_schema_version="2.7.9"), 0),
     "scrubber raised: scrubber altered trace_schema_version — rejected"),
    (drop_event, "scrubber raised: scrubber altered events[] count — rejected"),
], ids=["raises", "not-a-tuple", "three-items", "negative-count", "not-json", "not-an-envelope", "level",
        "version-first", "event-dropped"])
def test_a_misbehaving_scrubber_refuses_the_batch_and_stores_nothing(host, capfd, behaviour, detail):
    engine, store, state = host
    state["behaviour"] = behaviour
    with pytest.raises(ValueError) as raised:
        engine.receive_and_persist(detailed_batch(engine, trace("t-1"), trace("t-2")))
    code, reason = raised.value.args
    assert code == ("scrub_external" if detail.startswith("scrubber") else "scrub_internal") and reason
    # The text goes to the log, the exception carries the code.
    assert f'error="scrub: {detail}' in capfd.readouterr().err
    assert store.count("SELECT COUNT(*) FROM trace_events") == 0


def test_a_generic_batch_never_reaches_the_host(host):
    engine, _, state = host
    state["behaviour"] = lambda e: fail("must not be called")
    from test_engine_ingest import batch
    assert engine.receive_and_persist(batch(engine, trace("t-1")))["trace_events_inserted"] == 2
    assert state["threads"] == []


def test_an_object_that_cannot_be_called_fails_at_the_first_scrub(tmp_path, capfd):
    engine, store = open_engine(tmp_path, 7)
    try:
        with pytest.raises(ValueError) as raised:
            engine.receive_and_persist(detailed_batch(engine, trace("t-1")))
        assert raised.value.args[0] == "scrub_external" and len(raised.value.args) == 2
        assert "scrubber call: TypeError: 'int' object is not callable" in capfd.readouterr().err
        assert store.count("SELECT COUNT(*) FROM trace_events") == 0
    finally:
        engine.close()
        daskor.reset_engine()


def test_ctrl_c_ends_the_wait_and_the_write_finishes_whole(host):
    # The scrubber holds the ingest on a worker; the caller's wait answers
    # Ctrl-C (SIGINT to this process) at once, and the ingest goes on alone.
    engine, store, state = host
    entered, release = threading.Event(), threading.Event()
    holding = [False]

    def slow(envelope):
        holding[0] = True
        entered.set()
        # Held until the caller has given up; the bound only keeps a broken test from hanging.
        release.wait(60)
        holding[0] = False
        return envelope, 0
    state["behaviour"] = slow
    batch = detailed_batch(engine, trace("t-1"))
    # Ctrl-C once the scrubber holds the ingest: a timer could fire before the call began on a busy machine.
    threading.Thread(target=lambda: entered.wait(60) and os.kill(os.getpid(), signal.SIGINT), daemon=True).start()
    with pytest.raises(KeyboardInterrupt):
        engine.receive_and_persist(batch)
    assert holding[0], "the wait went on after Ctrl-C"
    assert store.count("SELECT COUNT(*) FROM trace_events") == 0
    release.set()
    deadline = time.monotonic() + 60
    while store.count("SELECT COUNT(*) FROM trace_events") == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert store.count("SELECT COUNT(*) FROM trace_events") == 2

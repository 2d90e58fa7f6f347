"""Every refusal of VistrelClient, with its text, and what each leaves behind."""

import math
import os
import re

import pytest

import daskor
import vistrel_core
from capture_support import engine_on, event
from engine_support import in_child

LEVEL_TEXT = 'invalid trace_level "Generic"; expected one of: generic, detailed, full_traces'


@pytest.mark.parametrize("args, kwargs, error, text", [
    (("2025-01-01T00:00:00Z", "Generic"), {"engine": object()}, ValueError, LEVEL_TEXT),
    ((None, "generic"), {"engine": object(), "deployment_profile": {"x": math.nan}}, ValueError,
     "deployment_profile: failed to parse as JSON: "),
    ((None, "generic"), {"engine": object(), "deployment_profile": {"x": object()}}, TypeError,
     "Object of type object is not JSON serializable"),
    ((None, "generic"), {"engine": object(), "consent_attesting_key_id": "steward"}, ValueError,
     "consent_attesting_key_id cannot be honoured with engine=<host_engine>"),
    ((None, "generic"), {}, RuntimeError,
     "no process Engine — host must construct daskor.Engine first. For pip cohabitation (two-wheel deployment) "
     "pass engine=<host_engine> to VistrelClient."),
    ((None, None), {"engine": object()}, TypeError, "trace_level"),
    ((None, "generic"), {"engine": object(), "share_location": 1}, TypeError, "share_location"),
    ((None,), {}, TypeError, "trace_level"),
], ids=["level", "profile-nan", "profile-type", "attested-consent-on-cohabitation", "no-engine", "level-none",
        "share-location-int", "missing"])
def test_constructor_refusals(args, kwargs, error, text):
    with pytest.raises(error) as raised:
        vistrel_core.VistrelClient(*args, **kwargs)
    assert str(raised.value).startswith(text) or text in str(raised.value)


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


def cohabiting(**kwargs):
    return vistrel_core.VistrelClient("2025-01-01T00:00:00Z", "generic", engine=object(), **kwargs)


@pytest.mark.parametrize("component, error, text", [
    ([("event_type", "THOUGHT_START")], TypeError, "component"),
    ({"thought_id": "t", "timestamp": "x", "agent_id_hash": "a"}, ValueError,
     'component dict missing required field "event_type"'),
    (event("THOUGHT_START", thought_id=None), ValueError, 'component field "thought_id" must be a str'),
    (event("THOUGHT_START", agent_id_hash=7), ValueError, 'component field "agent_id_hash" must be a str'),
    (event("THOUGHT_START", task_id=7), ValueError, 'component field "task_id" must be a str or None'),
    (event("THOUGHT_START", trace_level=b"x"), ValueError, 'component field "trace_level" must be a str or None'),
    (event("THOUGHT_START", data={"x": math.nan}), ValueError, 'component field "data" is not JSON-serializable: '),
    (event("THOUGHT_START", data=nested(128)), ValueError,
     'component field "data" is not JSON-serializable: '),
    (event("THOUGHT_START", data={"x": object()}), TypeError, "is not JSON serializable"),
], ids=["not-a-dict", "missing", "none", "not-str", "task-id", "trace-level", "nan", "too-deep", "unserialisable"])
def test_component_refusals_leave_the_store_untouched(component, error, text):
    client = cohabiting()
    with pytest.raises(error) as raised:
        client.capture_event(component)
    assert str(raised.value).startswith(text) or text in str(raised.value)
    assert client.capture_event(event("THOUGHT_START")) == {"outcome": "opened"}


def test_data_of_any_json_kind_is_accepted():
    client = cohabiting()
    assert client.capture_event(event("THOUGHT_START", data=[1, 2])) == {"outcome": "opened"}
    assert client.capture_event(event("DMA_RESULTS", data=3)) == {"outcome": "appended"}


class FakeEngine:
    """Answers the three calls the cohabitation road makes, as each case says."""

    def __init__(self, key_id="k", signature=b"\x01" * 64, summary=None, raise_in=None, raised=("boom",)):
        self.key_id, self.signature, self.raise_in, self.raised = key_id, signature, raise_in, raised
        self.summary = {"trace_events_inserted": 1, "signatures_verified": 0} if summary is None else summary
        self.bodies = []

    def _maybe_raise(self, name):
        if self.raise_in == name:
            raise ValueError(*self.raised)

    def local_key_id(self):
        self._maybe_raise("local_key_id")
        return self.key_id

    def local_sign(self, message):
        self._maybe_raise("local_sign")
        assert isinstance(message, bytes)
        return self.signature

    def receive_and_persist(self, body):
        self._maybe_raise("receive_and_persist")
        self.bodies.append(body)
        return self.summary


class NoStr(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class OwnStr(Exception):
    def __str__(self):
        return "in its own words"


class RaisesOwnStr(FakeEngine):
    def receive_and_persist(self, body):
        raise OwnStr("code", "why")


class RaisesNoStr(FakeEngine):
    def local_sign(self, message):
        raise NoStr()


@pytest.mark.parametrize("engine, error, text, persisted", [
    (FakeEngine(raise_in="local_key_id"), RuntimeError, "engine.local_key_id(): ValueError: boom", False),
    (object(), RuntimeError, "engine.local_key_id(): AttributeError: ", False),
    (FakeEngine(key_id=5), TypeError, "", False),
    (FakeEngine(raise_in="local_sign"), RuntimeError, "engine.local_sign: ValueError: boom", False),
    (RaisesNoStr(), RuntimeError, "engine.local_sign: NoStr: <exception str() failed>", False),
    (FakeEngine(signature=b"\x01" * 63), RuntimeError, "engine.local_sign returned 63 bytes, expected 64", False),
    (FakeEngine(signature=b"\x01" * 65), RuntimeError, "engine.local_sign returned 65 bytes, expected 64", False),
    (FakeEngine(signature="x" * 64), TypeError, "", False),
    (FakeEngine(raise_in="receive_and_persist"), RuntimeError, "engine.receive_and_persist: ValueError: boom",
     True),
    # Raised with a code and why, as the engine refuses a batch: the two texts, not their tuple.
    (FakeEngine(raise_in="receive_and_persist", raised=("verify_agent_mismatch", "verify: signing key k does not "
                                                        "belong to agent a")), RuntimeError,
     "engine.receive_and_persist: ValueError: verify_agent_mismatch: verify: signing key k does not belong to agent a",
     True),
    (RaisesOwnStr(), RuntimeError, "engine.receive_and_persist: OwnStr: in its own words", True),
    (FakeEngine(summary={"signatures_verified": 1}), RuntimeError,
     "receive_and_persist summary missing 'trace_events_inserted'", True),
    (FakeEngine(summary={"trace_events_inserted": 1}), RuntimeError,
     "receive_and_persist summary missing 'signatures_verified'", True),
    (FakeEngine(summary=[1]), TypeError, "", True),
    (FakeEngine(summary={"trace_events_inserted": -1, "signatures_verified": 0}), OverflowError, "", True),
    (FakeEngine(summary={"trace_events_inserted": "1", "signatures_verified": 0}), TypeError, "", True),
], ids=["key-id-raises", "no-methods", "key-id-not-str", "sign-raises", "str-fails", "sign-63", "sign-65",
        "sign-not-bytes", "persist-raises", "persist-refuses", "own-str", "no-inserted", "no-verified",
        "summary-not-dict", "negative-count", "count-not-int"])
def test_cohabitation_refusals_lose_the_trace_but_keep_the_copy(engine, error, text, persisted, tmp_path):
    client = vistrel_core.VistrelClient("2025-01-01T00:00:00Z", "generic", engine=engine,
                                        local_copy_dir=str(tmp_path))
    client.capture_event(event("THOUGHT_START"))
    with pytest.raises(error) as raised:
        client.capture_event(event("ACTION_RESULT"))
    assert str(raised.value).startswith(text)
    # A copy exists exactly when the batch was built; the trace is gone either way.
    assert (tmp_path / "vistrel-batch-00000000.json").exists() == persisted
    assert client.orphan_sweep(0) == 0
    assert client.capture_event(event("DMA_RESULTS")) == {"outcome": "opened"}


def test_an_unregistered_key_reaches_the_engine_and_its_refusal_is_reported(tmp_path):
    with engine_on("sqlite", tmp_path) as (engine, _):
        class OtherKey:
            def local_key_id(self):
                return "nobody"

            def local_sign(self, message):
                return engine.local_sign(message)

            def receive_and_persist(self, body):
                return engine.receive_and_persist(body)

        client = vistrel_core.VistrelClient("2025-01-01T00:00:00Z", "generic", engine=OtherKey())
        with pytest.raises(RuntimeError, match=re.escape(
                "engine.receive_and_persist: ValueError: verify_unknown_key: verify: unknown signing key id: "
                "nobody")):
            client.capture_event(event("ACTION_RESULT"))


def test_a_missing_copy_folder_only_warns(capfd, tmp_path):
    engine = FakeEngine()
    client = vistrel_core.VistrelClient("2025-01-01T00:00:00Z", "generic", engine=engine,
                                        local_copy_dir=str(tmp_path / "missing"))
    assert client.capture_event(event("ACTION_RESULT"))["outcome"] == "sealed_and_persisted"
    (tmp_path / "missing").mkdir()
    assert client.capture_event(event("ACTION_RESULT", "thought-2"))["outcome"] == "sealed_and_persisted"
    assert "tee write failed (best-effort; persist continues)" in capfd.readouterr().err
    assert [p.name for p in (tmp_path / "missing").iterdir()] == ["vistrel-batch-00000001.json"]
    assert len(engine.bodies) == 2


def test_a_sovereign_client_outliving_its_engine(tmp_path):
    with engine_on("sqlite", tmp_path) as (engine, _):
        client = vistrel_core.VistrelClient("2025-01-01T00:00:00Z", "generic")
        engine.close()
        daskor.reset_engine()
        for call in (lambda: client.capture_event(event("THOUGHT_START")), lambda: client.orphan_sweep()):
            with pytest.raises(RuntimeError, match="^daskor runtime handle not available$"):
                call()


def test_a_sovereign_ingest_refusal_is_a_capture_error(tmp_path):
    (tmp_path / "agent.key").write_bytes(bytes(range(32)))
    engine = daskor.Engine(f"sqlite:///{tmp_path / 'engine.db'}", "engine-key", local_key_id="unregistered",
                           local_key_path=str(tmp_path / "agent.key"))
    try:
        client = vistrel_core.VistrelClient("2025-01-01T00:00:00Z", "generic")
        with pytest.raises(RuntimeError, match=r"^capture_event: daskor: verify: "):
            client.capture_event(event("ACTION_RESULT"))
    finally:
        engine.close()


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (2 ** 64, OverflowError), ("1", TypeError),
                                          (1.5, TypeError)])
def test_orphan_sweep_argument(value, error):
    with pytest.raises(error):
        cohabiting().orphan_sweep(value)


def test_non_generic_levels_warn_once(capfd):
    cohabiting()
    assert "NullScrubber" not in capfd.readouterr().err
    vistrel_core.VistrelClient(None, "detailed", engine=object())
    assert capfd.readouterr().err.count("VistrelClient constructed with NullScrubber at non-generic trace level") == 1


def test_a_sovereign_client_does_not_move_to_a_later_engine(tmp_path):
    with engine_on("sqlite", tmp_path) as (engine, _):
        client = vistrel_core.VistrelClient("2025-01-01T00:00:00Z", "generic")
        engine.close()
        daskor.reset_engine()
        later = daskor.Engine("sqlite::memory:", "other-key")
        try:
            with pytest.raises(RuntimeError, match="^daskor runtime handle not available$"):
                client.capture_event(event("ACTION_RESULT"))
        finally:
            later.close()


def test_a_sovereign_client_in_a_forked_child_is_refused_like_the_engine(tmp_path):
    # The child has the engine's memory but none of its runtime's threads: a
    # capture would wait for ever.
    with engine_on("sqlite", tmp_path) as (engine, _):
        client = vistrel_core.VistrelClient("2025-01-01T00:00:00Z", "generic")
        for call in (lambda: client.capture_event(event("ACTION_RESULT")), lambda: client.orphan_sweep()):
            outcome = in_child(call)
            assert outcome.startswith(
                f"EngineUsedAcrossFork: engine was constructed in pid {os.getpid()} but used in pid "), outcome

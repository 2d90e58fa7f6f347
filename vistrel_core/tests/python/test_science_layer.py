"""process_trace_batch: one signed detection event per trace, through the engine's methods."""

import hashlib
import json

import pytest

import daskor
import vistrel_core


class ScienceEngine:
    """Signs with a real engine's local keys and keeps what would be stored."""

    def __init__(self, engine, refuse=False):
        self.engine, self.refuse, self.stored, self.signed = engine, refuse, [], []

    def local_key_id(self):
        return self.engine.local_key_id()

    def local_sign(self, message):
        self.signed.append(message)
        return self.engine.local_sign(message)

    def local_pqc_sign(self, message):
        return self.engine.local_pqc_sign(message)

    def put_detection_event(self, event_json):
        if self.refuse:
            raise ValueError("verify_unknown_key")
        self.stored.append(json.loads(event_json))


@pytest.fixture
def engine(tmp_path):
    (tmp_path / "ed").write_bytes(bytes(range(32)))
    (tmp_path / "pq").write_bytes(bytes(range(100, 132)))
    engine = daskor.Engine("sqlite::memory:", "k", local_key_id="scientist", local_key_path=str(tmp_path / "ed"),
                           local_pqc_key_id="scientist-pq", local_pqc_key_path=str(tmp_path / "pq"))
    yield engine
    engine.close()


AT = "2025-01-01T00:00:00Z"


def trace(trace_id, **extra):
    return json.dumps({"trace_id": trace_id, **extra})


def test_each_trace_becomes_one_signed_event(engine):
    science = ScienceEngine(engine)
    profile = {"agent_role": "r", "deployment_type": 7, "deployment_region": "eu"}
    texts = [trace("t-1", deployment_profile=profile), "  " + trace("t-2") + "\n"]
    result = vistrel_core.process_trace_batch(science, texts, "2025-01-01T00:00:00Z")
    assert list(result) == ["batch_id", "traces_received", "traces_processed", "detections"]
    assert result["traces_received"] == 2 and result["traces_processed"] == 2
    assert [list(d) for d in result["detections"]] == [["detection_id", "trace_id", "severity"]] * 2
    assert [d["trace_id"] for d in result["detections"]] == ["t-1", "t-2"]
    assert {d["severity"] for d in result["detections"]} == {"info"}

    first, second = science.stored
    assert list(first) == ["detection_id", "trace_id", "body_sha256", "detector", "severity", "cohort_cell",
                           "conformity_variant", "conformity_payload", "vistrel_core_version",
                           "orvel_calibration_version", "canonical_bytes", "ed25519_sig", "ml_dsa_65_sig",
                           "signing_key_id", "ts"]
    assert first["detection_id"] == result["detections"][0]["detection_id"]
    assert first["cohort_cell"] == {"agent_role": "r", "agent_template": None, "deployment_domain": None,
                                    "deployment_type": None, "deployment_region": "eu",
                                    "deployment_trust_mode": None}
    assert set(second["cohort_cell"].values()) == {None}
    assert first["conformity_payload"] == {"reason": "cohort_cold_start"}
    assert first["detector"] == "manifold_conformity" and first["vistrel_core_version"] == "1.4.2"
    assert (len(first["ed25519_sig"]), len(first["ml_dsa_65_sig"])) == (64, 3309)
    # An event's time is its batch's, however long after the batch it was scored.
    assert first["ts"] == second["ts"] == "2025-01-01T00:00:00Z"
    envelope = json.loads(bytes(first["canonical_bytes"]))
    assert envelope["ts"] == "2025-01-01T00:00:00+00:00" and envelope["evidence_refs"] == []
    assert envelope["signing_key_id"] == "scientist"
    assert bytes(second["body_sha256"]) == hashlib.sha256(trace("t-2").encode()).digest()
    assert science.signed[0] == bytes(first["canonical_bytes"])


def test_failed_traces_are_skipped_with_one_line_each(engine, capfd):
    science = ScienceEngine(engine)
    texts = [trace("t-0"), "{not json", json.dumps({"trace_id": 7}), trace("t-3")]
    result = vistrel_core.process_trace_batch(science, texts, "2025-01-01T00:00:00Z", None, "generic", None)
    assert (result["traces_received"], result["traces_processed"]) == (4, 2)
    lines = capfd.readouterr().err.splitlines()
    skipped = [line for line in lines if line.startswith("vistrel_core.process_trace_batch:")]
    assert skipped[0].startswith("vistrel_core.process_trace_batch: trace 1 skipped: ValueError: invalid trace JSON: ")
    assert skipped[1] == "vistrel_core.process_trace_batch: trace 2 skipped: ValueError: missing trace_id"
    assert len(skipped) == 2


def test_a_refused_store_skips_every_trace_quietly(engine, capfd):
    result = vistrel_core.process_trace_batch(ScienceEngine(engine, refuse=True), [trace("t-0")], AT)
    assert result["detections"] == [] and result["traces_processed"] == 0
    assert ("trace 0 skipped: RuntimeError: engine.put_detection_event: ValueError: verify_unknown_key"
            in capfd.readouterr().err)


def test_an_empty_batch_still_asks_for_the_key():
    class KeyOnly:
        calls = 0

        def local_key_id(self):
            KeyOnly.calls += 1
            return "k"

    result = vistrel_core.process_trace_batch(KeyOnly(), [], AT)
    assert (result["traces_received"], result["traces_processed"], result["detections"]) == (0, 0, [])
    assert KeyOnly.calls == 1


@pytest.mark.parametrize("call, error, text", [
    (lambda: vistrel_core.process_trace_batch(object(), [], AT), RuntimeError,
     "engine.local_key_id(): AttributeError: "),
    (lambda: vistrel_core.process_trace_batch(object(), "abc", AT), TypeError, ""),
    (lambda: vistrel_core.process_trace_batch(object(), [], AT, trace_level=None), TypeError, ""),
    (lambda: vistrel_core.process_trace_batch(object(), [1], AT), TypeError, ""),
    (lambda: vistrel_core.process_trace_batch(object(), [], "x"), ValueError,
     "batch_timestamp must be an RFC 3339 date-time: "),
    (lambda: vistrel_core.process_trace_batch(object(), [], "2025-01-01 00:00"), ValueError,
     "batch_timestamp must be an RFC 3339 date-time: "),
], ids=["no-key-method", "events-str", "level-none", "event-not-str", "time-not-a-time", "time-without-zone"])
def test_argument_and_key_refusals(call, error, text):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value).startswith(text)


def test_a_short_signature_fails_assembly(engine, capfd):
    class Short(ScienceEngine):
        def local_sign(self, message):
            return b"\x00" * 63

    vistrel_core.process_trace_batch(Short(engine), [trace("t-0")], AT)
    assert ("trace 0 skipped: RuntimeError: assemble: signature shape: ed25519_sig length is 63, expected 64"
            in capfd.readouterr().err)

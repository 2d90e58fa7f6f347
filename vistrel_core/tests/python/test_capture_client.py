"""VistrelClient from the first component event to a stored trace, on both roads and both stores."""

import json
import os
import subprocess
import sys

import pytest

import engine_support
import vistrel_core
from capture_support import AGENT_KEY_ID, STEWARD_KEY_ID, engine_on, event, thought

PROFILE = {"agent_role": "assistant", "agent_template": "default", "deployment_domain": "general",
           "deployment_type": "production", "deployment_region": "eu", "deployment_trust_mode": "standard"}


@pytest.fixture(params=["sqlite", "postgres"])
def kind(request):
    if request.param == "postgres" and not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    return request.param


def client_for(road, engine, **kwargs):
    if road == "cohabitation":
        kwargs["engine"] = engine
    return vistrel_core.VistrelClient(kwargs.pop("consent_timestamp", "2025-03-01T00:00:00Z"),
                                      kwargs.pop("trace_level", "generic"), **kwargs)


@pytest.mark.parametrize("road", ["cohabitation", "sovereign"])
def test_a_thought_is_sealed_stored_and_read_back(kind, road, tmp_path):
    with engine_on(kind, tmp_path) as (engine, store):
        client = client_for(road, engine, deployment_profile=PROFILE, local_copy_dir=str(tmp_path),
                            deployment_region="eu", share_location=True, user_latitude=37.7749,
                            user_longitude=-122.4194)
        outcomes = thought(client)
        assert outcomes[:2] == [{"outcome": "opened"}, {"outcome": "appended"}]
        assert outcomes[2] == {"outcome": "sealed_and_persisted", "trace_id": "thought-1",
                               "trace_events_inserted": 3, "signatures_verified": 1}

        assert engine.count_traces("{}") == 1
        page = json.loads(engine.list_trace_summaries("{}", limit=10))
        assert [item["trace_id"] for item in page["items"]] == ["thought-1"]
        detail = json.loads(engine.get_trace_detail("thought-1"))
        assert [c["event_type"] for c in detail["components"]] == ["THOUGHT_START", "LLM_CALL", "ACTION_RESULT"]
        assert detail["envelope"]["signature_key_id"] == AGENT_KEY_ID
        assert detail["summary"]["task_id"] == "task-1"
        assert len(detail["llm_calls"]) == 1

        # The local copy is the batch the engine was handed.
        copy = tmp_path / "vistrel-batch-00000000.json"
        assert oct(os.stat(copy).st_mode & 0o777) == "0o600"
        batch = json.loads(copy.read_text())
        assert batch["consent_timestamp"] == "2025-03-01T00:00:00Z"
        assert batch["correlation_metadata"] == {"deployment_region": "eu", "user_latitude": "37.8",
                                                 "user_longitude": "-122.4"}
        trace = batch["events"][0]["trace"]
        assert trace["deployment_profile"] == PROFILE
        assert trace["trace_schema_version"] == "3.0.0" and batch["trace_schema_version"] == "2.7.9"
        assert [c["data"]["attempt_index"] for c in trace["components"]] == [0, 0, 0]
        assert len(trace["signature"]) == 86 and "=" not in trace["signature"]

        # A second thought with the same id after completion is a new trace.
        assert client.capture_event(event("THOUGHT_START")) == {"outcome": "opened"}


@pytest.mark.parametrize("road", ["cohabitation", "sovereign"])
def test_an_unfinished_trace_is_swept_as_an_orphan(road, tmp_path):
    with engine_on("sqlite", tmp_path) as (engine, store):
        client = client_for(road, engine)
        assert client.capture_event(event("THOUGHT_START", "stale", "2020-01-01T00:00:00Z")) == {"outcome": "opened"}
        assert client.capture_event(event("THOUGHT_START", "fresh", "2999-01-01T00:00:00Z")) == {"outcome": "opened"}
        assert client.capture_event(event("THOUGHT_START", "bad", "not a time")) == {"outcome": "opened"}
        assert client.orphan_sweep(3600) == 2  # stale, bad
        assert client.orphan_sweep(max_age_secs=2 ** 64 - 1) == 0  # fresh lies in the future
        # The swept thought starts over; the fresh one is still in flight.
        assert client.capture_event(event("DMA_RESULTS", "stale")) == {"outcome": "opened"}
        assert client.capture_event(event("DMA_RESULTS", "fresh")) == {"outcome": "appended"}
        assert store.count("SELECT COUNT(*) FROM {s}trace_events") == 0


def test_a_rejected_event_type_touches_nothing(tmp_path):
    with engine_on("sqlite", tmp_path) as (engine, _):
        client = client_for("cohabitation", engine)
        assert client.capture_event(event("ROUND_COMPLETE")) == {"outcome": "rejected", "raw": "ROUND_COMPLETE"}
        assert client.capture_event(event("ReasoningEvent.")) == {"outcome": "rejected", "raw": "ReasoningEvent."}
        assert client.capture_event(event("THOUGHT_START")) == {"outcome": "opened"}


# road, consent_timestamp, consent attestations of the steward (type, asserted_at, dimension), outcome,
# the consent timestamp the stored batch carries
CONSENT_CASES = [
    ("cohabitation", None, [], {"outcome": "consent_blocked", "reason": "no_consent"}, None),
    ("cohabitation", "", [], {"outcome": "consent_blocked", "reason": "no_consent"}, None),
    ("cohabitation", "2024-06-01T00:00:00+02:00", [], "sealed", "2024-06-01T00:00:00+02:00"),
    ("sovereign", None, [], {"outcome": "consent_blocked", "reason": "no_consent"}, None),
    ("sovereign", "", [], {"outcome": "consent_blocked", "reason": "no_consent"}, None),
    ("sovereign", "2025-02-01T00:00:00Z", [], "sealed", "2025-02-01T00:00:00Z"),
    ("sovereign-attested", "2025-02-01T00:00:00Z", [("scores", "2025-01-01T00:00:00Z", "trust:v1")], "sealed",
     "2025-02-01T00:00:00Z"),
    ("sovereign-attested", None, [("scores", "2025-01-05T10:00:00.250Z", "consent:community_trust:v1")], "sealed",
     "2025-01-05T10:00:00.250+00:00"),
    ("sovereign-attested", "2025-02-01T00:00:00Z",
     [("scores", "2025-01-01T00:00:00Z", "consent:community_trust:v1"),
      ("withdraws", "2025-01-02T00:00:00Z", "consent:community_trust:v1")],
     {"outcome": "consent_blocked", "reason": "withdrawn"}, None),
    ("sovereign-attested", None,
     [("withdraws", "2025-01-01T00:00:00Z", "consent:community_trust:v1"),
      ("endorses", "2025-01-02T00:00:00Z", "consent:community_trust:v1")],
     {"outcome": "consent_blocked", "reason": "no_consent"}, None),
]


@pytest.mark.parametrize("road, consent, attestations, expected, stored_consent", CONSENT_CASES)
def test_consent_gate(road, consent, attestations, expected, stored_consent, tmp_path):
    with engine_on("sqlite", tmp_path) as (engine, store):
        kwargs = {"consent_timestamp": consent, "local_copy_dir": str(tmp_path)}
        if road == "sovereign-attested":
            store.add_key(STEWARD_KEY_ID, engine.local_public_key_b64())
            for n, (kind, asserted_at, dimension) in enumerate(attestations):
                store.add_consent_attestation(f"att-{n}", kind, asserted_at, dimension)
            kwargs["consent_attesting_key_id"] = STEWARD_KEY_ID
        client = client_for("cohabitation" if road == "cohabitation" else "sovereign", engine, **kwargs)
        outcome = thought(client)[2]
        if expected == "sealed":
            assert outcome["outcome"] == "sealed_and_persisted"
            batch = json.loads((tmp_path / "vistrel-batch-00000000.json").read_text())
            assert batch["consent_timestamp"] == stored_consent
            assert engine.count_traces("{}") == 1
        else:
            assert outcome == expected
            assert not (tmp_path / "vistrel-batch-00000000.json").exists()
            assert engine.count_traces("{}") == 0


def test_a_trace_level_override_stays_on_the_trace(tmp_path):
    with engine_on("sqlite", tmp_path) as (engine, _):
        client = client_for("cohabitation", engine, local_copy_dir=str(tmp_path), trace_level="detailed")
        client.capture_event(event("ACTION_RESULT", trace_level="generic"))
        batch = json.loads((tmp_path / "vistrel-batch-00000000.json").read_text())
        assert batch["trace_level"] == "detailed"
        assert batch["events"][0]["trace_level"] == "detailed"
        assert batch["events"][0]["trace"]["trace_level"] == "generic"


def test_without_location_sharing_no_location_is_sent(tmp_path):
    with engine_on("sqlite", tmp_path) as (engine, _):
        client = client_for("cohabitation", engine, local_copy_dir=str(tmp_path), user_latitude=1.0,
                            user_location="home")
        client.capture_event(event("ACTION_RESULT"))
        batch = json.loads((tmp_path / "vistrel-batch-00000000.json").read_text())
        assert "correlation_metadata" not in batch


def copies_by_trace(folder):
    """trace id -> the copy files that hold it."""
    found = {}
    for path in sorted(folder.iterdir()):
        trace = json.loads(path.read_text())["events"][0]["trace"]
        found.setdefault(trace["trace_id"], []).append(path.name)
    return found


@pytest.mark.parametrize("road", ["cohabitation", "sovereign"])
def test_a_later_client_keeps_the_local_copies_of_an_earlier_one(road, tmp_path):
    copies = tmp_path / "copies"
    copies.mkdir()
    with engine_on("sqlite", tmp_path) as (engine, _):
        for thought_id in ("thought-1", "thought-2"):
            # A client each, as a restarted agent host makes.
            assert thought(client_for(road, engine, local_copy_dir=str(copies)), thought_id)[2]["outcome"] == \
                "sealed_and_persisted"
    assert copies_by_trace(copies) == {"thought-1": ["vistrel-batch-00000000.json"],
                                       "thought-2": ["vistrel-batch-00000001.json"]}


CAPTURING_PROCESS = r"""
import os, sys
sys.path[:0] = sys.argv[3].split(os.pathsep)
from pathlib import Path
import capture_support, vistrel_core
from capture_support import engine_on, thought
folder, copies = Path(sys.argv[1]), sys.argv[2]
with engine_on("sqlite", folder) as (engine, _):
    client = vistrel_core.VistrelClient("2025-03-01T00:00:00Z", "generic", engine=engine, local_copy_dir=copies)
    sys.stdin.readline()  # both start together
    for n in range(8):
        assert thought(client, f"{folder.name}-{n}")[2]["outcome"] == "sealed_and_persisted"
"""


def test_two_processes_at_once_keep_every_local_copy(tmp_path):
    copies = tmp_path / "copies"
    copies.mkdir()
    path = os.pathsep.join(sys.path)
    procs = []
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        procs.append(subprocess.Popen([sys.executable, "-c", CAPTURING_PROCESS, str(tmp_path / name), str(copies),
                                       path], stdin=subprocess.PIPE, text=True))
    for proc in procs:
        proc.stdin.write("go\n")
        proc.stdin.flush()
    for proc in procs:
        proc.stdin.close()
        assert proc.wait(timeout=120) == 0
    found = copies_by_trace(copies)
    assert sorted(found) == sorted(f"{name}-{n}" for name in "ab" for n in range(8))
    assert all(len(files) == 1 for files in found.values())

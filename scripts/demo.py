#!/usr/bin/env python3
"""A short report of what the Vistrel build offers to a Python host.

Run through scripts/demo.sh, which builds the tree and puts build/python on
PYTHONPATH.
"""

import importlib
import json
import os
import sys
import tempfile
from pathlib import Path

# (module, what it is, how to describe what it carries)
MODULES = [
    ("daskor", "storage engine",
     lambda m: f"{m.__version__}, trace schema versions {', '.join(m.SUPPORTED_SCHEMA_VERSIONS)}"),
    ("wendril", "peer transport",
     lambda m: f"{m.__version__}, envelope schema versions {', '.join(m.SUPPORTED_SCHEMA_VERSIONS)}"),
    ("vistrel_core", "capture and science layer",
     lambda m: f"projection {m.PROJECTION_VERSION}, axis calibration {m.AXIS_CALIBRATION_VERSION}"),
]


def report_engine(daskor):
    """Opens an engine on a SQLite file in a temporary folder, twice, and says what each open did."""
    with tempfile.TemporaryDirectory(prefix="vistrel-demo-") as folder:
        folder = Path(folder)
        # The platform signer's key file and the engine's timing log stay in the folder.
        os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
        os.environ["DASKOR_KEYRING_PATH_OK"] = "1"  # a demo key may live in /tmp
        # The engine's own report of each open's migration run (DASKOR_MIGRATION_TIMING_LOG).
        os.environ["DASKOR_MIGRATION_TIMING_LOG"] = str(folder / "migrations-{pid}.jsonl")
        database = folder / "engine.db"
        lines = []
        for attempt in ("opened", "re-opened"):
            try:
                engine = daskor.Engine(f"sqlite:///{database}", "demo-key")
            except Exception as reason:  # noqa: BLE001  (a report, not a handler)
                return [f"refused: {type(reason).__name__}: {reason}"]
            engine.close()
            daskor.reset_engine()
            timing = json.loads((folder / f"migrations-{os.getpid()}.jsonl").read_text().splitlines()[-1])
            applied = [v for v in timing.get("applied_versions", "").split(",") if v]
            version = f", schema version {applied[-1]}" if applied else ", schema up to date"
            lines.append(f"{attempt} {timing['backend']} {database.name}{version}: "
                         f"{timing['applied_count']} migrations applied in {timing['total_wall_us'] / 1000:.1f} ms")
        return lines


def capture_thought(client, thought_id):
    """One thought of an agent, event by event, as its runtime reports them; the outcome of the last event."""
    events = [
        ("THOUGHT_START", "2026-01-02T03:04:05.100Z", {"thought_type": "standard"}),
        ("LLM_CALL", "2026-01-02T03:04:05.300Z",
         {"handler_name": "planner", "service_name": "llm", "status": "ok", "duration_ms": 41.5,
          "model": "demo-model", "prompt_tokens": 120, "completion_tokens": 30}),
        ("ACTION_RESULT", "2026-01-02T03:04:05.900Z", {"action_executed": "speak"}),
    ]
    for event_type, timestamp, data in events:
        outcome = client.capture_event({"event_type": event_type, "thought_id": thought_id, "timestamp": timestamp,
                                        "agent_id_hash": "demo-agent", "task_id": "demo-task", "data": data})
    return outcome


def report_ingest(daskor, vistrel_core):
    """Registers the agent's key and captures two thoughts with VistrelClient into an engine on SQLite in a
    temporary folder: the client assembles, signs (with the engine's local key) and stores each trace; its
    local copy of a batch is then sent again."""
    with tempfile.TemporaryDirectory(prefix="vistrel-demo-") as folder:
        folder = Path(folder)
        os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
        os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
        # A seed is a private key: the engine reads it only from an owner-only file.
        seed = os.open(folder / "agent.key", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(seed, "wb") as f:
            f.write(os.urandom(32))
        (folder / "batches").mkdir()
        database = folder / "engine.db"
        engine = daskor.Engine(f"sqlite:///{database}", "demo-key", local_key_id="demo-agent-key",
                               local_key_path=str(folder / "agent.key"))
        try:
            # The agent's key in the directory, signed by itself; its identity is the events' agent_id_hash.
            key_id = engine.register_federation_key("agent", "demo-agent")
            lines = [f"registered {key_id}: the key of agent demo-agent, signed by itself"]
            client = vistrel_core.VistrelClient("2026-01-02T03:04:07Z", "generic", engine=engine,
                                                local_copy_dir=str(folder / "batches"))
            for thought_id in ("demo-1", "demo-2"):
                outcome = capture_thought(client, thought_id)
                lines.append(f"captured {thought_id}: " + ", ".join(f"{k} {v}" for k, v in outcome.items()
                                                                   if k != "trace_id"))
            copy = sorted((folder / "batches").iterdir())[0]
            summary = engine.receive_and_persist(copy.read_bytes())
            lines.append(f"{copy.name} sent again: " + ", ".join(f"{k} {v}" for k, v in summary.items()))
            page = json.loads(engine.list_trace_summaries("{}", limit=10))
            lines.append(f"read back: {engine.count_traces('{}')} traces, newest first: "
                         + ", ".join(item["trace_id"] for item in page["items"]))
            detail = json.loads(engine.get_trace_detail("demo-1") or "null")
            if detail is None:
                lines.append("detail of demo-1: not visible")
            else:
                lines.append(f"detail of demo-1: {len(detail['components'])} components ("
                             + ", ".join(c["event_type"] for c in detail["components"])
                             + f"), {len(detail['llm_calls'])} LLM calls, signed by "
                             + f"{detail['envelope']['signature_key_id']}")
            return lines
        except Exception as reason:  # noqa: BLE001  (a report, not a handler)
            return [f"refused: {type(reason).__name__}: {reason.args}"]
        finally:
            engine.close()
            daskor.reset_engine()


def report_scrub(vistrel_core):
    """Scrubs one small trace at the detailed level, as capture does before storage."""
    trace = {
        "trace_id": "demo-1",
        "components": [{"event_type": "THOUGHT_START",
                        "data": {"note": "mail jane@example.org or call 555-123-4567 from 10.0.0.7"}}],
    }
    out = vistrel_core.scrub_trace(json.dumps(trace), "detailed")
    scrubbed = json.loads(out["trace"])["components"][0]["data"]["note"]
    return f"{scrubbed!r} ({out['stats']['regex_redactions']} redactions)"


def main():
    print("Vistrel: Python modules of this build")
    print(f"  {'interpreter':<13} Python {sys.version.split()[0]}")
    loaded = {}
    for name, role, describe in MODULES:
        try:
            loaded[name] = importlib.import_module(name)
        except ImportError as error:
            print(f"  {name:<13} not importable ({error})")
            continue
        print(f"  {name:<13} {role}: {describe(loaded[name])}")
    if "vistrel_core" in loaded:
        print(f"  {'scrub':<13} {report_scrub(loaded['vistrel_core'])}")
    if "daskor" in loaded:
        for line in report_engine(loaded["daskor"]):
            print(f"  {'engine':<13} {line}")
    if "daskor" in loaded and "vistrel_core" in loaded:
        for line in report_ingest(loaded["daskor"], loaded["vistrel_core"]):
            print(f"  {'capture':<13} {line}")
    return 0 if len(loaded) == len(MODULES) else 1


if __name__ == "__main__":
    sys.exit(main())

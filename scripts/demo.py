#!/usr/bin/env python3
"""A short report of what the Vistrel build offers to a Python host.

Run through scripts/demo.sh, which builds the tree and puts build/python on
PYTHONPATH.
"""

import importlib
import json
import os
import sqlite3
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
        os.environ["DASKOR_MIGRATION_TIMING_LOG"] = str(folder / "migrations-{pid}.jsonl")
        # The software key's own warnings are expected here.
        os.environ.setdefault("VISTREL_LOG", "error")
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
            with sqlite3.connect(database) as conn:
                (version,) = conn.execute("SELECT max(version) FROM daskor_schema_history").fetchone()
            lines.append(f"{attempt} {timing['backend']} {database.name}: schema version {version}, "
                         f"{timing['applied_count']} migrations applied in {timing['total_wall_us'] / 1000:.1f} ms")
        return lines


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
    return 0 if len(loaded) == len(MODULES) else 1


if __name__ == "__main__":
    sys.exit(main())

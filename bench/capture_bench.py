#!/usr/bin/env python3
"""Capture of 20-event traces through VistrelClient's cohabitation path into an engine on SQLite.

Each trace is twenty capture_event calls; the last seals it, signs it through the engine's local_sign and stores
it through receive_and_persist. Reports traces per second and the share of the time spent outside the engine's
ingest (validation, the in-flight store, sealing, signing, batch building, the Python calls). Prints one Google
Benchmark-shaped JSON report, like the C++ benchmarks scripts/bench.sh runs (--benchmark_filter=REGEX is
honoured; other --benchmark_* flags are ignored).
"""

import json
import os
import re
import sqlite3
import sys
import tempfile
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

NAME = "BM_CaptureCohabitationSqlite/events_per_trace:20"
# scripts/bench.sh --short: a few traces, to show that it runs to its end.
SHORT = os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0")
TRACES = int(os.environ.get("VISTREL_CAPTURE_BENCH_TRACES", "40" if SHORT else "2000"))
WARMUP = 5 if SHORT else 100

# Twenty events of one thought, the last completing it.
EVENT_TYPES = (["THOUGHT_START", "SNAPSHOT_AND_CONTEXT"] + ["DMA_RESULTS", "IDMA_RESULT", "ASPDMA_RESULT"] * 2
               + ["LLM_CALL"] * 6 + ["TSASPDMA_RESULT", "VERB_SECOND_PASS_RESULT", "CONSCIENCE_RESULT",
                                     "CONSCIENCE_RESULT", "DEFERRAL_ROUTED", "ACTION_RESULT"])
assert len(EVENT_TYPES) == 20


def event_data(event_type, n):
    if event_type == "LLM_CALL":
        return {"handler_name": "planner", "service_name": "llm", "status": "ok", "duration_ms": 12.5 + n,
                "model": "bench-model", "prompt_tokens": 300, "completion_tokens": 40}
    return {"step": n, "summary": "considered the options and chose the conservative one", "score": 0.75}


class TimedEngine:
    """The host engine, with the time spent inside its ingest added up."""

    def __init__(self, engine):
        self.engine = engine
        self.ingest_seconds = 0.0

    def local_key_id(self):
        return self.engine.local_key_id()

    def local_sign(self, message):
        return self.engine.local_sign(message)

    def receive_and_persist(self, body):
        start = time.perf_counter()
        try:
            return self.engine.receive_and_persist(body)
        finally:
            self.ingest_seconds += time.perf_counter() - start


# Traces follow one another in time, as a running agent's do: each event one
# second after the one before it. (Traces that all reused the same twenty
# instants would spread every commit over a page of each time index per event,
# a cost no live agent causes.)
FIRST_EVENT = datetime(2026, 1, 2, 3, 4, 0, tzinfo=timezone.utc)


def event_timestamp(t, n):
    return (FIRST_EVENT + timedelta(seconds=t * len(EVENT_TYPES) + n)).strftime("%Y-%m-%dT%H:%M:%SZ")


def capture(client, count, first):
    for t in range(first, first + count):
        thought_id = f"bench-{t}"
        for n, event_type in enumerate(EVENT_TYPES):
            outcome = client.capture_event({
                "event_type": event_type, "thought_id": thought_id, "timestamp": event_timestamp(t, n),
                "agent_id_hash": "bench-agent", "task_id": "bench-task", "data": event_data(event_type, n)})
        if outcome["outcome"] != "sealed_and_persisted":
            raise SystemExit(f"capture failed: {outcome}")


def main(argv):
    for arg in argv:
        if arg.startswith("--benchmark_filter=") and not re.search(arg.split("=", 1)[1], NAME):
            return 0
    with tempfile.TemporaryDirectory(prefix="vistrel-capture-bench-") as folder:
        folder = Path(folder)
        os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
        os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
        os.environ.setdefault("VISTREL_LOG", "error")
        import daskor
        import vistrel_core

        # The engine reads a seed only from an owner-only file.
        with os.fdopen(os.open(folder / "agent.key", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as seed:
            seed.write(os.urandom(32))
        database = folder / "engine.db"
        engine = daskor.Engine(f"sqlite:///{database}", "bench-key", local_key_id="bench-agent-key",
                               local_key_path=str(folder / "agent.key"))
        try:
            with sqlite3.connect(database) as conn:
                conn.execute(
                    "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                    "identity_ref, valid_from, registration_envelope, original_content_hash, "
                    "scrub_signature_classical, scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES "
                    "(?, ?, 'hybrid', 'agent', 'bench-agent', '2026-01-01T00:00:00Z', '{}', X'00', 'b', ?, "
                    "'2026-01-01T00:00:00Z', 'b')",
                    ("bench-agent-key", engine.local_public_key_b64(), "bench-agent-key"))
            timed = TimedEngine(engine)
            client = vistrel_core.VistrelClient("2026-01-02T00:00:00Z", "generic", engine=timed)
            capture(client, WARMUP, 0)
            timed.ingest_seconds = 0.0
            start = time.perf_counter()
            capture(client, TRACES, WARMUP)
            total = time.perf_counter() - start
            stored = engine.count_traces("{}")
        finally:
            engine.close()
            daskor.reset_engine()
    if stored != WARMUP + TRACES:
        raise SystemExit(f"stored {stored} traces, expected {WARMUP + TRACES}")
    report = {
        "context": {"executable": "bench/capture_bench.py", "num_cpus": os.cpu_count(),
                    "library_build_type": "release"},
        "benchmarks": [{
            "name": NAME, "run_name": NAME, "run_type": "iteration", "iterations": TRACES,
            "real_time": total / TRACES * 1e6, "cpu_time": total / TRACES * 1e6, "time_unit": "us",
            "traces_per_second": TRACES / total,
            "outside_ingest_share": (total - timed.ingest_seconds) / total,
        }],
    }
    print(json.dumps(report, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

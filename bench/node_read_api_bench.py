#!/usr/bin/env python3
"""The node's read API over 100,000 stored detection events, beside the engine's own listing call.

A node on loopback serves /detection_events; an authorised urllib client walks it with the cursor, 100 events a
page, from the newest event to the oldest. The floor is the engine's own read from Python
(Engine.get_detection_events for one trace of 100 events: the same number of events, without HTTP, the token
check or the keyset). Reports pages per second and the p99 latency of both, and their ratio. Prints one Google
Benchmark-shaped JSON report, like the C++ benchmarks scripts/bench.sh runs (--benchmark_filter=REGEX is
honoured; other --benchmark_* flags are ignored).
"""

import base64
import json
import os
import re
import sqlite3
import sys
import tempfile
import time
import urllib.request
import uuid
from pathlib import Path

# Ports are drawn as the tests draw theirs: outside the kernel's ephemeral range, claimed.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "common" / "tests" / "python"))
from free_ports import free_port, free_ports  # noqa: E402

# scripts/bench.sh --short: a few events, to show that it runs to its end.
EVENTS = int(os.environ.get("VISTREL_NODE_BENCH_EVENTS", "1000" if os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0") else "100000"))
PAGE = 100
NAME = f"BM_NodeReadApiPages/events:{EVENTS}/page:{PAGE}"
READER = "bench-reader"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(engine):
    now = int(time.time())
    header = b64url(json.dumps({"alg": "EdDSA", "kid": READER}).encode())
    payload = b64url(json.dumps({"iss": READER, "sub": READER, "iat": now, "exp": now + 290}).encode())
    return f"{header}.{payload}.{b64url(engine.local_sign(f'{header}.{payload}'.encode()))}"


def fill(database, engine):
    rows = []
    for i in range(EVENTS):
        ts = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(1_767_225_600 + i)) + "+00:00"
        rows.append((str(uuid.UUID(int=i + 1)), f"trace-{i % (EVENTS // PAGE)}", bytes(32), "manifold_conformity",
                     "info", "{}", "indeterminate", '{"reason":"cohort_cold_start"}', "0.4.0", 1, b"x", bytes(64),
                     bytes(3309), "bench-agent", ts))
    with sqlite3.connect(database) as conn:
        conn.executemany("INSERT INTO vistrel_derived_detection_events VALUES "
                         "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)
        conn.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
            "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, daskor_row_hash) VALUES (?, ?, 'hybrid', 'agent', 'r', '2026-01-01T00:00:00Z', '{}', "
            "X'00', 'b', ?, '2026-01-01T00:00:00Z', 'b')", (READER, engine.local_public_key_b64(), READER))


def p99(samples):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def main(argv):
    for arg in argv:
        if arg.startswith("--benchmark_filter=") and not re.search(arg.split("=", 1)[1], NAME):
            return 0
    with tempfile.TemporaryDirectory(prefix="vistrel-node-bench-") as folder:
        folder = Path(folder)
        os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
        os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
        os.environ.setdefault("VISTREL_LOG", "error")
        seeds = folder / "node-seed"
        seeds.mkdir(mode=0o700)
        (seeds / "ed25519.seed").write_bytes(os.urandom(32))
        os.chmod(seeds / "ed25519.seed", 0o600)
        os.environ["VISTREL_NODE_SEED_DIR"] = str(seeds)
        import daskor
        import vistrel_core
        import wendril

        (folder / "agent.key").write_bytes(os.urandom(32))
        os.chmod(folder / "agent.key", 0o600)
        database = folder / "engine.db"
        engine = daskor.Engine(f"sqlite:///{database}", "bench-key", local_key_id="bench-agent",
                               local_key_path=str(folder / "agent.key"))
        try:
            fill(database, engine)
            # The node's read API and, one port up, its relay's transport.
            port = free_ports(2)
            https_port = free_port()
            running = wendril.init_wendril_runtime(engine, identity_path=str(folder / "no-mesh"),
                                                   disable_telvane=True, https_listen_addr=f"127.0.0.1:{https_port}",
                                                   https_dev_self_signed=True, https_mtls_required=True)
            node = vistrel_core.install_node(running, f"127.0.0.1:{port}", vistrel_core.PeerAcl([READER]),
                                             [], None, vistrel_core.ScoringConfig(), vistrel_core.UxConfig())
            try:
                bearer = token(engine)
                api, cursor, pages, seen = [], None, 0, 0
                start = time.perf_counter()
                while True:
                    url = f"http://127.0.0.1:{port}/vistrel/api/v1/detection_events?page_size={PAGE}"
                    if cursor:
                        url += f"&cursor={cursor}"
                    request = urllib.request.Request(url, headers={"Authorization": "Bearer " + bearer})
                    t0 = time.perf_counter()
                    with urllib.request.urlopen(request) as response:
                        page = json.loads(response.read())
                    api.append(time.perf_counter() - t0)
                    pages += 1
                    seen += len(page["items"])
                    cursor = page["next_cursor"]
                    if cursor is None:
                        break
                api_total = time.perf_counter() - start
            finally:
                node.shutdown()
            floor = []
            start = time.perf_counter()
            for i in range(pages):
                t0 = time.perf_counter()
                events = json.loads(engine.get_detection_events(json.dumps({"trace_id": f"trace-{i % pages}"})))
                floor.append(time.perf_counter() - t0)
                assert len(events) == PAGE
            floor_total = time.perf_counter() - start
        finally:
            wendril._close_all()
            engine.close()
            daskor.reset_engine()
    if seen != EVENTS:
        raise SystemExit(f"walked {seen} events, expected {EVENTS}")
    report = {
        "context": {"executable": "bench/node_read_api_bench.py", "num_cpus": os.cpu_count(),
                    "library_build_type": "release"},
        "benchmarks": [{
            "name": NAME, "run_name": NAME, "run_type": "iteration", "iterations": pages,
            "real_time": api_total / pages * 1e6, "cpu_time": api_total / pages * 1e6, "time_unit": "us",
            "pages_per_second": pages / api_total,
            "p99_ms": p99(api) * 1e3,
            "floor_pages_per_second": pages / floor_total,
            "floor_p99_ms": p99(floor) * 1e3,
            "ratio_to_floor": api_total / floor_total,
        }],
    }
    print(json.dumps(report, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

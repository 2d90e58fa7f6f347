#!/usr/bin/env python3
"""One Engine.put_attestation from Python on SQLite, beside the method frame alone run in the same process:

- BM_PutAttestationPython: put_attestation of an attestation ("scores", signed by the attester's key, under which the
  write verifies it) between two registered keys: the binding's argument and JSON decoding, the engine's door, the
  directory's rules, the signature's check, the row hash and the insert, the caller waiting on its result;
- its floor: Engine.body_sha256(b"") (the argument, the usability check, the call).

The rows' texts are made before anything is measured, VISTREL_BENCH_POOL of them (default 2000). With
VISTREL_BENCH_ITERATIONS=N set, the benchmark makes exactly N puts and N floor calls once, with no timing rounds, so
that two runs under valgrind --tool=callgrind, of N and of 2N, give one call's instructions with the start-up and the
set-up cancelled; BM_MethodFramePython names the floor's calls alone there. Without it, each figure is the median of
5 rounds of 200 calls.

Prints one Google Benchmark-shaped JSON report, like the C++ benchmarks scripts/bench.sh runs
(--benchmark_filter=REGEX is honoured; other --benchmark_* flags are ignored).
"""

import base64
import hashlib
import json
import os
import re
import sys
import tempfile
from pathlib import Path

# The key directory's benchmark makes the same key registrations and reports the same way.
from federation_keys_bench import canonical, entry, per_call, print_report, record

ROUNDS = 5  # per_call's
# scripts/bench.sh --short: a few calls a round, to show that it runs to its end.
ROUND_CALLS = 10 if os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0") else 200


def attestation_text(engine, i):
    """The `i`th attestation, signed by the engine's local key (the attester's registered key)."""
    envelope = {"dimension": "quality:helpfulness:v1", "score": i % 7}
    signed = canonical(envelope)
    row = {"attestation_id": f"{i:08x}-0000-4000-8000-{i:012x}", "attesting_key_id": "attester",
           "attested_key_id": "subject", "attestation_type": "scores", "weight": 0.5,
           "asserted_at": f"2026-01-01T00:00:{i // 1000 % 60:02}.{i % 1000:03}Z",
           "attestation_envelope": envelope, "original_content_hash": hashlib.sha256(signed).hexdigest(),
           "scrub_signature_classical": base64.b64encode(engine.local_sign(signed)).decode(), "scrub_key_id": "attester",
           "scrub_timestamp": "2026-01-01T00:00:00Z", "daskor_row_hash": "h"}
    return json.dumps({"attestation": row})


def main(argv):
    pattern = None
    for arg in argv:
        if arg.startswith("--benchmark_filter="):
            pattern = arg.split("=", 1)[1]
    wanted = lambda name: pattern is None or re.search(pattern, name)  # noqa: E731
    name, floor_name = "BM_PutAttestationPython", "BM_MethodFramePython"
    benchmarks = []
    fixed = int(os.environ.get("VISTREL_BENCH_ITERATIONS", "0") or 0)
    if wanted(name) or (fixed > 0 and wanted(floor_name)):
        pool = int(os.environ.get("VISTREL_BENCH_POOL", "2000") or 2000)
        needed = fixed if fixed > 0 else ROUNDS * ROUND_CALLS
        if needed > pool:
            print(f"{name}: {needed} puts need VISTREL_BENCH_POOL >= {needed}", file=sys.stderr)
            return 1
        with tempfile.TemporaryDirectory(prefix="vistrel-attestation-door-bench-") as folder:
            folder = Path(folder)
            os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
            os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
            os.environ.setdefault("VISTREL_LOG", "error")
            old = os.umask(0o077)
            (folder / "ed").write_bytes(os.urandom(32))
            os.umask(old)
            import daskor

            engine = daskor.Engine(f"sqlite:///{folder / 'engine.db'}", "bench-key", local_key_id="bench-local",
                                   local_key_path=str(folder / "ed"))
            try:
                for key_id in ("attester", "subject"):
                    engine.put_public_key(json.dumps({"record": record(engine, key_id, False)}))
                texts = [attestation_text(engine, i) for i in range(pool)]
                put = lambda i: engine.put_attestation(texts[i])  # noqa: E731
                floor_call = lambda i: engine.body_sha256(b"")  # noqa: E731
                if fixed > 0:
                    for label, call in ((floor_name, floor_call), (name, put)):
                        if not wanted(label):
                            continue
                        for i in range(fixed):
                            call(i)
                        benchmarks.append({"name": label, "run_name": label, "run_type": "iteration",
                                           "iterations": fixed, "fixed_count": True})
                else:
                    # Every put takes a row of its own: per_call repeats its indices each round.
                    fresh = iter(range(pool))
                    floor = per_call(ROUND_CALLS, floor_call)
                    seconds = per_call(ROUND_CALLS, lambda i: put(next(fresh)))
                    benchmarks.append(entry(name, seconds, floor, puts_per_second=1 / seconds))
            finally:
                engine.close()
                daskor.reset_engine()
    print_report("bench/attestation_door_bench.py", benchmarks)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

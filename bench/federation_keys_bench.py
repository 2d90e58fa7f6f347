#!/usr/bin/env python3
"""The key directory from Python on SQLite, each figure beside a floor run in the same process:

- Engine.lookup_public_key, warm, over 10,000 keys, against Engine.body_sha256(b"") (the method frame alone: the
  argument, the usability check, the call);
- Engine.verify_signed_key_record per second (Ed25519 only under the fallback policy, and both halves under strict),
  against Engine.verify_hybrid with the same bytes, signatures and keys in hand (no directory).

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
import time
from pathlib import Path

# scripts/bench.sh --short: a few keys, to show that it runs to its end.
SHORT = os.environ.get("VISTREL_BENCH_SHORT", "") not in ("", "0")
KEYS = 200 if SHORT else 10_000


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def per_call(n, call):
    """Seconds per call, the median of 5 rounds of n calls."""
    rounds = []
    for _ in range(5):
        start = time.perf_counter()
        for i in range(n):
            call(i)
        rounds.append((time.perf_counter() - start) / n)
    return sorted(rounds)[len(rounds) // 2]


def record(engine, key_id, with_pqc):
    envelope = {"key_id": key_id, "purpose": "registration"}
    c = canonical(envelope)
    classical = engine.local_sign(c)
    r = {"key_id": key_id, "pubkey_ed25519_base64": engine.local_public_key_b64(), "algorithm": "hybrid",
         "identity_type": "agent", "identity_ref": key_id, "valid_from": "2025-01-01T00:00:00Z",
         "registration_envelope": envelope, "original_content_hash": hashlib.sha256(c).hexdigest(),
         "scrub_signature_classical": base64.b64encode(classical).decode(), "scrub_key_id": key_id,
         "scrub_timestamp": "2025-01-01T00:00:00Z", "daskor_row_hash": ""}
    if with_pqc:
        r.update(pubkey_ml_dsa_65_base64=engine.local_pqc_public_key_b64(),
                 scrub_signature_pqc=base64.b64encode(engine.local_pqc_sign(c + classical)).decode(),
                 pqc_completed_at="2025-01-01T00:00:00Z")
    return r


def entry(name, seconds, floor_seconds, **extra):
    return {"name": name, "run_name": name, "run_type": "iteration", "iterations": 1,
            "real_time": seconds * 1e6, "cpu_time": seconds * 1e6, "time_unit": "us",
            "floor_us": floor_seconds * 1e6, "ratio_to_floor": seconds / floor_seconds, **extra}


def print_report(executable, benchmarks):
    """Prints the entries as Google Benchmark's JSON output, which scripts/bench.sh collects."""
    print(json.dumps({"context": {"executable": executable, "num_cpus": os.cpu_count(),
                                  "library_build_type": "release"},
                      "benchmarks": benchmarks}, indent=2))


def main(argv):
    pattern = None
    for arg in argv:
        if arg.startswith("--benchmark_filter="):
            pattern = arg.split("=", 1)[1]
    wanted = lambda name: pattern is None or re.search(pattern, name)  # noqa: E731
    benchmarks = []
    with tempfile.TemporaryDirectory(prefix="vistrel-federation-keys-bench-") as folder:
        folder = Path(folder)
        os.environ["QUELM_DATA_DIR"] = str(folder / "keys")
        os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
        os.environ.setdefault("VISTREL_LOG", "error")
        old = os.umask(0o077)
        (folder / "ed").write_bytes(os.urandom(32))
        (folder / "pq").write_bytes(os.urandom(32))
        os.umask(old)
        import daskor

        engine = daskor.Engine(f"sqlite:///{folder / 'engine.db'}", "bench-key", local_key_id="bench-local",
                               local_key_path=str(folder / "ed"), local_pqc_key_id="bench-pq",
                               local_pqc_key_path=str(folder / "pq"))
        try:
            records = [record(engine, f"key-{i:06}", i < 2) for i in range(KEYS)]
            for r in records:
                engine.put_public_key(json.dumps({"record": r}))
            ids = [f"key-{(i * 7919) % KEYS:06}" for i in range(KEYS)]
            for key_id in ids:
                assert engine.lookup_public_key(key_id) is not None
            name = "BM_LookupPublicKeyWarmSqlitePython"
            if wanted(name):
                floor = per_call(KEYS, lambda i: engine.body_sha256(b""))
                looked = per_call(KEYS, lambda i: engine.lookup_public_key(ids[i]))
                benchmarks.append(entry(name, looked, floor))
            for key_id, policy, label in (("key-000002", "ed25519_fallback", "Ed25519Fallback"),
                                          ("key-000000", "strict", "Hybrid")):
                name = f"BM_VerifySignedKeyRecordSqlitePython/{label}"
                if not wanted(name):
                    continue
                r = next(x for x in records if x["key_id"] == key_id)
                text = json.dumps({"record": r})
                c = canonical(r["registration_envelope"])
                n = 200 if policy == "strict" else 1000
                floor = per_call(n, lambda i: engine.verify_hybrid(
                    c, r["scrub_signature_classical"], r.get("scrub_signature_pqc"), r["pubkey_ed25519_base64"],
                    r.get("pubkey_ml_dsa_65_base64"), policy))
                verified = per_call(n, lambda i: engine.verify_signed_key_record(text, policy))
                benchmarks.append(entry(name, verified, floor, records_per_second=1 / verified,
                                        floor_per_second=1 / floor))
        finally:
            engine.close()
            daskor.reset_engine()
    print_report("bench/federation_keys_bench.py", benchmarks)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

"""Engine.put_calibration_bundle and the two bundle reads, on a SQLite file and on PostgreSQL.

Bundles are signed here as the calibration service signs them: Ed25519 over the canonical bytes, ML-DSA-65 over
the canonical bytes followed by the Ed25519 signature, by the engine's local keys, whose public halves are put in
the federation key directory under KEY_ID.
"""

import json
import re

import pytest

import daskor
import engine_support

KEY_ID = "calibration-key"


class Store(engine_support.RawSql):
    """Raw SQL on the engine's database, for setting up keys and reading rows back."""

    def __init__(self, dsn):
        super().__init__(dsn)
        self.bundles = "vistrel_derived.calibration_bundles" if self.postgres else "vistrel_derived_calibration_bundles"

    def expand(self, sql):
        return super().expand(sql).replace("{bundles}", self.bundles)

    def add_key(self, key_id, pubkey, pqc_pubkey):
        blob = "'\\x00'::bytea" if self.postgres else "X'00'"
        pqc = "NULL" if pqc_pubkey is None else f"'{pqc_pubkey}'"
        roles = "'{}'" if self.postgres else "'[]'"
        self.run("INSERT INTO {s}federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
                 "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
                 "scrub_signature_classical, scrub_key_id, scrub_timestamp, daskor_row_hash, roles) VALUES "
                 f"('{key_id}', '{pubkey}', {pqc}, 'hybrid', 'service', 'orvel', '2025-01-01T00:00:00Z', '{{}}', "
                 f"{blob}, 'sig', '{key_id}', '2025-01-01T00:00:00Z', 'hash', {roles})")

    def current_versions(self):
        flag = "TRUE" if self.postgres else "1"
        return [int(r[0]) for r in self.run(f"SELECT orvel_calibration_version FROM {{bundles}} "
                                            f"WHERE is_current = {flag} ORDER BY 1")]

    def versions(self):
        return [int(r[0]) for r in self.run("SELECT orvel_calibration_version FROM {bundles} ORDER BY 1")]


@pytest.fixture(params=["sqlite-file", "postgres"])
def setup(request, tmp_path):
    (tmp_path / "ed").write_bytes(bytes(range(32)))
    (tmp_path / "pq").write_bytes(bytes(range(100, 132)))
    clone = None
    if request.param == "sqlite-file":
        dsn = engine_support.sqlite_migrated(tmp_path / "engine.db")
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        clone = engine_support.pg_clone()
        dsn = clone.__enter__()
    engine = daskor.Engine(dsn, "engine-key", local_key_id=KEY_ID, local_key_path=str(tmp_path / "ed"),
                           local_pqc_key_id=KEY_ID + "-pq", local_pqc_key_path=str(tmp_path / "pq"))
    store = Store(dsn)
    store.add_key(KEY_ID, engine.local_public_key_b64(), engine.local_pqc_public_key_b64())
    yield engine, store
    engine.close()
    daskor.reset_engine()
    if clone is not None:
        clone.__exit__(None, None, None)


def bundle(engine, version, is_current=True, canonical=None, key_id=KEY_ID, **changes):
    """A bundle signed over `canonical` (by default a text naming the version)."""
    canonical = canonical if canonical is not None else f"orvel calibration {version}".encode()
    ed = engine.local_sign(canonical)
    ml = engine.local_pqc_sign(canonical + ed)
    b = {"orvel_calibration_version": version, "projection_version": "proj-v2",
         "calibrated_at": "2025-06-01T07:00:00.250-05:00", "calibration_corpus_sha256": "ab" * 32,
         "calibration_corpus_n": 500, "sample_size_gate": 30, "manifold_threshold_global": 0.1,
         "projection_metadata": {"dims": 16, "basis": "pca"}, "cohort_centroids": [{"n": 31, "cell": "a"}],
         "is_current": is_current, "canonical_bytes": list(canonical), "ed25519_sig": list(ed),
         "ml_dsa_65_sig": list(ml), "signing_key_id": key_id, "inserted_at": "2025-06-01T12:00:01.000001Z"}
    b.update(changes)
    return b


def put(engine, b):
    return engine.put_calibration_bundle(json.dumps(b))


def test_a_stored_bundle_reads_back_in_its_json_form(setup):
    engine, store = setup
    b = bundle(engine, 3)
    assert put(engine, b) is None
    text = engine.get_current_calibration_bundle()
    assert text == engine.get_calibration_bundle_by_version(3)
    sig_ed = ",".join(str(x) for x in b["ed25519_sig"])
    sig_ml = ",".join(str(x) for x in b["ml_dsa_65_sig"])
    canonical = ",".join(str(x) for x in b["canonical_bytes"])
    # PostgreSQL keeps microseconds; both backends keep this one.
    assert text == (
        '{"orvel_calibration_version":3,"projection_version":"proj-v2","calibrated_at":"2025-06-01T12:00:00.250Z",'
        f'"calibration_corpus_sha256":"{"ab" * 32}","calibration_corpus_n":500,"sample_size_gate":30,'
        '"manifold_threshold_global":0.1,"projection_metadata":{"basis":"pca","dims":16},'
        '"cohort_centroids":[{"cell":"a","n":31}],"is_current":true,'
        f'"canonical_bytes":[{canonical}],"ed25519_sig":[{sig_ed}],"ml_dsa_65_sig":[{sig_ml}],'
        f'"signing_key_id":"{KEY_ID}","inserted_at":"2025-06-01T12:00:01.000001Z"}}')
    assert len(json.loads(text)["ml_dsa_65_sig"]) == 3309
    if not store.postgres:
        # SQLite keeps timestamps as RFC 3339 text with "+00:00" and only the fraction digits they need.
        assert store.run("SELECT calibrated_at, inserted_at, projection_metadata FROM {bundles}") == [
            ["2025-06-01T12:00:00.250+00:00", "2025-06-01T12:00:01.000001+00:00", '{"basis":"pca","dims":16}']]


def test_the_current_flag_moves_to_each_new_current_bundle(setup):
    engine, store = setup
    assert engine.get_current_calibration_bundle() is None
    put(engine, bundle(engine, 1))
    put(engine, bundle(engine, 2, is_current=False))
    assert store.current_versions() == [1]
    put(engine, bundle(engine, 3))
    assert store.current_versions() == [3]
    assert json.loads(engine.get_current_calibration_bundle())["orvel_calibration_version"] == 3
    first = json.loads(engine.get_calibration_bundle_by_version(1))
    assert first["orvel_calibration_version"] == 1 and first["is_current"] is False
    assert json.loads(engine.get_calibration_bundle_by_version(2))["is_current"] is False


def test_a_bundle_that_is_not_current_leaves_no_bundle_current(setup):
    engine, store = setup
    put(engine, bundle(engine, 5, is_current=False))
    assert store.versions() == [5] and store.current_versions() == []
    assert engine.get_current_calibration_bundle() is None


def test_a_repeated_put_changes_nothing(setup):
    engine, store = setup
    put(engine, bundle(engine, 1))
    put(engine, bundle(engine, 2))
    before = engine.get_calibration_bundle_by_version(2)
    # The current bundle again, as current: it stays current (not "no bundle current").
    assert put(engine, bundle(engine, 2, projection_version="other", sample_size_gate=99)) is None
    assert store.current_versions() == [2]
    assert engine.get_calibration_bundle_by_version(2) == before
    # An older bundle again, as current (a retried put): the newer bundle keeps the flag.
    assert put(engine, bundle(engine, 1)) is None
    assert store.current_versions() == [2]
    # Not current: nothing moves either.
    assert put(engine, bundle(engine, 2, is_current=False)) is None
    assert store.current_versions() == [2]
    assert store.versions() == [1, 2]


def test_other_canonical_bytes_for_a_stored_version_are_a_conflict(setup):
    engine, store = setup
    put(engine, bundle(engine, 1))
    put(engine, bundle(engine, 2, is_current=False))
    stored = engine.get_calibration_bundle_by_version(2)
    with pytest.raises(ValueError) as info:
        put(engine, bundle(engine, 2, canonical=b"another calibration run"))
    assert info.value.args == ("derived_conflict: conflicts with existing row: orvel_calibration_version 2 already "
                               "exists with different canonical_bytes",)
    assert store.current_versions() == [1]
    assert engine.get_calibration_bundle_by_version(2) == stored


def tampered(engine):
    b = bundle(engine, 7)
    b["canonical_bytes"] = list(b"orvel calibration 8")
    return b


def short_ed25519(engine):
    b = bundle(engine, 7)
    b["ed25519_sig"] = b["ed25519_sig"][:63]
    return b


def short_ml_dsa(engine):
    b = bundle(engine, 7)
    b["ml_dsa_65_sig"] = b["ml_dsa_65_sig"][:3308]
    return b


def without_ml_dsa(engine):
    b = bundle(engine, 7)
    b["ml_dsa_65_sig"] = []
    return b


def missing(name):
    def make(engine):
        b = bundle(engine, 7)
        del b[name]
        return b
    return make


# (name, bundle maker or raw text, exception class, message; one ending in a blank is the message's start)
REFUSALS = [
    ("not JSON", lambda e: "{", ValueError, "CalibrationBundle JSON decode: "),
    ("missing inserted_at", missing("inserted_at"), ValueError,
     "CalibrationBundle JSON decode: missing field `inserted_at` at line 1 column "),
    ("bytes as base64", lambda e: bundle(e, 7, canonical_bytes="AAEC"), ValueError, "CalibrationBundle JSON decode: "),
    ("version beyond 32 bits", lambda e: bundle(e, 2 ** 31), ValueError, "CalibrationBundle JSON decode: "),
    ("unknown signing key", lambda e: bundle(e, 7, key_id="stranger"), ValueError, "verify_unknown_key"),
    ("bytes not signed", tampered, ValueError, "verify_hybrid_crypto"),
    ("63-byte ed25519_sig", short_ed25519, ValueError, "verify_hybrid_invalid_length"),
    ("3308-byte ml_dsa_65_sig", short_ml_dsa, ValueError, "verify_hybrid_invalid_length"),
    ("empty ml_dsa_65_sig", without_ml_dsa, ValueError, "verify_hybrid_invalid_length"),
    ("corpus size 0", lambda e: bundle(e, 7, calibration_corpus_n=0), RuntimeError, "derived_backend"),
    ("sample-size gate 0", lambda e: bundle(e, 7, sample_size_gate=0), RuntimeError, "derived_backend"),
    ("threshold 0", lambda e: bundle(e, 7, manifold_threshold_global=0.0), RuntimeError, "derived_backend"),
]


@pytest.mark.parametrize("name,make,cls,message", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_refusals_raise_their_texts_and_store_nothing(setup, name, make, cls, message):
    engine, store = setup
    put(engine, bundle(engine, 1))
    made = make(engine)
    with pytest.raises(cls) as info:
        engine.put_calibration_bundle(made if isinstance(made, str) else json.dumps(made))
    assert type(info.value) is cls
    text = info.value.args[0]
    if re.fullmatch(r"[a-z0-9]+(_[a-z0-9]+)+", message):
        assert engine_support.code_of(info.value) == message, text
    elif message.endswith(" "):
        assert text.startswith(message) and len(text) > len(message), text
    else:
        assert text == message
    assert store.versions() == [1] and store.current_versions() == [1]


def test_a_key_without_its_post_quantum_half_is_refused(setup):
    engine, store = setup
    store.add_key("classical-only", engine.local_public_key_b64(), None)
    with pytest.raises(ValueError) as info:
        put(engine, bundle(engine, 7, key_id="classical-only"))
    # Its half, which its row holds no key to check, leaves it a pending
    # row's bundle, which the strict check refuses.
    assert info.value.args == ("verify_hybrid_pending_rejected: hybrid-pending row rejected by Strict policy",)
    assert store.versions() == []


@pytest.mark.parametrize("window", ["valid_until = '2025-02-01T00:00:00Z'", "valid_from = '2999-01-01T00:00:00Z'"])
def test_a_key_out_of_its_window_signs_no_bundle(setup, window):
    engine, store = setup
    store.run(f"UPDATE {{s}}federation_keys SET {window} WHERE key_id = '{KEY_ID}'")
    with pytest.raises(ValueError) as info:
        put(engine, bundle(engine, 7))
    assert engine_support.code_of(info.value) == "verify_hybrid_crypto"
    assert store.versions() == []


def test_arguments_and_versions_are_checked(setup):
    engine, _ = setup
    with pytest.raises(TypeError):
        engine.put_calibration_bundle(b"{}")
    with pytest.raises(TypeError):
        engine.put_calibration_bundle()
    for version in (2 ** 31, -2 ** 31 - 1):
        with pytest.raises(OverflowError):
            engine.get_calibration_bundle_by_version(version)
    for version in (0, -1, 2 ** 31 - 1, -2 ** 31):
        assert engine.get_calibration_bundle_by_version(version) is None
    with pytest.raises(TypeError):
        engine.get_calibration_bundle_by_version("1")


def test_a_closed_engine_refuses_before_decoding(setup):
    engine, _ = setup
    handle = engine.engine_handle()
    engine.close()
    for call in (lambda: handle.put_calibration_bundle("{"), handle.get_current_calibration_bundle,
                 lambda: handle.get_calibration_bundle_by_version(1)):
        with pytest.raises(daskor.EngineClosed):
            call()
    # Out of range is refused before the engine is looked at.
    with pytest.raises(OverflowError):
        handle.get_calibration_bundle_by_version(2 ** 31)


def test_the_methods_document_themselves():
    assert daskor.Engine.get_current_calibration_bundle.__doc__.endswith(
        "Vistrel-derived: get the bundle with `is_current = TRUE`.\n"
        "Returns JSON-encoded `CalibrationBundle` or `None`.")
    assert daskor.Engine.get_calibration_bundle_by_version.__doc__.endswith(
        "Vistrel-derived: get the bundle for a specific\n`orvel_calibration_version`.")


def test_refusals_log_the_verification_text_and_kind(tmp_path):
    child = engine_support.run_python(f"""
        import json
        import daskor
        open({str(tmp_path / "ed")!r}, "wb").write(bytes(range(32)))
        engine = daskor.Engine("sqlite::memory:", "k", local_key_id="k1", local_key_path={str(tmp_path / "ed")!r})
        sig = list(engine.local_sign(b"x"))
        bundle = {{"orvel_calibration_version": 1, "projection_version": "p", "calibrated_at": "2025-01-01T00:00:00Z",
                  "calibration_corpus_sha256": "", "calibration_corpus_n": 1, "sample_size_gate": 1,
                  "manifold_threshold_global": 1.0, "projection_metadata": {{}}, "cohort_centroids": [],
                  "is_current": True, "canonical_bytes": [120], "ed25519_sig": sig, "ml_dsa_65_sig": [0] * 3309,
                  "signing_key_id": "nobody", "inserted_at": "2025-01-01T00:00:00Z"}}
        try:
            engine.put_calibration_bundle(json.dumps(bundle))
        except ValueError as e:
            print(e.args[0])
    """, env={"VISTREL_LOG": "daskor=warn"})
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "verify_unknown_key: crypto: verify_unknown_key"
    line = next(l for l in child.stderr.splitlines() if "hybrid verify rejected" in l)
    assert 'WARN daskor::ffi::python: put_calibration_bundle: hybrid verify rejected ' \
           'error="crypto: verify_unknown_key" kind=verify_hybrid_crypto' in line

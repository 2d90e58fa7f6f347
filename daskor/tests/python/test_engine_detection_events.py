"""The Engine's detection-event methods on both backends.

Science-layer events are signed here the way the science layer signs them:
the engine's own local keys over the canonical signing envelope, the key
registered in the directory with both public keys. Transport events are
stored as given.
"""

import json
import sqlite3
import uuid

import pytest

import daskor
import engine_support

KEY_COLUMNS = ("key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
               "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
               "scrub_timestamp, daskor_row_hash, roles")
SQLITE_NO_ROLES = "'[]'"
PG_NO_ROLES = "'{}'"
PG_ZERO_HASH = "decode(repeat('00', 32), 'hex')"
LIMIT_RANGE = "expected a limit from 0 to 9223372036854775807"


def key_values(key_id, ed_pub, pq_pub, hash_bytes, no_roles):
    pq = "NULL" if pq_pub is None else f"'{pq_pub}'"
    return (f"('{key_id}', '{ed_pub}', {pq}, 'hybrid', 'agent', 'ref-{key_id}', '2024-01-01T00:00:00.000Z', '{{}}', "
            f"{hash_bytes}, 'sig', '{key_id}', '2024-01-01T00:00:00.000Z', 'h', {no_roles})")


class SqliteKeys:
    def __init__(self, path):
        self.path = path

    def register(self, key_id, ed_pub, pq_pub):
        with sqlite3.connect(self.path) as conn:
            conn.execute(f"INSERT INTO federation_keys ({KEY_COLUMNS}) VALUES "
                         f"{key_values(key_id, ed_pub, pq_pub, 'zeroblob(32)', SQLITE_NO_ROLES)}")


class PostgresKeys:
    def __init__(self, dsn):
        self.dsn = dsn

    def register(self, key_id, ed_pub, pq_pub):
        engine_support.psql(self.dsn, f"INSERT INTO vistrel.federation_keys ({KEY_COLUMNS}) VALUES "
                                      f"{key_values(key_id, ed_pub, pq_pub, PG_ZERO_HASH, PG_NO_ROLES)};")


def open_engine(dsn, tmp_path):
    (tmp_path / "ed").write_bytes(bytes(range(32)))
    (tmp_path / "pq").write_bytes(bytes(range(100, 132)))
    return daskor.Engine(dsn, "k", local_key_id="det-signer", local_key_path=str(tmp_path / "ed"),
                         local_pqc_key_id="det-signer-pq", local_pqc_key_path=str(tmp_path / "pq"))


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request, tmp_path):
    if request.param == "sqlite":
        path = tmp_path / "engine.db"
        engine = open_engine(engine_support.sqlite_migrated(path), tmp_path)
        keys = SqliteKeys(path)
        yield request.param, engine, keys
        engine.close()
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        with engine_support.pg_clone() as dsn:
            engine = open_engine(dsn, tmp_path)
            yield request.param, engine, PostgresKeys(dsn)
            engine.close()


@pytest.fixture
def engine(backend):
    _, engine, keys = backend
    keys.register(engine.local_key_id(), engine.local_public_key_b64(), engine.local_pqc_public_key_b64())
    keys.register("peer", engine.local_public_key_b64(), engine.local_pqc_public_key_b64())
    return engine


def event_id(n):
    return str(uuid.UUID(int=n))


def signed_event(engine, n, ts="2026-05-01T10:00:00+00:00", trace_id="t1", detector="manifold_conformity",
                 signing_key_id=None, **after_signing):
    """The JSON object of one signed event; `after_signing` changes members once the bytes are signed."""
    key_id = signing_key_id or engine.local_key_id()
    body = bytes([n % 256]) * 32
    envelope = {
        "detection_id": event_id(n), "trace_id": trace_id, "body_sha256_hex": body.hex(), "detector": detector,
        "severity": "info", "cohort_cell": {"z": 1, "a": [1, 2]}, "conformity_variant": "indeterminate",
        "conformity_payload": {"reason": "cohort_cold_start"}, "vistrel_core_version": "0.9.0",
        "orvel_calibration_version": 3, "evidence_refs": [], "signing_key_id": key_id, "ts": ts,
    }
    canonical = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    ed = engine.local_sign(canonical)
    pq = engine.local_pqc_sign(canonical + ed)
    event = {
        "detection_id": envelope["detection_id"], "trace_id": trace_id, "body_sha256": list(body),
        "detector": detector, "severity": "info", "cohort_cell": envelope["cohort_cell"],
        "conformity_variant": "indeterminate", "conformity_payload": envelope["conformity_payload"],
        "vistrel_core_version": "0.9.0", "orvel_calibration_version": 3, "canonical_bytes": list(canonical),
        "ed25519_sig": list(ed), "ml_dsa_65_sig": list(pq), "signing_key_id": key_id,
        "ts": ts.replace("+00:00", "Z"),
    }
    event.update(after_signing)
    return event


def test_signed_event_is_stored_once_and_read_back(engine):
    event = signed_event(engine, 1, ts="2026-05-01T10:00:00.250+00:00")
    assert engine.put_detection_event(json.dumps(event)) is None
    assert engine.put_detection_event(json.dumps(event)) is None
    text = engine.get_detection_events(None)
    assert text == engine.get_detection_events("{}") == engine.get_detection_events("[null, null, null]")
    [stored] = json.loads(text)
    assert list(stored) == list(event)
    assert stored == dict(event, cohort_cell={"a": [1, 2], "z": 1})
    assert stored["ts"] == "2026-05-01T10:00:00.250Z"
    assert '"cohort_cell":{"a":[1,2],"z":1}' in text and " " not in text


def test_filters_select_newest_first(engine):
    for n, (trace, detector, ts) in enumerate([("t1", "d1", "2026-05-01T00:00:00+00:00"),
                                               ("t1", "d2", "2026-05-02T00:00:00+00:00"),
                                               ("t2", "d1", "2026-05-03T00:00:00+00:00")], start=1):
        engine.put_detection_event(json.dumps(signed_event(engine, n, ts, trace, detector)))

    def read(filter_json):
        return [(e["trace_id"], e["detector"]) for e in json.loads(engine.get_detection_events(filter_json))]

    assert read(None) == [("t2", "d1"), ("t1", "d2"), ("t1", "d1")]
    assert read('{"trace_id": "t1"}') == [("t1", "d2"), ("t1", "d1")]
    assert read('{"detector": "d1", "until": "2000-01-01T00:00:00Z"}') == [("t2", "d1"), ("t1", "d1")]
    assert read('{"since": "2026-05-02T02:00:00+02:00"}') == [("t2", "d1"), ("t1", "d2")]
    assert read('{"since": "2026-06-01T00:00:00Z"}') == []
    assert read('{"trace_id": ""}') == []


@pytest.mark.parametrize("filter_json,message", [
    ("null", "EventFilter JSON decode: "),
    ('{"detector": "a", "detector": "b"}', "EventFilter JSON decode: duplicate field `detector`"),
    ('"t1"', "EventFilter JSON decode: "),
    ('{"since": "yesterday"}', "EventFilter JSON decode: "),
])
def test_filter_decode_failures(engine, filter_json, message):
    with pytest.raises(ValueError) as raised:
        engine.get_detection_events(filter_json)
    assert str(raised.value).startswith(message)


def test_filter_must_be_text_or_none(engine):
    with pytest.raises(TypeError, match="filter_json"):
        engine.get_detection_events(5)
    with pytest.raises(TypeError):
        engine.get_detection_events()
    with pytest.raises(TypeError, match="event_json"):
        engine.put_detection_event(None)


def refusals(engine):
    good = signed_event(engine, 7)
    short_pq = signed_event(engine, 8)
    short_pq["ml_dsa_65_sig"] = short_pq["ml_dsa_65_sig"][:3308]
    return [
        ("unknown key", signed_event(engine, 9, signing_key_id="nobody"), ValueError, "verify_unknown_key"),
        ("3308-byte signature", short_pq, ValueError, "verify_hybrid_invalid_length"),
        ("flipped bit", dict(good, canonical_bytes=[good["canonical_bytes"][0] ^ 1] + good["canonical_bytes"][1:]),
         ValueError, "verify_hybrid_crypto"),
        ("severity not signed", dict(good, severity="critical"), ValueError, "derived_invalid_argument"),
        ("trace not signed", dict(good, trace_id="other"), ValueError, "derived_invalid_argument"),
        ("time not signed", dict(good, ts="2026-05-01T10:00:01Z"), ValueError, "derived_invalid_argument"),
    ]


def test_refusals_raise_their_codes_and_store_nothing(engine):
    for name, event, error, code in refusals(engine):
        with pytest.raises(error) as raised:
            engine.put_detection_event(json.dumps(event))
        assert engine_support.code_of(raised.value) == code, name
    assert engine.get_detection_events(None) == "[]"


def test_digest_of_the_wrong_length_is_an_invalid_argument(engine):
    # Signed as it is: the envelope carries the 31-byte digest too.
    event = signed_event(engine, 11)
    canonical = json.loads(bytes(event["canonical_bytes"]))
    canonical["body_sha256_hex"] = "01" * 31
    cb = json.dumps(canonical, sort_keys=True, separators=(",", ":")).encode()
    ed = engine.local_sign(cb)
    event.update(body_sha256=[1] * 31, canonical_bytes=list(cb), ed25519_sig=list(ed),
                 ml_dsa_65_sig=list(engine.local_pqc_sign(cb + ed)))
    with pytest.raises(ValueError, match="^derived_invalid_argument: "):
        engine.put_detection_event(json.dumps(event))


def test_same_id_with_other_bytes_is_a_conflict(engine):
    first = signed_event(engine, 12)
    engine.put_detection_event(json.dumps(first))
    with pytest.raises(ValueError, match="^derived_conflict: "):
        engine.put_detection_event(json.dumps(signed_event(engine, 12, ts="2026-05-02T00:00:00+00:00")))
    assert json.loads(engine.get_detection_events(None)) == [dict(first, cohort_cell={"a": [1, 2], "z": 1})]


def test_event_decode_failure(engine):
    with pytest.raises(ValueError) as raised:
        engine.put_detection_event('{"detection_id": "x"}')
    assert str(raised.value).startswith("DetectionEvent JSON decode: ")


def test_refused_verification_is_logged():
    child = engine_support.run_python("""
        import daskor, json
        e = daskor.Engine("sqlite::memory:", "k")
        event = {"detection_id": "00000000-0000-0000-0000-000000000001", "trace_id": "t", "body_sha256": [0] * 32,
                 "detector": "d", "severity": "info", "cohort_cell": None, "conformity_variant": "numeric",
                 "conformity_payload": None, "vistrel_core_version": "v", "orvel_calibration_version": 1,
                 "canonical_bytes": [123, 125], "ed25519_sig": [0] * 64, "ml_dsa_65_sig": [0] * 3309,
                 "signing_key_id": "nobody", "ts": "2026-05-01T00:00:00Z"}
        try:
            e.put_detection_event(json.dumps(event))
        except ValueError as error:
            print(error)
    """, env={"VISTREL_LOG": "daskor::ffi::python=warn"})
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == "verify_unknown_key: crypto: verify_unknown_key"
    [line] = [l for l in child.stderr.splitlines() if "hybrid verify rejected" in l]
    assert "WARN daskor::ffi::python: put_detection_event: hybrid verify rejected" in line
    assert 'error="crypto: verify_unknown_key"' in line and "kind=verify_hybrid_crypto" in line


# --- Transport events -----------------------------------------------------------


def transport_event(n, tenant="t", observed_at="2026-05-01T00:00:00Z", row_hash="h", **changes):
    event = {"detection_id": event_id(n), "tenant_id": tenant, "detector_kind": "unconsented_external_probe",
             "subject_key_id": "peer", "observed_at": observed_at, "evidence": {"z": 1, "a": 2}, "severity": "warn",
             "signature": "", "signing_key_id": "observer", "signature_verified": False, "daskor_row_hash": row_hash}
    event.update(changes)
    return event


def test_transport_events_round_trip_and_conflict(engine):
    event = transport_event(1, observed_at="2026-05-01T02:00:00+02:00")
    assert engine.put_wendril_detection_event(json.dumps(event)) is None
    assert engine.put_wendril_detection_event(json.dumps(dict(event, severity="block"))) is None
    with pytest.raises(ValueError, match="^derived_conflict: "):
        engine.put_wendril_detection_event(json.dumps(dict(event, daskor_row_hash="other")))
    text = engine.get_wendril_detection_events(None)
    assert json.loads(text) == [dict(event, observed_at="2026-05-01T00:00:00Z", evidence={"a": 2, "z": 1})]
    assert '"evidence":{"a":2,"z":1}' in text


def test_transport_filters_and_limits(engine):
    for n in range(1, 8):
        engine.put_wendril_detection_event(json.dumps(transport_event(n, observed_at="2026-05-01T00:00:00Z")))
    engine.put_wendril_detection_event(json.dumps(transport_event(20, tenant="a", observed_at="2026-05-02T00:00:00Z")))

    def read(filter_json):
        return [e["detection_id"] for e in json.loads(engine.get_wendril_detection_events(filter_json))]

    every = [event_id(20)] + [event_id(n) for n in range(1, 8)]
    assert read(None) == read("{}") == every
    assert read('{"limit": 5}') == every[:5]
    assert read('{"limit": 0}') == []
    assert read('{"tenant_id": "t", "limit": 2}') == [event_id(1), event_id(2)]
    assert read('{"recorded_after": "2026-05-01T00:00:00Z"}') == [event_id(20)]


@pytest.mark.parametrize("filter_json,message", [
    ('{"limit": -1}', f"invalid value: integer `-1`, {LIMIT_RANGE}"),
    ('{"limit": 1.5}', f"invalid type: floating point `1.5`, {LIMIT_RANGE}"),
    ('{"limit": 9223372036854775808}', f"invalid value: integer `9223372036854775808`, {LIMIT_RANGE}"),
    ('{"limit": 5, "limit": 6}', "duplicate field `limit`"),
])
def test_transport_limits_out_of_range_are_refused(engine, filter_json, message):
    with pytest.raises(ValueError) as raised:
        engine.get_wendril_detection_events(filter_json)
    assert str(raised.value).startswith("WendrilEventFilter JSON decode: " + message)


def test_transport_refusals_by_backend(backend, engine):
    name, _, _ = backend
    with pytest.raises(ValueError) as raised:
        engine.put_wendril_detection_event(json.dumps({k: v for k, v in transport_event(1).items()
                                                       if k != "daskor_row_hash"}))
    assert str(raised.value).startswith("WendrilDetectionEvent JSON decode: missing field `daskor_row_hash`")
    # A subject no directory row names is stored: it is what the probe observer reports.
    engine.put_wendril_detection_event(json.dumps(transport_event(2, subject_key_id="stranger")))
    if name == "postgres":
        with pytest.raises(ValueError, match="^derived_invalid_argument: "):
            engine.put_wendril_detection_event(json.dumps(transport_event(3, detection_id="evt-1")))
        with pytest.raises(RuntimeError, match="^derived_backend: "):
            engine.put_wendril_detection_event(json.dumps(transport_event(4, detector_kind="made_up")))
    else:
        engine.put_wendril_detection_event(json.dumps(transport_event(3, detection_id="evt-1")))
        engine.put_wendril_detection_event(json.dumps(transport_event(4, detector_kind="made_up")))
    assert len(json.loads(engine.get_wendril_detection_events(None))) == (1 if name == "postgres" else 3)


def test_methods_refuse_a_closed_engine(tmp_path):
    engine = open_engine("sqlite::memory:", tmp_path)
    engine.close()
    for call in (lambda: engine.get_detection_events(None), lambda: engine.put_detection_event("{}"),
                 lambda: engine.get_wendril_detection_events(None), lambda: engine.put_wendril_detection_event("{}")):
        with pytest.raises(daskor.EngineClosed):
            call()

"""The Engine's checks of signed material that store nothing: hybrid signatures (given keys and through the key
directory), signed directory records, and the canonical forms of traces and envelopes.

The engine's local key stands in for a signer; its records have no post-quantum half, so the policies decide.
"""

import base64
import hashlib
import json

import pytest

import engine_support
from test_engine_ingest import AGENT_KEY_ID, batch, setup, sign, trace  # noqa: F401  (setup is a fixture)

MESSAGE = b"canonical bytes"


def b64(data):
    return base64.b64encode(data).decode()


def directory_ready(store):
    """The ingest tests' key row as the directory reads it: with its (empty) role list."""
    store.run("UPDATE {s}federation_keys SET roles = " + ("'{}'" if store.postgres else "'[]'"))


def signed(engine, message=MESSAGE):
    return b64(engine.local_sign(message)), engine.local_public_key_b64()


@pytest.mark.parametrize("policy, window, row_age, expected", [
    ("soft_freshness", 60, 30, ("ed25519_hybrid_pending", 30.0)),
    ("soft_freshness", 60.0, 0.25, ("ed25519_hybrid_pending", 0.25)),
    ("soft_freshness", 60, 60, "verify_hybrid_soft_freshness_expired"),
    ("soft_freshness", 60, None, "verify_hybrid_soft_freshness_expired"),
    ("soft_freshness", 60, -1, "verify_hybrid_soft_freshness_expired"),
    ("soft_freshness", 60, float("inf"), "verify_hybrid_soft_freshness_expired"),
    ("soft_freshness", 0, 0, "verify_hybrid_soft_freshness_expired"),
    ("soft_freshness", -0.0, 0, "verify_hybrid_soft_freshness_expired"),
    ("strict", None, 30, "verify_hybrid_pending_rejected"),
    ("ed25519_fallback", -1, None, ("ed25519_fallback", None)),
])
def test_a_missing_post_quantum_half_is_judged_by_the_policy(setup, policy, window, row_age, expected):
    engine, _ = setup
    sig, pub = signed(engine)
    if isinstance(expected, tuple):
        result = engine.verify_hybrid(MESSAGE, sig, None, pub, None, policy, window, row_age)
        assert list(result.items()) == [("outcome", expected[0]), ("row_age_seconds", expected[1])]
    else:
        with pytest.raises(ValueError) as raised:
            engine.verify_hybrid(MESSAGE, sig, None, pub, None, policy, window, row_age)
        assert engine_support.code_of(raised.value) == expected


@pytest.mark.parametrize("policy, window, message", [
    ("Strict", None, 'unknown policy "Strict" (expected strict / ed25519_fallback / soft_freshness)'),
    ("soft_freshness ", 60, 'unknown policy "soft_freshness " (expected strict / ed25519_fallback / soft_freshness)'),
    pytest.param("s" * 10_000_000, None, 'unknown policy "' + "s" * 256 + '"… (10000000 bytes) (expected strict / '
                 'ed25519_fallback / soft_freshness)', id="a 10 MB policy is echoed cut"),
    ("soft_freshness", None, "soft_freshness policy requires soft_freshness_window_seconds"),
    ("soft_freshness", -1, "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", float("inf"), "soft_freshness_window_seconds must be a non-negative finite float"),
    ("soft_freshness", float("nan"), "soft_freshness_window_seconds must be a non-negative finite float"),
])
def test_policy_arguments_are_refused_before_any_signature_is_read(setup, policy, window, message):
    engine, _ = setup
    with pytest.raises(ValueError) as raised:
        engine.verify_hybrid(MESSAGE, "not base64", None, "not base64", None, policy, window)
    assert raised.value.args == (message,)


def test_signature_inputs_fail_with_their_tokens(setup):
    engine, _ = setup
    sig, pub = signed(engine)
    short = b64(base64.b64decode(sig)[:63])
    cases = [  # (ed25519 sig, ML-DSA sig, ed25519 key, ML-DSA key), token
        (("!!", "x", "!!", None), "verify_hybrid_pqc_fields_mismatch"),  # pairing checked before decoding
        (("!!", None, pub, None), "verify_hybrid_base64"),
        ((short, None, pub, None), "verify_hybrid_invalid_length"),
        ((sig, None, b64(b"\x01" * 31), None), "verify_hybrid_invalid_length"),
    ]
    for arguments, token in cases:
        with pytest.raises(ValueError) as raised:
            engine.verify_hybrid(MESSAGE, *arguments, "ed25519_fallback")
        assert engine_support.code_of(raised.value) == token, arguments
    with pytest.raises(ValueError) as raised:
        engine.verify_hybrid(b"other bytes", sig, None, pub, None, "ed25519_fallback")
    assert raised.value.args == ("verify_hybrid_crypto: crypto: ed25519 signature mismatch",)


def test_required_arguments_may_be_none_but_not_left_out(setup):
    engine, _ = setup
    sig, pub = signed(engine)
    with pytest.raises(TypeError, match="ml_dsa_65_pubkey_b64"):
        engine.verify_hybrid(MESSAGE, sig, None, pub)
    with pytest.raises(TypeError, match="canonical_bytes"):
        engine.verify_hybrid("text", sig, None, pub, None, "strict")
    result = engine.verify_hybrid(canonical_bytes=MESSAGE, ed25519_sig_b64=sig, ml_dsa_65_sig_b64=None,
                                  ed25519_pubkey_b64=pub, ml_dsa_65_pubkey_b64=None, policy="ed25519_fallback")
    assert result["outcome"] == "ed25519_fallback"


def test_the_directory_supplies_the_keys(setup):
    engine, store = setup
    directory_ready(store)
    sig, _ = signed(engine)
    result = engine.verify_hybrid_via_directory(MESSAGE, AGENT_KEY_ID, sig, None, "soft_freshness", 10, 2.5)
    assert list(result.items()) == [("outcome", "ed25519_hybrid_pending"), ("row_age_seconds", 2.5)]
    with pytest.raises(ValueError) as raised:
        engine.verify_hybrid_via_directory(MESSAGE, "unknown-key", sig, None, "ed25519_fallback")
    assert raised.value.args == ("verify_unknown_key: crypto: verify_unknown_key",)
    with pytest.raises(ValueError) as raised:
        engine.verify_hybrid_via_directory(b"tampered", AGENT_KEY_ID, sig, None, "ed25519_fallback")
    assert raised.value.args == ("verify_hybrid_crypto: crypto: ed25519 signature mismatch",)


def key_record(engine, envelope, signed_bytes):
    return {"record": {
        "key_id": "k-new", "pubkey_ed25519_base64": engine.local_public_key_b64(), "pubkey_ml_dsa_65_base64": None,
        "algorithm": "hybrid", "identity_type": "agent", "identity_ref": "agent-hash",
        "valid_from": "2025-01-01T00:00:00Z", "valid_until": None, "registration_envelope": envelope,
        "original_content_hash": "00", "scrub_signature_classical": b64(engine.local_sign(signed_bytes)),
        "scrub_signature_pqc": None, "scrub_key_id": AGENT_KEY_ID, "scrub_timestamp": "2025-01-01T00:00:00Z",
        "pqc_completed_at": None, "daskor_row_hash": "h", "roles": []}}


def test_a_signed_key_record_is_checked_over_its_escaped_envelope(setup):
    engine, store = setup
    directory_ready(store)
    envelope = {"name": "Zoë", "b": 1, "a": [True, None]}
    escaped = json.dumps(envelope, sort_keys=True, separators=(",", ":")).encode()
    raw = json.dumps(envelope, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    assert escaped != raw
    good = json.dumps(key_record(engine, envelope, escaped))
    assert engine.verify_signed_key_record(good, "ed25519_fallback")["outcome"] == "ed25519_fallback"
    with pytest.raises(ValueError) as raised:
        engine.verify_signed_key_record(json.dumps(key_record(engine, envelope, raw)), "ed25519_fallback")
    assert raised.value.args == ("verify_hybrid_crypto: crypto: ed25519 signature mismatch",)
    with pytest.raises(ValueError) as raised:
        engine.verify_signed_key_record(good, "strict")
    assert raised.value.args == ("verify_hybrid_pending_rejected: hybrid-pending row rejected by Strict policy",)


@pytest.mark.parametrize("method, name", [
    ("verify_signed_key_record", "SignedKeyRecord"),
    ("verify_signed_revocation", "SignedRevocation"),
    ("verify_signed_attestation", "SignedAttestation"),
])
def test_signed_records_that_do_not_decode_name_their_record(setup, method, name):
    engine, _ = setup
    with pytest.raises(ValueError, match=f"^{name} JSON decode: "):
        getattr(engine, method)("{}", "strict")
    # A name repeated anywhere inside, the signed envelope included, is refused.
    member = name.removeprefix("Signed").lower()
    member = "record" if member == "keyrecord" else member
    envelope = "registration_envelope" if member == "record" else f"{member}_envelope"
    repeated = '{"%s": {"%s": {"note": "evil", "note": "good"}}}' % (member, envelope)
    with pytest.raises(ValueError, match=f"^{name} JSON decode: duplicate field `note`"):
        getattr(engine, method)(repeated, "strict")


def test_debug_canonicalize_shows_both_forms_of_every_trace(setup):
    engine, store = setup
    body = batch(engine, trace("t-1"), trace("t-2"))
    entries = engine.debug_canonicalize(body)
    assert [e["trace_id"] for e in entries] == ["t-1", "t-2"]
    first = entries[0]
    assert list(first) == ["trace_id", "signature_key_id", "signature", "canonical_9field_sha256",
                           "canonical_9field_b64", "canonical_9field_bytes_len", "canonical_2field_sha256",
                           "canonical_2field_b64", "canonical_2field_bytes_len"]
    wire = json.loads(body)["events"][0]["trace"]
    assert (first["signature_key_id"], first["signature"]) == (AGENT_KEY_ID, wire["signature"])
    for form in ("9field", "2field"):
        data = base64.b64decode(first[f"canonical_{form}_b64"], validate=True)
        assert first[f"canonical_{form}_bytes_len"] == len(data)
        assert first[f"canonical_{form}_sha256"] == hashlib.sha256(data).hexdigest()
    # A 2.7.0 trace is signed over its nine-field form.
    nine = base64.b64decode(first["canonical_9field_b64"])
    assert engine.verify_hybrid(nine, wire["signature"], None, engine.local_public_key_b64(), None,
                                "ed25519_fallback")["outcome"] == "ed25519_fallback"
    assert store.count("SELECT COUNT(*) FROM {s}trace_events") == 0


def test_debug_canonicalize_refuses_what_ingest_refuses(setup):
    engine, _ = setup
    empty = json.loads(batch(engine, trace("t-1")))
    empty["events"] = []
    repeated = batch(engine, trace("t-1")).replace(b'"trace_id": "t-1"', b'"trace_id": "t-0", "trace_id": "t-1"')
    for body in (b"{not json", json.dumps(empty).encode(), repeated):
        with pytest.raises(ValueError):
            engine.debug_canonicalize(body)


def test_the_two_envelope_forms_differ_only_in_escapes_and_signatures(setup):
    engine, _ = setup
    accented = json.dumps({"b": "é", "a": 1})
    assert engine.canonicalize_envelope(accented) == '{"a":1,"b":"é"}'.encode()
    assert engine.canonicalize_envelope_for_signing(accented) == b'{"a":1,"b":"\\u00e9"}'
    plain = '{ "z": "x", "a": [1, 2, {"k": "v"}] }'
    assert engine.canonicalize_envelope(plain) == engine.canonicalize_envelope_for_signing(plain) \
        == b'{"a":[1,2,{"k":"v"}],"z":"x"}'
    signed_envelope = json.dumps({"signature": "s", "signature_pqc": "p", "inner": {"signature": "kept"}, "n": 2})
    assert engine.canonicalize_envelope_for_signing(signed_envelope) == b'{"inner":{"signature":"kept"},"n":2}'
    assert engine.canonicalize_envelope_for_signing('[{"signature": 1}]') == b'[{"signature":1}]'


def test_envelopes_that_have_no_canonical_bytes(setup):
    engine, _ = setup
    for method in ("canonicalize_envelope", "canonicalize_envelope_for_signing", "validate_envelope_canonical_form"):
        with pytest.raises(ValueError, match="^envelope JSON decode: "):
            getattr(engine, method)("{")
        # Which of two values a repeated name has depends on the reader: no canonical bytes for it.
        for repeated in ('{"note": "evil", "note": "good"}', '{"a": [{"k": 1, "b": 0, "k": 2}]}'):
            with pytest.raises(ValueError, match="^envelope JSON decode: duplicate field `(note|k)`"):
                getattr(engine, method)(repeated)
    with pytest.raises(RuntimeError, match="^canonicalize: canonicalization byte-equivalence violated: jcs"):
        engine.canonicalize_envelope('{"x": 1e400}')


NOW = "2026-01-01T00:00:00.000Z"


@pytest.mark.parametrize("envelope, violation", [
    ({"created_at": "2025-06-01T12:00:00.123Z"}, None),
    ({"created_at": "2025-06-01T12:00:00.123+00:00"}, "canonicalization_timestamp"),
    ({"created_at": "2025-06-01T12:00:00Z"}, "canonicalization_timestamp"),
    ({"nested": [{"valid_to": "2025-06-01T12:00:00.123z"}]}, "canonicalization_timestamp"),
    ({"content_hash": "ABCD"}, "canonicalization_hex"),
    ({"content_hash": "abcd"}, None),
    ({"signature": "q0v/+w=="}, None),
    ({"signature": "ABCDEF"}, "canonicalization_hex"),
    ({"signed_at": "2026-01-01T00:05:00.000Z"}, None),
    ({"signed_at": "2026-01-01T00:05:01.000Z"}, "signed_at_in_future"),
])
def test_canonical_form_rules_by_member_name(setup, envelope, violation):
    engine, _ = setup
    if violation is None:
        assert engine.validate_envelope_canonical_form(json.dumps(envelope), NOW) is None
        return
    with pytest.raises(ValueError, match=f"^{violation}: KVX"):
        engine.validate_envelope_canonical_form(json.dumps(envelope), now_iso=NOW)


def test_the_reference_time_must_parse(setup):
    engine, _ = setup
    with pytest.raises(ValueError, match="^validate_envelope_canonical_form now_iso parse: "):
        engine.validate_envelope_canonical_form("{}", "yesterday")
    assert engine.validate_envelope_canonical_form("{}") is None

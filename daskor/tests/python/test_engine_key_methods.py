"""Key exchange, key grants, signing and the artefact checks of the Engine, with
their texts pinned: keys made on one side are opened by the other, bad inputs
raise the fixed messages, and the methods that read no engine state answer on
a closed engine too.
"""

import base64
import hashlib
import json

import pytest

import engine_support
import daskor

B64 = base64.b64encode


def b64(raw):
    return B64(raw).decode()


@pytest.fixture
def engine():
    return daskor.Engine("sqlite::memory:", "k")


@pytest.fixture
def closed_engine():
    e = daskor.Engine("sqlite::memory:", "k")
    e.close()
    return e


@pytest.fixture
def recipient():
    x_priv, x_pub, kem_priv, kem_pub = engine_support.recipient_keys_b64()
    return {"x_priv": x_priv, "x_pub": x_pub, "kem_priv": kem_priv, "kem_pub": kem_pub}


DEK = b64(bytes(range(32)))


# --- key exchange -------------------------------------------------------------------------------------

def test_classical_exchange_agrees_on_both_sides(closed_engine, recipient):
    sent = closed_engine.initiate_classical_kex_b64(recipient["x_pub"])
    message = json.loads(sent)
    assert list(message) == ["algorithm", "x25519_ephemeral_pub_b64", "session_key_b64"]
    assert message["algorithm"] == "classical-x25519-hkdf-sha256-v1"
    answer = closed_engine.respond_classical_kex_b64(recipient["x_priv"], sent)
    assert answer == json.dumps({"session_key_b64": message["session_key_b64"]}, separators=(",", ":"))


def test_hybrid_exchange_agrees_on_both_sides(closed_engine, recipient):
    sent = closed_engine.initiate_hybrid_kex_b64(recipient["x_pub"], recipient["kem_pub"])
    message = json.loads(sent)
    assert list(message) == ["algorithm", "x25519_ephemeral_pub_b64", "mlkem768_ciphertext_b64", "session_key_b64"]
    assert message["algorithm"] == "hybrid-x25519-mlkem768-hkdf-sha256-v1"
    answer = closed_engine.respond_hybrid_kex_b64(recipient["x_priv"], recipient["kem_priv"], recipient["kem_pub"],
                                                  sent)
    assert json.loads(answer) == {"session_key_b64": message["session_key_b64"]}


def test_classical_responder_refuses_a_hybrid_message_as_a_suite_mismatch(engine, recipient):
    sent = engine.initiate_hybrid_kex_b64(recipient["x_pub"], recipient["kem_pub"])
    with pytest.raises(RuntimeError) as info:
        engine.respond_classical_kex_b64(recipient["x_priv"], sent)
    assert info.value.args[0].startswith("classical_kex respond failed: ")


KEX_INPUT_ERRORS = [
    ("short public key", "initiate_classical_kex_b64", lambda r: [b64(bytes(31))],
     "recipient_x25519_pub_b64: X25519 key MUST be 32 bytes (got 31)"),
    ("undecodable public key", "initiate_classical_kex_b64", lambda r: ["*"],
     "recipient_x25519_pub_b64: base64 decode failed: "),
    ("undecodable ML-KEM key", "initiate_hybrid_kex_b64", lambda r: [r["x_pub"], "*"],
     "recipient_mlkem768_pub_b64: base64 decode failed: "),
    ("handshake not JSON", "respond_classical_kex_b64", lambda r: [r["x_priv"], "{"],
     "handshake_msg_json parse failed: "),
    ("handshake without its key", "respond_classical_kex_b64", lambda r: [r["x_priv"], '{"algorithm":"x"}'],
     "handshake_msg_json parse failed: "),
]


@pytest.mark.parametrize("name, method, args, message", KEX_INPUT_ERRORS, ids=[c[0] for c in KEX_INPUT_ERRORS])
def test_exchange_input_errors(engine, recipient, name, method, args, message):
    with pytest.raises(ValueError) as info:
        getattr(engine, method)(*args(recipient))
    assert info.value.args[0].startswith(message), info.value.args[0]


# --- key grants ----------------------------------------------------------------------------------------

def test_grant_is_opened_by_the_recipient_only(closed_engine, recipient):
    first = closed_engine.wrap_dek_for_recipient_b64(recipient["x_pub"], DEK)
    second = closed_engine.wrap_dek_for_recipient_b64(recipient["x_pub"], DEK)
    a, b = json.loads(first), json.loads(second)
    assert list(a) == ["algorithm", "ciphertext_b64", "ephemeral_public_key_b64", "nonce_b64"]
    assert a["algorithm"] == b["algorithm"] == "x25519-aes256-gcm-hkdf-sha256"
    assert all(a[m] != b[m] for m in ["ciphertext_b64", "ephemeral_public_key_b64", "nonce_b64"])
    assert " " not in first
    for wrap in (first, second):
        assert closed_engine.unwrap_dek_b64(recipient["x_priv"], wrap) == DEK

    other = engine_support.recipient_keys_b64()
    with pytest.raises(RuntimeError) as info:
        closed_engine.unwrap_dek_b64(other[0], first)
    assert info.value.args[0].startswith("key_grant unwrap: key_grant unwrap: AEAD tag mismatch")


def test_v2_grant_is_opened_by_the_recipient_only(closed_engine, recipient):
    wrap = closed_engine.wrap_dek_for_recipient_v2_b64(recipient["x_pub"], recipient["kem_pub"], DEK)
    envelope = json.loads(wrap)
    assert list(envelope) == ["algorithm", "ciphertext_b64", "ephemeral_x25519_public_key_b64",
                              "ml_kem_ciphertext_b64", "nonce_b64"]
    assert envelope["algorithm"] == "x25519-mlkem768-aes256-gcm-hkdf-sha256"
    assert closed_engine.unwrap_dek_v2_b64(recipient["x_priv"], recipient["kem_priv"], recipient["kem_pub"],
                                           wrap) == DEK
    other = engine_support.recipient_keys_b64()
    with pytest.raises(RuntimeError) as info:
        closed_engine.unwrap_dek_v2_b64(recipient["x_priv"], other[2], other[3], wrap)
    assert info.value.args[0].startswith("key_grant v2 unwrap: ")


def tampered(wrap, member, change):
    envelope = json.loads(wrap)
    change(envelope, member)
    return json.dumps(envelope)


def flip_first_byte(envelope, member):
    raw = bytearray(base64.b64decode(envelope[member]))
    raw[0] ^= 1
    envelope[member] = b64(bytes(raw))


UNWRAP_ERRORS = [
    ("dek of 16 bytes", lambda e, r, w: e.wrap_dek_for_recipient_b64(r["x_pub"], b64(bytes(16))), ValueError,
     "dek_b64 must be 32 bytes, got 16"),
    ("unpadded key", lambda e, r, w: e.wrap_dek_for_recipient_b64(r["x_pub"].rstrip("="), DEK), ValueError,
     "recipient_x25519_pub_b64 b64 decode: "),
    ("short key in the wrap methods", lambda e, r, w: e.wrap_dek_for_recipient_b64(b64(bytes(31)), DEK), ValueError,
     "recipient_x25519_pub_b64 must be 32 bytes, got 31"),
    ("wrap not JSON", lambda e, r, w: e.unwrap_dek_b64(r["x_priv"], "nope"), ValueError, "wrap_json decode: "),
    ("nonce missing before ciphertext",
     lambda e, r, w: e.unwrap_dek_b64(r["x_priv"], json.dumps({"ephemeral_public_key_b64": r["x_pub"]})),
     ValueError, "wrap_json: missing nonce_b64"),
    ("ephemeral key named first", lambda e, r, w: e.unwrap_dek_b64(r["x_priv"], "{}"), ValueError,
     "wrap_json: missing ephemeral_public_key_b64"),
    ("wrap that is an array", lambda e, r, w: e.unwrap_dek_b64(r["x_priv"], "[]"), ValueError,
     "wrap_json: missing ephemeral_public_key_b64"),
    ("nonce of 16 bytes",
     lambda e, r, w: e.unwrap_dek_b64(r["x_priv"], tampered(w, "nonce_b64",
                                                            lambda env, m: env.__setitem__(m, b64(bytes(16))))),
     ValueError, "nonce must be 12 bytes, got 16"),
    ("tampered ciphertext", lambda e, r, w: e.unwrap_dek_b64(r["x_priv"], tampered(w, "ciphertext_b64", flip_first_byte)),
     RuntimeError, "key_grant unwrap: key_grant unwrap: AEAD tag mismatch"),
    ("v1 envelope to v2",
     lambda e, r, w: e.unwrap_dek_v2_b64(r["x_priv"], r["kem_priv"], r["kem_pub"], w), ValueError,
     "wrap_json: missing ephemeral_x25519_public_key_b64"),
]


@pytest.mark.parametrize("name, call, error, message", UNWRAP_ERRORS, ids=[c[0] for c in UNWRAP_ERRORS])
def test_grant_errors(engine, recipient, name, call, error, message):
    wrap = engine.wrap_dek_for_recipient_b64(recipient["x_pub"], DEK)
    with pytest.raises(error) as info:
        call(engine, recipient, wrap)
    assert type(info.value) is error
    if message.endswith(": ") or error is RuntimeError:  # the decoder's or the service's text follows
        assert info.value.args[0].startswith(message), info.value.args[0]
    else:
        assert info.value.args == (message,)


@pytest.mark.parametrize("algorithm", [None, "anything"])
def test_unwrap_ignores_the_algorithm_member(engine, recipient, algorithm):
    envelope = json.loads(engine.wrap_dek_for_recipient_b64(recipient["x_pub"], DEK))
    if algorithm is None:
        del envelope["algorithm"]
    else:
        envelope["algorithm"] = algorithm
    assert engine.unwrap_dek_b64(recipient["x_priv"], json.dumps(envelope)) == DEK


def test_key_methods_take_text_only(engine):
    with pytest.raises(TypeError) as info:
        engine.wrap_dek_for_recipient_b64(b"x", DEK)
    assert info.value.args[0].startswith("argument 'recipient_x25519_pub_b64': ")


# --- locale Merkle proofs -------------------------------------------------------------------------------

def leaf(lang):
    return {"signer_identity": "steward", "target": "app", "lang_code": lang, "files_root": "ab" * 32,
            "build_id": "b1"}


def test_locale_roots_and_inclusion(closed_engine, engine):
    one = json.dumps(leaf("en"))
    leaf_hash = engine.locale_leaf_hash_hex(one)
    assert len(leaf_hash) == 64 and leaf_hash == leaf_hash.lower()
    assert engine.locale_merkle_root_hex(json.dumps([leaf("en")])) == leaf_hash

    other_hash = engine.locale_leaf_hash_hex(json.dumps(leaf("de")))
    root = engine.locale_merkle_root_hex(json.dumps([leaf("en"), leaf("de")]))
    proof = json.dumps({"leaf_hash": leaf_hash, "lang_code": "en", "sibling_hashes": [other_hash], "leaf_index": 0,
                        "tree_size": 2})
    expected = '{"lang_code":"en","target":"app","valid":true}'
    for root_text in (root, "sha256:" + root, root.upper()):
        assert engine.verify_locale_inclusion_json(one, proof, root_text) == expected

    with pytest.raises(ValueError) as info:
        engine.verify_locale_inclusion_json(one, proof, "sha256:")
    assert info.value.args == ("expected_root_hex must be 32 bytes (64 hex chars), got 0",)
    with pytest.raises(ValueError) as info:
        engine.verify_locale_inclusion_json(one, proof, "zz")
    assert info.value.args[0].startswith("expected_root_hex hex decode: ")

    odd = json.dumps({**json.loads(proof), "tree_size": 3})
    with pytest.raises(RuntimeError) as info:
        engine.verify_locale_inclusion_json(one, odd, root)
    assert info.value.args[0].startswith("locale_inclusion verify failed: ")

    with pytest.raises(daskor.EngineClosed):
        closed_engine.locale_leaf_hash_hex(one)


LOCALE_INPUT_ERRORS = [
    ("locale_merkle_root_hex", ["[]"], "leaves array must be non-empty (\u00a73.2.1.2 forbids empty trees)"),
    ("locale_merkle_root_hex", ["{}"], "leaves array decode: "),
    ("locale_leaf_hash_hex", ["{}"], "LocaleLeaf decode: "),
    ("verify_locale_inclusion_json", [json.dumps(leaf("en")), "{}", "00" * 32], "LocaleInclusionProof decode: "),
]


@pytest.mark.parametrize("method, args, message", LOCALE_INPUT_ERRORS)
def test_locale_input_errors(engine, method, args, message):
    with pytest.raises(ValueError) as info:
        getattr(engine, method)(*args)
    assert info.value.args[0].startswith(message), info.value.args[0]


# --- skill-import manifests -------------------------------------------------------------------------------

@pytest.fixture
def steward(tmp_path):
    (tmp_path / "ed").write_bytes(bytes(range(32)))
    (tmp_path / "pq").write_bytes(bytes(range(100, 132)))
    return daskor.Engine("sqlite::memory:", "k", local_key_id="steward", local_key_path=str(tmp_path / "ed"),
                         local_pqc_key_id="steward-pq", local_pqc_key_path=str(tmp_path / "pq"))


def skill_import_signed_text(manifest):
    """The text a steward signs, written here apart from the engine's own writer: a version line and six
    "name=value" lines, the capabilities sorted bytewise as compact JSON, no line feed after the last."""
    capabilities = sorted(manifest["capability_declaration"], key=lambda c: c.encode())
    lines = ["quelm.skill_import.v1"] + [f"{name}={manifest[name]}" for name in
                                         ("source", "skill_manifest_sha256", "signer_identity", "import_timestamp")]
    lines.append("capability_declaration=" + json.dumps(capabilities, separators=(",", ":"), ensure_ascii=False))
    lines.append("valid_until=" + (manifest.get("valid_until") or ""))
    return "\n".join(lines).encode()


def signed_manifest(steward, source):
    manifest = {"source": source, "skill_manifest_sha256": "ab" * 32, "signer_identity": "steward-1",
                "import_timestamp": "2026-01-02T03:04:05.678Z", "capability_declaration": ["b", "a"],
                "signature": {"classical": "", "classical_algorithm": "ed25519", "pqc": "",
                              "pqc_algorithm": "ml-dsa-65", "key_id": "steward"}}
    text = skill_import_signed_text(manifest)
    classical = steward.local_sign(text)
    manifest["signature"]["classical"] = b64(classical)
    manifest["signature"]["pqc"] = b64(steward.local_pqc_sign(text + classical))
    return b64(json.dumps(manifest).encode())


def test_skill_import_manifest_verifies_against_the_stewards_keys(steward):
    keys = (steward.local_public_key_b64(), steward.local_pqc_public_key_b64())
    result = steward.verify_skill_import_manifest_b64(signed_manifest(steward, "registry:skills/abc"), *keys)
    assert result == ('{"import_timestamp":"2026-01-02T03:04:05.678Z","signer_identity":"steward-1",'
                      '"skill_manifest_sha256":"' + "ab" * 32 + '","source":"Registry","valid":true}')
    for source, name in [("direct:x", "Direct"), ("local:y", "Local")]:
        assert json.loads(steward.verify_skill_import_manifest_b64(signed_manifest(steward, source), *keys))[
            "source"] == name

    tampered_keys = (b64(bytes(32)), keys[1])
    with pytest.raises(RuntimeError) as info:
        steward.verify_skill_import_manifest_b64(signed_manifest(steward, "registry:a"), *tampered_keys)
    assert info.value.args[0].startswith("skill_import verify failed: ")

    # An unknown source prefix is refused by the verification itself.
    with pytest.raises(RuntimeError) as info:
        steward.verify_skill_import_manifest_b64(signed_manifest(steward, "ftp:x"), *keys)
    assert info.value.args[0].startswith("skill_import verify failed: ")


SKILL_INPUT_ERRORS = [
    ("manifest not base64", ["*", b64(bytes(32)), b64(bytes(1952))], "manifest_bytes_b64 decode: "),
    ("short ed25519 key before the manifest is read", [b64(b"not json"), b64(bytes(31)), b64(bytes(1952))],
     "steward_ed25519_pub_b64 must be 32 bytes, got 31"),
    ("ed25519 key not base64", [b64(b"{}"), "*", b64(bytes(1952))], "steward_ed25519_pub_b64 decode: "),
    ("short ml-dsa key", [b64(b"{}"), b64(bytes(32)), b64(bytes(1951))],
     "steward_ml_dsa_65_pub_b64 must be 1952 bytes, got 1951"),
    ("ml-dsa key not base64", [b64(b"{}"), b64(bytes(32)), "A"], "steward_ml_dsa_65_pub_b64 decode: "),
]


@pytest.mark.parametrize("name, args, message", SKILL_INPUT_ERRORS, ids=[c[0] for c in SKILL_INPUT_ERRORS])
def test_skill_import_input_errors(engine, name, args, message):
    with pytest.raises(ValueError) as info:
        engine.verify_skill_import_manifest_b64(*args)
    assert info.value.args[0].startswith(message), info.value.args[0]


def test_skill_import_of_garbage_is_a_verification_failure(engine):
    with pytest.raises(RuntimeError) as info:
        engine.verify_skill_import_manifest_b64(b64(b"not json"), b64(bytes(32)), b64(bytes(1952)))
    assert info.value.args[0].startswith("skill_import verify failed: ")


# --- observed regions ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("region", ["us", "eu", "apac"])
def test_observed_region_admitted(region):
    assert daskor.Engine.verify_coord_check_observed_region(region) is None
    assert daskor.Engine.verify_coord_check_observed_region(observed_region=region) is None


@pytest.mark.parametrize("region", ["EU", "us-east", "", " us"])
def test_observed_region_refused(region):
    with pytest.raises(ValueError) as info:
        daskor.Engine.verify_coord_check_observed_region(region)
    assert info.value.args == ("federation_region_rejected: observed_region \"" + region + "\" is not in the closed "
                               "set {us, eu, apac}",)


# --- signing ---------------------------------------------------------------------------------------------------

NO_LOCAL = "no local signing key configured (pass local_key_id + local_key_path to the Engine constructor)"
NO_PQC = "no local PQC key configured (pass local_pqc_key_id + local_pqc_key_path to the Engine constructor)"
PQC_NOT_CONFIGURED = "PQC local not configured (set pqc_key_id + pqc_key_path)"


@pytest.fixture
def local_only(tmp_path):
    (tmp_path / "ed").write_bytes(bytes(range(32)))
    return daskor.Engine("sqlite::memory:", "k", local_key_id="lk", local_key_path=str(tmp_path / "ed"))


MISSING_KEY_CASES = [
    # (engine fixture, method, args, message)
    ("engine", "local_sign", [b""], NO_LOCAL),
    ("engine", "local_public_key_b64", [], NO_LOCAL),
    ("engine", "local_key_id", [], NO_LOCAL),
    ("engine", "local_pqc_sign", [b""], NO_PQC),
    ("engine", "local_pqc_public_key_b64", [], NO_PQC),
    ("engine", "local_pqc_key_id", [], NO_PQC),
    ("local_only", "local_pqc_key_id", [], NO_PQC),
    ("local_only", "local_pqc_public_key_b64", [], NO_PQC),
    ("local_only", "local_pqc_sign", [b"m"], PQC_NOT_CONFIGURED),
]


@pytest.mark.parametrize("fixture, method, args, message", MISSING_KEY_CASES)
def test_missing_local_keys(request, fixture, method, args, message):
    e = request.getfixturevalue(fixture)
    with pytest.raises(ValueError) as info:
        getattr(e, method)(*args)
    assert type(info.value) is ValueError
    assert info.value.args == (message,)


def test_signatures_and_public_keys(steward):
    assert len(steward.sign(b"")) == 64
    assert len(steward.local_sign(b"")) == 64
    assert steward.local_sign(b"m") == steward.local_sign(b"m")  # Ed25519 is deterministic
    assert steward.local_sign(b"m") != steward.local_sign(b"n")
    assert len(steward.local_pqc_sign(b"")) == 3309
    assert len(base64.b64decode(steward.local_public_key_b64())) == 32
    assert len(base64.b64decode(steward.local_pqc_public_key_b64())) == 1952
    assert len(base64.b64decode(steward.public_key_b64())) in (32, 65)  # Ed25519, or P-256 uncompressed
    assert steward.local_key_id() == "steward"
    assert steward.local_pqc_key_id() == "steward-pq"


def test_body_sha256_is_the_raw_digest(engine):
    assert engine.body_sha256(b"").hex() == "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
    assert engine.body_sha256(b"abc") == hashlib.sha256(b"abc").digest()


@pytest.mark.parametrize("value", [bytearray(b"m"), "m", memoryview(b"m")])
def test_signing_takes_bytes_only(engine, value):
    with pytest.raises(TypeError) as info:
        engine.local_sign(value)
    assert info.value.args[0].startswith("argument 'message': ")


def test_keyring_storage_answers_after_close(engine):
    kind = engine.keyring_storage_kind()
    path = engine.keyring_path()
    assert kind in {"hardware_hsm_only", "hardware_wrapped_blob", "software_file", "software_os_keyring_user",
                    "software_os_keyring_system", "software_os_keyring_unknown", "in_memory"}
    assert (path is None) == (kind not in {"hardware_wrapped_blob", "software_file"})
    engine.close()
    assert engine.keyring_storage_kind() == kind
    assert engine.keyring_path() == path
    with pytest.raises(daskor.EngineClosed):
        engine.sign(b"m")

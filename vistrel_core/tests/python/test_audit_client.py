"""VistrelAudit over a host engine object: what it hands the engine at each
step, the chain that engine builds from the entries, and the refusals."""

import base64
import hashlib
import json
import re

import pytest

import daskor
import vistrel_core

RFC3339_Z = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?Z$")


class ChainingEngine:
    """A host engine that chains what it records, as a storage engine's audit
    log does, and can verify the chain: its canonical forms are the sorted
    compact JSON without the fields still to be filled, its signature a
    64-byte SHA-512 stand-in."""

    def __init__(self, sign=None, key_id="agent-1"):
        self.calls = []
        self.log = []
        self.key_id = key_id
        self.sign = sign or (lambda data: hashlib.sha512(data).digest())

    def local_key_id(self):
        self.calls.append(("local_key_id",))
        return self.key_id

    @staticmethod
    def _canonical(text, drop):
        entry = json.loads(text)
        for key in drop:
            entry.pop(key)
        return json.dumps(entry, sort_keys=True, separators=(",", ":")).encode()

    def audit_canonicalize_for_hash(self, text):
        self.calls.append(("hash", json.loads(text)))
        return self._canonical(text, ("entry_hash", "signature"))

    def audit_canonicalize_for_signing(self, text):
        self.calls.append(("signing", json.loads(text)))
        return self._canonical(text, ("signature",))

    def local_sign(self, data):
        self.calls.append(("sign", data))
        return self.sign(data)

    def audit_record_entry(self, text):
        self.calls.append(("record", text))
        entry = json.loads(text)
        entry["prev_hash"] = self.log[-1]["entry_hash"] if self.log else ""
        entry["sequence_number"] = len(self.log) + 1
        self.log.append(entry)

    def verify_chain(self):
        for i, entry in enumerate(self.log):
            draft = dict(entry, prev_hash="", sequence_number=0)
            hashing = self._canonical(json.dumps(dict(draft, entry_hash="", signature="")), ("entry_hash", "signature"))
            assert base64.b64decode(entry["entry_hash"]) == hashlib.sha256(hashing).digest()
            signing = self._canonical(json.dumps(dict(draft, signature="")), ("signature",))
            padded = entry["signature"] + "=" * (-len(entry["signature"]) % 4)
            assert base64.urlsafe_b64decode(padded) == self.sign(signing)
            assert entry["prev_hash"] == (self.log[i - 1]["entry_hash"] if i else "")


def test_entries_chain_and_verify():
    engine = ChainingEngine()
    audit = vistrel_core.VistrelAudit("tenant-a", engine=engine)
    results = [
        audit.log_action("speak", "thought-1", "speak_handler", True, 12),
        audit.log_consent_event("grant", "stream-9", "subject", duration_days=30),
        audit.log_wbd("uncertain", "human", 600),
        audit.log_identity_change("name", "a", "b", ""),
    ]
    assert [r["action_type"] for r in results] == [
        "handler_action_speak", "consent_event", "wisdom_based_deferral", "identity_change"]
    assert len({r["entry_id"] for r in results}) == 4
    engine.verify_chain()
    assert [e["sequence_number"] for e in engine.log] == [1, 2, 3, 4]
    subjects = [(e["subject_id"], e["subject_kind"]) for e in engine.log]
    assert subjects == [("thought-1", "thought"), ("stream-9", "stream"), ("wbd", "thought"),
                        ("name", "identity_field")]
    for entry in engine.log:
        assert entry["tenant_id"] == "tenant-a" and entry["actor_id"] == "agent-1"
        assert len(entry["entry_hash"]) == 44 and len(entry["signature"]) == 86
        assert RFC3339_Z.match(entry["payload"]["recorded_at"])
        assert entry["recorded_at"] == entry["payload"]["recorded_at"][:-1] + "+00:00"
        assert uuid_v4(entry["entry_id"])


def uuid_v4(text):
    return re.match(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$", text)


def test_the_engine_sees_a_draft_then_the_hashed_entry_in_key_order():
    engine = ChainingEngine()
    vistrel_core.VistrelAudit("t", engine=engine).log_action("speak", "th", "h", False, 0)
    steps = [c[0] for c in engine.calls]
    assert steps == ["local_key_id", "hash", "signing", "sign", "record"]
    draft = engine.calls[1][1]
    assert (draft["sequence_number"], draft["prev_hash"], draft["entry_hash"], draft["signature"]) == (0, "", "", "")
    assert "rationale" not in draft["payload"]
    recorded = engine.calls[4][1]
    assert list(json.loads(recorded)) == sorted(json.loads(recorded))
    assert ": " not in recorded and ", " not in recorded
    assert engine.calls[2][1]["entry_hash"] != ""


@pytest.mark.parametrize("call, error, text", [
    (lambda a: a.log_action("", "", "h", True, 1), ValueError, "action_type must not be empty"),
    (lambda a: a.log_action("speak", "", "h", True, 1), ValueError, "thought_id must not be empty"),
    (lambda a: a.log_consent_event("Grant", "s", "r"), ValueError,
     'event_type must be one of: grant, revoke, expire — got "Grant"'),
    (lambda a: a.log_action("speak", "t", "h", 1, 1), TypeError, "success"),
    (lambda a: a.log_action("speak", "t", "h", True, -1), OverflowError, None),
    (lambda a: a.log_consent_event("grant", "s", "r", duration_days=1 << 32), OverflowError, None),
])
def test_bad_arguments_are_refused_before_any_engine_call(call, error, text):
    engine = ChainingEngine()
    with pytest.raises(error) as raised:
        call(vistrel_core.VistrelAudit("t", engine=engine))
    if text:
        assert text in str(raised.value)
    assert engine.calls == []


@pytest.mark.parametrize("method, text", [
    ("local_key_id", "engine.local_key_id(): OSError: down"),
    ("audit_canonicalize_for_hash", "engine.audit_canonicalize_for_hash: OSError: down"),
    ("audit_canonicalize_for_signing", "engine.audit_canonicalize_for_signing: OSError: down"),
    ("local_sign", "engine.local_sign: OSError: down"),
    ("audit_record_entry", "engine.audit_record_entry: OSError: down"),
])
def test_an_engine_failure_names_its_step(method, text):
    engine = ChainingEngine()

    def fail(*_):
        raise OSError("down")

    setattr(engine, method, fail)
    with pytest.raises(RuntimeError, match="^" + re.escape(text) + "$"):
        vistrel_core.VistrelAudit("t", engine=engine).log_wbd("r", "d", 1)
    assert engine.log == []


def test_a_short_signature_records_nothing():
    engine = ChainingEngine(sign=lambda data: bytes(32))
    with pytest.raises(RuntimeError, match="^engine.local_sign returned 32 bytes, expected 64$"):
        vistrel_core.VistrelAudit("t", engine=engine).log_wbd("r", "d", 1)
    assert "record" not in [c[0] for c in engine.calls]


def test_without_a_host_engine_no_entry_can_be_recorded(tmp_path):
    with pytest.raises(RuntimeError, match="^no process Engine"):
        vistrel_core.VistrelAudit("t")
    engine = daskor.Engine(f"sqlite:///{tmp_path / 'e.db'}", "engine-key")
    try:
        audit = vistrel_core.VistrelAudit("t")
        with pytest.raises(RuntimeError, match="^VistrelAudit sovereign path not available"):
            audit.log_action("speak", "t", "h", True, 1)
    finally:
        engine.close()

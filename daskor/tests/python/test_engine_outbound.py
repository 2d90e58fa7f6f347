"""The durable outbound queue's Engine methods on SQLite and PostgreSQL: the
row dict, the life of a row through every method, the methods' own argument
refusals and the codes the queue's refusals raise, and a closed engine."""

import hashlib
import inspect
import sqlite3
import time

import pytest

import daskor
import engine_support

KEYS = ("sender", "peer-a", "peer-b")
ENVELOPE = b'{"body":{"n":1},"signature":""}'
SHA = hashlib.sha256(b'{"n":1}').digest()
T0 = "2026-03-01T12:00:00+00:00"
FAR = "2999-01-01T00:00:00+00:00"

ROW_KEYS = [
    "queue_id", "sender_key_id", "destination_key_id", "message_type", "wendril_schema_version", "envelope_bytes",
    "body_sha256", "body_size_bytes", "status", "enqueued_at", "next_attempt_after", "last_attempt_at",
    "transport_delivered_at", "delivered_at", "abandoned_at", "abandoned_reason", "attempt_count", "max_attempts",
    "ttl_seconds", "last_error_class", "last_error_detail", "last_transport", "requires_ack", "ack_timeout_seconds",
    "ack_envelope_bytes", "ack_received_at", "claimed_until", "claimed_by",
]


def key_sql(table, key_id, blob):
    return (f"INSERT INTO {table} (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, valid_from, "
            "registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, "
            f"daskor_row_hash) VALUES ('{key_id}', 'pk', 'hybrid', 'agent', 'ref-{key_id}', '2025-01-01T00:00:00Z', "
            f"'{{}}', {blob}, 'sig', '{key_id}', '2025-01-01T00:00:00Z', 'h')")


class SqliteStore:
    def __init__(self, dsn):
        self.dsn = dsn
        self.path = dsn.removeprefix("sqlite:///")

    def add_keys(self):
        with sqlite3.connect(self.path) as db:
            for k in KEYS:
                db.execute(key_sql("federation_keys", k, "X'00'"))

    def count(self):
        with sqlite3.connect(self.path) as db:
            return db.execute("SELECT count(*) FROM wendril_outbound_queue").fetchone()[0]


class PostgresStore:
    def __init__(self, dsn):
        self.dsn = dsn

    def add_keys(self):
        engine_support.psql(self.dsn, ";\n".join(key_sql("vistrel.federation_keys", k, "'\\x00'::bytea")
                                                 for k in KEYS))

    def count(self):
        return int(engine_support.psql(self.dsn, "SELECT count(*) FROM vistrel.wendril_outbound_queue").strip())


@pytest.fixture(params=[(SqliteStore, "sqlite_file"), (PostgresStore, "pg_database")], ids=["sqlite", "postgres"])
def store(request):
    kind, dsn_fixture = request.param
    return kind(request.getfixturevalue(dsn_fixture))


@pytest.fixture
def engine(store):
    handle = daskor.Engine(store.dsn, "k")
    store.add_keys()
    yield handle
    handle.close(force=True)


def enqueue(engine, destination="peer-a", sha=SHA, requires_ack=False, max_attempts=3, ttl=3600, at=T0,
            ack_timeout=None, envelope=ENVELOPE, size=None):
    size = len(envelope) if size is None else size
    return engine.enqueue_outbound("sender", destination, "accord_event_batch", "2", envelope, sha, size,
                                   requires_ack, max_attempts, ttl, at, ack_timeout)


def test_signatures():
    assert str(inspect.signature(daskor.Engine.enqueue_outbound)) == (
        "(self, /, sender_key_id, destination_key_id, message_type, wendril_schema_version, envelope_bytes, "
        "body_sha256, body_size_bytes, requires_ack, max_attempts, ttl_seconds, initial_next_attempt_after_rfc3339, "
        "ack_timeout_seconds=None)")
    assert str(inspect.signature(daskor.Engine.list_outbound)) == (
        "(self, /, limit=100, status=None, destination_key_id=None, sender_key_id=None, message_type=None, "
        "enqueued_after_rfc3339=None)")
    assert str(inspect.signature(daskor.Engine.sweep_ttl_expired)) == "(self, /)"


def test_row_dict_and_a_row_without_acknowledgement(engine):
    queue_id = enqueue(engine, at="2026-03-01T14:00:00.25+02:00")
    row = engine.outbound_status(queue_id)
    assert list(row) == ROW_KEYS
    assert row["queue_id"] == queue_id and len(queue_id) == 36
    assert row["next_attempt_after"] == "2026-03-01T12:00:00.250+00:00", "kept in UTC, fraction only when there"
    assert row["enqueued_at"].endswith("+00:00")
    assert (row["envelope_bytes"], row["body_sha256"], row["body_size_bytes"]) == (ENVELOPE, SHA, len(ENVELOPE))
    assert (row["status"], row["attempt_count"], row["max_attempts"], row["ttl_seconds"]) == ("pending", 0, 3, 3600)
    assert row["requires_ack"] is False
    assert all(row[k] is None for k in ("delivered_at", "ack_envelope_bytes", "ack_received_at", "claimed_by"))

    claimed = engine.claim_pending_outbound(32, 30, "worker-1")
    assert [r["queue_id"] for r in claimed] == [queue_id]
    assert (claimed[0]["status"], claimed[0]["attempt_count"], claimed[0]["claimed_by"]) == ("sending", 1, "worker-1")
    assert claimed[0] == engine.outbound_status(queue_id)
    assert engine.mark_transport_delivered(queue_id, "https") is None
    done = engine.outbound_status(queue_id)
    assert (done["status"], done["last_transport"], done["claimed_until"]) == ("delivered", "https", None)
    assert done["delivered_at"] == done["transport_delivered_at"]
    assert engine.outbound_status("00000000-0000-4000-8000-000000000000") is None


def test_acknowledged_row_failures_sweeps_and_operator_actions(engine):
    queue_id = enqueue(engine, requires_ack=True, ack_timeout=30)
    assert engine.claim_pending_outbound(1, 30, "w")[0]["queue_id"] == queue_id
    assert engine.mark_transport_failed(queue_id, "timeout", "no answer", "https", T0) == {
        "outcome": "retrying", "attempt": 1}
    engine.claim_pending_outbound(1, 30, "w")
    engine.mark_transport_delivered(queue_id, "mesh")
    assert engine.outbound_status(queue_id)["status"] == "awaiting_ack"
    assert engine.match_ack_to_outbound(SHA)["queue_id"] == queue_id
    assert engine.match_ack_to_outbound(SHA, "peer-b") is None
    assert engine.match_ack_to_outbound(bytes(32)) is None
    engine.mark_ack_received(queue_id, b"ack")
    acked = engine.outbound_status(queue_id)
    assert (acked["status"], acked["ack_envelope_bytes"]) == ("delivered", b"ack")
    assert acked["ack_received_at"] == acked["delivered_at"]

    assert (engine.sweep_ack_timeouts(), engine.sweep_ttl_expired(), engine.sweep_expired_claims()) == (0, 0, 0)

    time.sleep(0.002)  # listed after the first by its enqueue time
    last = enqueue(engine, max_attempts=1)
    engine.claim_pending_outbound(1, 30, "w")
    assert engine.mark_transport_failed(last, "unreachable", "refused", "https", T0) == {
        "outcome": "abandoned", "attempt": None}
    assert engine.outbound_status(last)["abandoned_reason"] == "max_attempts"
    engine.replay_abandoned(last)
    replayed = engine.outbound_status(last)
    assert (replayed["status"], replayed["attempt_count"], replayed["abandoned_reason"]) == ("pending", 0, None)
    engine.cancel_outbound(last)
    engine.cancel_outbound(last)
    assert engine.outbound_status(last)["abandoned_reason"] == "operator_cancel"
    engine.mark_replay_resolved(last)
    assert engine.outbound_status(last)["status"] == "abandoned", "a finished row stays as it is"

    assert [r["queue_id"] for r in engine.list_outbound()] == [queue_id, last]
    assert [r["queue_id"] for r in engine.list_outbound(status="abandoned", destination_key_id="peer-a")] == [last]
    assert engine.list_outbound(0) == []
    assert engine.list_outbound(enqueued_after_rfc3339=FAR) == []


def test_a_row_waiting_out_its_back_off_is_made_due_at_once_by_its_cancel_and_replay(engine):
    """After a long fault a row's next attempt lies up to an hour and more ahead: replay_abandoned refuses a pending
    row, and the row ended with cancel_outbound and put back with replay_abandoned is due at once, the same text."""
    queue_id = enqueue(engine, max_attempts=20, at="2026-03-01T00:00:00+00:00")
    engine.claim_pending_outbound(1, 30, "w")
    an_hour_ahead = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime(time.time() + 3600))
    engine.mark_transport_failed(queue_id, "unknown_key", "refused", "https", an_hour_ahead)
    before = engine.outbound_status(queue_id)
    assert before["status"] == "pending" and engine.claim_pending_outbound(1, 30, "w") == []
    with pytest.raises(ValueError) as refused:
        engine.replay_abandoned(queue_id)
    assert engine_support.code_of(refused.value) == "outbound_invalid_transition"
    engine.cancel_outbound(queue_id)
    engine.replay_abandoned(queue_id)
    [claimed] = engine.claim_pending_outbound(1, 30, "w")
    assert (claimed["queue_id"], claimed["attempt_count"], claimed["envelope_bytes"]) == (
        queue_id, 1, before["envelope_bytes"])


@pytest.mark.parametrize("detail, refusal", [
    ("d" * 65536, None),
    ("d" * 65537, "error_detail is 65537 bytes, above the 65536 bytes free text may hold"),
    ("no\x00answer", "error_detail holds a NUL byte"),
], ids=["at the bound", "past it", "a NUL"])
def test_free_text_is_bounded_alike_on_both_backends(engine, detail, refusal):
    queue_id = enqueue(engine)
    engine.claim_pending_outbound(1, 30, "w")
    if refusal is None:
        assert engine.mark_transport_failed(queue_id, "timeout", detail, "https", T0)["outcome"] == "retrying"
        assert engine.outbound_status(queue_id)["last_error_detail"] == detail
        return
    with pytest.raises(ValueError) as raised:
        engine.mark_transport_failed(queue_id, "timeout", detail, "https", T0)
    assert raised.value.args == (refusal,)
    row = engine.outbound_status(queue_id)
    assert (row["status"], row["attempt_count"], row["last_error_detail"]) == ("sending", 1, None)


@pytest.mark.parametrize("call, error", [
    (lambda e: enqueue(e, sha=bytes(31), at="yesterday"), "body_sha256 must be 32 bytes, got 31"),
    (lambda e: enqueue(e, sha=bytes(33)), "body_sha256 must be 32 bytes, got 33"),
    (lambda e: enqueue(e, at="2026-03-01"), "initial_next_attempt_after_rfc3339 parse: "),
    (lambda e: e.list_outbound(status="Pending", enqueued_after_rfc3339="never"), "unknown status: Pending"),
    (lambda e: e.list_outbound(enqueued_after_rfc3339="never"), "enqueued_after_rfc3339 parse: "),
    (lambda e: e.list_outbound(status="p" * 10_000_000), "unknown status: " + "p" * 256 + "… (10000000 bytes)"),
    (lambda e: e.mark_transport_failed("x", "c", "d", "t", "soon"), "next_attempt_after_rfc3339 parse: "),
    (lambda e: e.match_ack_to_outbound(bytes(31)), "in_reply_to_sha256 must be 32 bytes, got 31"),
    # Text the PostgreSQL table cannot hold, refused alike on both backends.
    (lambda e: enqueue(e, destination="peer-a\x00"), "destination_key_id holds a NUL byte"),
    (lambda e: enqueue(e, destination="p" * 10_000_000),
     "destination_key_id is 10000000 bytes, above the 1024 bytes an identifier may hold"),
    (lambda e: e.enqueue_outbound("sender", "peer-a", "t\x00", "2", ENVELOPE, SHA, len(ENVELOPE), False, 3, 60, T0),
     "message_type holds a NUL byte"),
])
def test_the_methods_own_refusals_write_nothing(engine, store, call, error):
    with pytest.raises(ValueError) as raised:
        call(engine)
    assert str(raised.value).startswith(error)
    assert len(str(raised.value)) < 1000, "a refusal repeats a cut of its input, never all of it"
    assert store.count() == 0


@pytest.mark.parametrize("call, error_type, code", [
    (lambda e: enqueue(e, requires_ack=True), ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, max_attempts=0), ValueError, "outbound_invalid_argument"),
    (lambda e: e.enqueue_outbound("sender", "peer-a", "t", "2", b"", SHA, 8388609, False, 3, 60, T0),
     ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, destination="nobody"), RuntimeError, "outbound_backend"),
    (lambda e: e.mark_transport_delivered("00000000-0000-4000-8000-000000000000", "https"), ValueError,
     "outbound_invalid_transition"),
    (lambda e: e.mark_ack_received("not-a-uuid", b""), ValueError, "outbound_invalid_transition"),
    (lambda e: e.replay_abandoned("00000000-0000-4000-8000-000000000000"), ValueError,
     "outbound_invalid_transition"),
    (lambda e: e.claim_pending_outbound(-1, 30, "w"), ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, envelope=ENVELOPE + b" " * (10 << 20), size=2), ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, size=len(ENVELOPE) + 1), ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, sha=hashlib.sha256(ENVELOPE).digest()), ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, envelope=b'{"n":1}'), ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, envelope=b"\x00" * 7), ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, ack_timeout=-1), ValueError, "outbound_invalid_argument"),
    (lambda e: enqueue(e, ack_timeout=0), ValueError, "outbound_invalid_argument"),
    (lambda e: e.claim_pending_outbound(5, 0, "w"), ValueError, "outbound_invalid_argument"),
    (lambda e: e.claim_pending_outbound(5, -30, "w"), ValueError, "outbound_invalid_argument"),
])
def test_queue_refusals_raise_their_code_on_both_backends(engine, store, call, error_type, code):
    with pytest.raises(error_type) as raised:
        call(engine)
    assert engine_support.code_of(raised.value) == code
    assert store.count() == 0


def test_size_limits_and_kept_time_out(engine):
    padded = ENVELOPE + b" " * (8388608 - len(ENVELOPE))
    largest = engine.enqueue_outbound("sender", "peer-a", "t", "2", padded, SHA, 8388608, False, 3, 60, FAR, 30)
    assert engine.outbound_status(largest)["ack_timeout_seconds"] == 30
    smallest = engine.enqueue_outbound("sender", "peer-a", "t", "2", b'{"body":1}', hashlib.sha256(b"1").digest(),
                                       10, False, 3, 60, FAR)
    assert engine.outbound_status(smallest)["ack_timeout_seconds"] is None


def test_argument_types_are_checked_before_anything_else(engine):
    with pytest.raises(TypeError, match="body_sha256"):
        engine.enqueue_outbound("sender", "peer-a", "t", "2", b"x", "not bytes", 1, False, 3, 60, T0)
    with pytest.raises(OverflowError):
        engine.enqueue_outbound("sender", "peer-a", "t", "2", b"x", SHA, 2 ** 31, False, 3, 60, T0)


def test_every_method_on_a_closed_engine_raises_engine_closed(store):
    engine = daskor.Engine(store.dsn, "k")
    engine.close(force=True)
    calls = [
        lambda: enqueue(engine, sha=bytes(1), at="bad"),
        lambda: engine.claim_pending_outbound(1, 30, "w"),
        lambda: engine.mark_transport_delivered("x", "t"),
        lambda: engine.mark_transport_failed("x", "c", "d", "t", "bad"),
        lambda: engine.mark_replay_resolved("x"),
        lambda: engine.match_ack_to_outbound(b""),
        lambda: engine.mark_ack_received("x", b""),
        lambda: engine.sweep_ack_timeouts(),
        lambda: engine.sweep_ttl_expired(),
        lambda: engine.sweep_expired_claims(),
        lambda: engine.outbound_status("x"),
        lambda: engine.list_outbound(status="bad"),
        lambda: engine.cancel_outbound("x"),
        lambda: engine.replay_abandoned("x"),
    ]
    for call in calls:
        with pytest.raises(daskor.EngineClosed):
            call()

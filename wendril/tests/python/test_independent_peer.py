"""A deployment as a peer written from the envelope's description alone sees it: this file builds and signs its
envelopes itself (Python's json for the canonical bytes, the cryptography package for Ed25519, ssl and http.client
for HTTPS with mutual TLS) and never this library's code. A text in its plain form ({"text": ...}, no message id)
is acknowledged once the receiver's handler has it, and a byte-identical copy of it is acknowledged again, counted
as a replay and not handed on twice. Every envelope is answered from where the receiver's dispatch ended it, with
its reason, and its byte-identical copy alike; a receiver without the sender's URL says so once. And what a sender of this library sees when its
receiver refuses it: a strict receiver, which does not know the sender's post-quantum key, refuses every envelope,
the sender's send, row, handle, reachability and counters all say why, and the row goes again until the operator
has mended it. Each on both databases."""

import base64
import contextlib
import datetime
import hashlib
import http.client
import http.server
import json
import os
import ssl
import sys
import threading
import time
import uuid
from pathlib import Path

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.x509.oid import NameOID

import wendril
from free_ports import started_on_free_ports
from peers import Peer, local_engine, wait_listening

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "daskor" / "tests" / "python"))
import engine_support  # noqa: E402

os.environ.setdefault("PGGSSENCMODE", "disable")

BACKENDS = ["sqlite", "postgres"]


def eventually(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(0.02)


@contextlib.contextmanager
def engine_on(backend, folder):
    """An engine of this process on `backend` with the local key "self" and its own key record."""
    if backend == "postgres" and not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() if backend == "postgres" else contextlib.nullcontext() as dsn:
        with local_engine(folder, dsn=dsn) as engine:
            yield engine


# ---- the independent peer -------------------------------------------------------------------------------------

class IndependentPeer:
    """An Ed25519 key, the self-signed certificate that names it (the peer's client and server certificate), and
    an HTTPS server of its own that records every envelope posted to it."""

    def __init__(self, folder, key_id="indie"):
        self.key_id = key_id
        self.key = ed25519.Ed25519PrivateKey.generate()
        raw = self.key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public_b64 = base64.b64encode(raw).decode()
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, key_id)])
        now = datetime.datetime.now(datetime.timezone.utc)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(self.key.public_key())
                .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(hours=1))
                .not_valid_after(now + datetime.timedelta(days=1))
                .add_extension(x509.SubjectAlternativeName([x509.DNSName(key_id)]), critical=False)
                .sign(self.key, None))
        self.cert_path, self.key_path = str(folder / "indie.crt"), str(folder / "indie.key")
        with open(self.cert_path, "wb") as f:
            f.write(cert.public_bytes(serialization.Encoding.PEM))
        with open(self.key_path, "wb") as f:
            f.write(self.key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
        self.received = []
        self.answered = []  # the envelopes whose POST it has answered, in that order
        self.lock = threading.Lock()
        self.server = None
        # What its server answers every POST: 202, or a status and the bytes of a body; and how many seconds after
        # the body came.
        self.answer = (202, b"")
        self.answer_delay = 0

    def envelope(self, destination, body, message_type="InlineText", **more):
        """A signed envelope as text: its members in their order (then any `more`, a cohort_scope say), the
        body's text as written, the Ed25519 signature over the canonical form of every member but the
        signatures (keys sorted, no white space, ASCII only). Its sent_at is to the millisecond, in the form a
        receiver writes it back in: no fraction for a whole second, where ".000" would sign other bytes."""
        now = datetime.datetime.now(datetime.timezone.utc)
        millis = now.microsecond // 1000
        sent_at = now.strftime("%Y-%m-%dT%H:%M:%S") + (f".{millis:03d}" if millis else "") + "Z"
        members = {"wendril_schema_version": "v1_0_0", "signing_key_id": self.key_id,
                   "destination_key_id": destination, "message_type": message_type, "sent_at": sent_at,
                   "nonce": list(uuid.uuid4().bytes), **more}
        canonical = json.dumps(dict(members, body=json.loads(body)), sort_keys=True, separators=(",", ":"),
                               ensure_ascii=True).encode()
        signature = base64.b64encode(self.key.sign(canonical)).decode()
        head = json.dumps(members, separators=(",", ":"))[:-1]
        return f'{head},"body":{body},"signature":{json.dumps(signature)}}}'.encode()

    def client_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE  # the receiver is judged by its key below, as its directory record says
        ctx.load_cert_chain(self.cert_path, self.key_path)
        return ctx

    def post(self, port, body, receiver_key_b64):
        """POSTs the envelope over mutual TLS; the answer's status and body. The server must show the receiver's
        directory key."""
        conn = http.client.HTTPSConnection("127.0.0.1", port, context=self.client_context(), timeout=30)
        try:
            conn.connect()
            served = x509.load_der_x509_certificate(conn.sock.getpeercert(binary_form=True))
            shown = served.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
            assert base64.b64encode(shown).decode() == receiver_key_b64
            conn.request("POST", "/wendril/inbound", body=body, headers={"Content-Type": "application/json"})
            answer = conn.getresponse()
            return answer.status, answer.read().decode()
        finally:
            conn.close()

    def serve(self, port):
        peer = self

        class Inbound(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                with peer.lock:
                    peer.received.append(json.loads(body))
                    status, answer = peer.answer
                    delay = peer.answer_delay
                time.sleep(delay)
                self.send_response(status)
                self.send_header("Content-Length", str(len(answer)))
                self.end_headers()
                self.wfile.write(answer)
                self.wfile.flush()
                with peer.lock:
                    peer.answered.append(json.loads(body))

            def log_message(self, *args):
                pass

        server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Inbound)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert_path, self.key_path)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.server = server
        return port

    def stop(self):
        if self.server:
            self.server.shutdown()
            self.server.server_close()

    def acknowledgements(self):
        return self.of_type("DeliveryAttestation")

    def of_type(self, message_type):
        with self.lock:
            return [e for e in self.received if e["message_type"] == message_type]


def verifies(envelope, public_b64):
    """Whether an envelope's Ed25519 signature holds over its canonical form under that key."""
    signed = {k: v for k, v in envelope.items() if k not in ("signature", "signature_pqc")}
    canonical = json.dumps(signed, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()
    key = ed25519.Ed25519PublicKey.from_public_bytes(base64.b64decode(public_b64))
    try:
        key.verify(base64.b64decode(envelope["signature"]), canonical)
        return True
    except Exception:  # noqa: BLE001
        return False


@pytest.fixture
def indie(tmp_path):
    peer = IndependentPeer(tmp_path)
    started_on_free_ports(peer.serve)
    yield peer
    peer.stop()


def receiver_of(engine, indie, with_url=True, port=None):
    """This process's engine as the receiver of the independent peer (its canonical peer, given its URL unless
    not `with_url`), over mutual TLS on loopback: the Wendril object and its port (`port`, or a free one)."""
    peer = {"key_id": indie.key_id, "pubkey_ed25519_base64": indie.public_b64}
    if with_url:
        peer["transport_hint"] = f"https://127.0.0.1:{indie.server.server_address[1]}/wendril/inbound"

    def start(port):
        return wendril.init_wendril_runtime(
            engine, "/nonexistent/identity", disable_telvane=True, https_listen_addr=f"127.0.0.1:{port}",
            https_dev_self_signed=True, https_mtls_required=True, hybrid_policy="ed25519_fallback",
            canonical_bootstrap_peers=[peer]), port
    w, port = start(port) if port else started_on_free_ports(start)
    wait_listening(port)
    return w, port


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_plain_text_from_an_independent_peer_is_acknowledged_once_handled_and_its_copy_again(
        tmp_path, indie, backend):
    with engine_on(backend, tmp_path) as engine:
        w, port = receiver_of(engine, indie)
        handled = []
        subscription = w.register_inline_text_handler(lambda sender, text: handled.append((sender, text)))
        body = '{"text":"x"}'
        wire = indie.envelope("self", body)
        receiver_key = engine.local_public_key_b64()

        assert indie.post(port, wire, receiver_key) == (202, "")
        assert eventually(lambda: len(indie.acknowledgements()) == 1), "no acknowledgement came"
        assert handled == [(indie.key_id, "x")]
        ack = indie.acknowledgements()[0]
        digest = hashlib.sha256(body.encode()).digest()
        assert ack["in_reply_to"] == list(digest)
        assert (ack["signing_key_id"], ack["destination_key_id"]) == ("self", indie.key_id)
        assert ack["body"]["announcement_canonical_hash_base64"] == base64.b64encode(digest).decode()
        assert verifies(ack, receiver_key)

        # The same bytes again (a sender that cannot sign afresh): taken, acknowledged again, not handed on again.
        assert indie.post(port, wire, receiver_key) == (202, "")
        assert eventually(lambda: len(indie.acknowledgements()) == 2), "the copy was not acknowledged again"
        assert indie.acknowledgements()[1]["in_reply_to"] == list(digest)
        assert handled == [(indie.key_id, "x")]
        metrics = w.metrics_snapshot()
        assert metrics["verify_failures_total"] == {"replay_detected": 1}
        assert metrics["envelopes_received_total"]["InlineText"] == 1

        # Refused for good, and told why: an envelope under this peer's key id signed with another key.
        (tmp_path / "forger").mkdir()
        forged = IndependentPeer(tmp_path / "forger").envelope("self", body)
        status, reason = indie.post(port, forged, receiver_key)
        assert status == 403 and reason.startswith("signature_mismatch: "), (status, reason)
        assert handled == [(indie.key_id, "x")]
        subscription.unsubscribe()


@pytest.mark.parametrize("backend", BACKENDS)
def test_every_envelope_is_answered_from_where_dispatch_ended(tmp_path, indie, backend):
    """No 202 for what dispatch then drops: a sender its admission refuses, a text without its text, a body past
    the limit and a certificate of a key the receiver does not hold are each answered with the reason and counted
    under it, and none is handed on."""
    with engine_on(backend, tmp_path) as engine:
        w, port = receiver_of(engine, indie)
        handled = []
        subscription = w.register_inline_text_handler(lambda sender, text: handled.append((sender, text)))
        receiver_key = engine.local_public_key_b64()
        (tmp_path / "stranger").mkdir()
        stranger = IndependentPeer(tmp_path / "stranger", key_id="stranger")
        cases = [
            ("a scope this node does not record for the sender",
             lambda: indie.post(port, indie.envelope("self", '{"text":"x"}', cohort_scope={"kind": "family"}),
                                receiver_key),
             403, "cohort_scope_violation: claimed cohort scope Family is not the one recorded for this sender"),
            ("a text without its text", lambda: indie.post(port, indie.envelope("self", '{"words":"x"}'), receiver_key),
             400, "schema_invalid: schema invalid: InlineText body parse: missing field `text`"),
            ("a body past the limit", lambda: indie.post(port, b" " * (8388608 + 1), receiver_key),
             413, "body_too_large: body too large: 8388609 > 8388608"),
            ("a key this node does not hold", lambda: stranger.post(port, stranger.envelope("self", '{"text":"x"}'),
                                                                    receiver_key),
             403, "unknown_key: unknown signing key: stranger"),
        ]
        for name, post, status, body in cases:
            assert post() == (status, body), name
        assert w.metrics_snapshot()["verify_failures_total"] == \
            {"cohort_scope_violation": 1, "schema_invalid": 1, "body_too_large": 1, "unknown_key": 1}
        assert handled == []
        assert indie.acknowledgements() == []
        subscription.unsubscribe()


@pytest.mark.parametrize("backend", BACKENDS)
def test_the_same_bytes_posted_again_hear_what_they_heard_first(tmp_path, indie, backend):
    """A byte-identical copy is answered as the envelope it repeats was: refused again with the same status and
    reason where that one was refused (here by the receiver's admission: a scope it does not record for the
    sender), taken where it was taken; counted as a replay each time, and nothing handed on twice."""
    with engine_on(backend, tmp_path) as engine:
        w, port = receiver_of(engine, indie)
        receiver_key = engine.local_public_key_b64()
        fetch = json.dumps({"sha256": [7] * 32})
        refused = indie.envelope("self", fetch, message_type="ContentFetch", cohort_scope={"kind": "family"})
        taken = indie.envelope("self", fetch, message_type="ContentFetch")
        first = indie.post(port, refused, receiver_key)
        assert first == (403, "cohort_scope_violation: claimed cohort scope Family is not the one recorded for "
                              "this sender"), first
        for _ in range(2):
            status, body = indie.post(port, refused, receiver_key)
            assert (status, body.split(": ", 1)[0]) == (403, "cohort_scope_violation"), (status, body)
        for _ in range(3):
            assert indie.post(port, taken, receiver_key) == (202, "")
        metrics = w.metrics_snapshot()
        assert metrics["verify_failures_total"] == {"cohort_scope_violation": 1, "replay_detected": 4}
        assert metrics["envelopes_received_total"]["ContentFetch"] == 2


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_receiver_without_the_senders_url_says_so_once_and_acknowledges_once_given_it(
        tmp_path, indie, backend, capfd):
    """A receiver that has no URL for its sender handles the sender's texts but cannot acknowledge them: it
    warns once for that peer, naming the setting that fixes it, and counts each. Started again with the URL
    (the way to give a running transport one), it acknowledges the sender's next attempt, from its ledger."""
    warning = "acknowledgements to this peer cannot be sent: no URL for it"
    with engine_on(backend, tmp_path) as engine:
        w, port = receiver_of(engine, indie, with_url=False)
        handled = []
        subscription = w.register_inline_text_handler(lambda sender, text: handled.append(text))
        receiver_key = engine.local_public_key_b64()
        first = indie.envelope("self", '{"text":"one"}')
        for wire in (first, indie.envelope("self", '{"text":"two"}')):
            assert indie.post(port, wire, receiver_key) == (202, "")
        assert eventually(lambda: w.metrics_snapshot()["unaddressed_acknowledgements_total"] == {indie.key_id: 2})
        assert handled == ["one", "two"]
        assert indie.acknowledgements() == []
        err = capfd.readouterr().err
        assert err.count(warning) == 1, err
        line = next(line for line in err.splitlines() if warning in line)
        assert indie.key_id in line and "canonical_bootstrap_peers" in line, line
        subscription.unsubscribe()
        # Given the URL the way a running transport can be: closed, its peer's entry (seeded without a URL)
        # let go, and started again with the URL.
        w.close()
        engine.remove_peer_record(indie.key_id, False)
        w, _ = receiver_of(engine, indie, port=port)
        subscription = w.register_inline_text_handler(lambda sender, text: handled.append(text))
        assert indie.post(port, first, receiver_key) == (202, "")
        assert eventually(lambda: len(indie.acknowledgements()) == 1)
        assert handled == ["one", "two"], "handled before: not handed on again"
        subscription.unsubscribe()


@pytest.mark.parametrize("backend", BACKENDS)
def test_an_acknowledgement_that_does_not_verify_is_named_where_its_sender_looks(tmp_path, indie, backend, capfd):
    """The peer handled the text and answered, but its answer does not verify here (signed by another key than
    the one this directory holds for it, as with a wrong key row for the peer): the row's last error names the
    peer and the check, await_ack raises saying the receiver answered and its answer did not verify, and one
    WARN names the peer and the acknowledgement. The text goes again with its back-off, and a verified answer
    to that attempt settles it."""
    with engine_on(backend, tmp_path) as engine:
        w, port = receiver_of(engine, indie)
        receiver_key = engine.local_public_key_b64()
        capfd.readouterr()
        handle = w.send_durable_inline_text(indie.key_id, "hello")
        assert eventually(lambda: len(indie.of_type("InlineText")) == 1)
        answered = list(bytes.fromhex(handle.body_sha256()))
        (tmp_path / "forger").mkdir()
        forger = IndependentPeer(tmp_path / "forger")  # the peer's key id, another key
        status, reason = indie.post(port, forger.envelope("self", "{}", "DeliveryAttestation", in_reply_to=answered),
                                    receiver_key)
        assert status == 403 and reason.startswith("signature_mismatch: "), (status, reason)
        why = f"{indie.key_id} answered, and its answer did not verify: signature_mismatch: "
        row = engine.outbound_status(handle.queue_id)
        assert row["last_error_class"] == "ack_unverified"
        assert row["last_error_detail"].startswith(why), row
        with pytest.raises(RuntimeError) as awaited:
            handle.await_ack(100)
        assert str(awaited.value).startswith("not acknowledged within 100 ms: the receiver " + why), awaited.value
        lines = [line for line in capfd.readouterr().err.splitlines() if "wendril.acknowledgement.unverified" in line]
        assert len(lines) == 1 and "WARN" in lines[0] and indie.key_id in lines[0], lines

        assert eventually(lambda: len(indie.of_type("InlineText")) == 2), "the text went again"
        assert indie.post(port, indie.envelope("self", "{}", "DeliveryAttestation", in_reply_to=answered),
                          receiver_key) == (202, "")
        assert handle.await_ack(30000) is True


@pytest.mark.parametrize("backend", BACKENDS)
def test_six_durable_texts_to_a_receiver_answering_after_12_s_are_each_handed_on_once(tmp_path, indie, backend):
    """The receiver answers each POST 12 s after its body came, within the sender's time limit for a request, and
    then acknowledges the text; as the envelope's description has it, it hands on each envelope whose (signing key,
    nonce) its replay window has not seen, so a text sent again under a fresh nonce would be handed on twice. Six
    durable texts queued at once: each goes once, its attempt ends at its answer, and it is acknowledged."""
    indie.answer_delay = 12
    with engine_on(backend, tmp_path) as engine:
        w, port = receiver_of(engine, indie)
        receiver_key = engine.local_public_key_b64()
        texts = [f"answered 12 s on {i} {uuid.uuid4()}" for i in range(6)]
        handles = {text: w.send_durable_inline_text(indie.key_id, text) for text in texts}
        acknowledged = 0
        deadline = time.monotonic() + 120
        while acknowledged < len(texts) and time.monotonic() < deadline:
            with indie.lock:
                answered = [e for e in indie.answered if e["message_type"] == "InlineText"]
            for envelope in answered[acknowledged:]:
                digest = list(bytes.fromhex(handles[envelope["body"]["text"]].body_sha256()))
                ack = indie.envelope("self", "{}", "DeliveryAttestation", in_reply_to=digest)
                assert indie.post(port, ack, receiver_key) == (202, "")
            acknowledged = len(answered)
            time.sleep(0.05)
        assert all(handle.await_ack(30000) for handle in handles.values())
        time.sleep(3)  # a copy, were one on its way
        handed_on = {(e["body"]["text"], tuple(e["nonce"])) for e in indie.of_type("InlineText")}
        assert sorted(text for text, _ in handed_on) == sorted(texts)


def sender_settings(port, receiver_record, receiver_port):
    """This process's engine as a sender taking its Ed25519-only receiver's acknowledgements."""
    return dict(identity_path="/nonexistent/identity", disable_telvane=True, hybrid_policy="ed25519_fallback",
                https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True, https_mtls_required=True,
                canonical_bootstrap_peers=[dict(key_id=receiver_record["key_id"],
                                                pubkey_ed25519_base64=receiver_record["pubkey_ed25519_base64"],
                                                transport_hint=f"https://127.0.0.1:{receiver_port}/wendril/inbound")])


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_strict_receiver_refuses_an_ed25519_only_sender_who_knows_why_and_sends_again_once_mended(
        tmp_path, backend):
    """The receiver's strict policy refuses this sender's Ed25519-only envelopes, a refusal an operator can mend:
    the sender's send, row, handle, reachability and counters say why, its durable row waits for its next
    attempt instead of ending failed, and once the receiver is started again under the fallback policy the text
    is handled, once."""
    (tmp_path / "sender").mkdir()
    with engine_on(backend, tmp_path / "sender") as engine:
        receiver = Peer(str(tmp_path / "node-b"), "node-b")
        try:
            sender_record = {"key_id": "self", "pubkey_ed25519_base64": engine.local_public_key_b64(),
                             "key_record": engine.lookup_public_key("self")}

            def start_both(port):
                # The receiver as the README shows it: strict, and this sender's Ed25519 key alone.
                assert receiver.run(f"node.start({port}, {sender_record!r}, {port + 1}, hybrid_policy='strict')") \
                    == "node-b"
                try:
                    return wendril.init_wendril_runtime(engine, **sender_settings(port + 1, receiver.record, port)), port
                except BaseException:
                    receiver.run("node.stop()")
                    raise
            w, port = started_on_free_ports(start_both, count=2)
            wait_listening(port)
            why = "pqc_pending_strict_reject: HTTP 403 Forbidden: hybrid-pending under strict policy"
            with pytest.raises(RuntimeError) as sent:
                w.send_inline_text("node-b", "at once")
            assert str(sent.value) == f"send_inline_text: refused by the receiver: {why}"
            handle = w.send_durable_inline_text("node-b", "queued")
            assert eventually(lambda: engine.outbound_status(handle.queue_id)["last_error_class"] is not None)
            with pytest.raises(RuntimeError) as awaited:
                handle.await_ack(100)
            assert str(awaited.value) == f"not acknowledged within 100 ms: the receiver refused the last attempt: {why}"
            # A wait whose last poll step runs past its end (here the first, of 50 ms, past 51) still says why.
            with pytest.raises(RuntimeError) as awaited:
                handle.await_ack(51)
            assert str(awaited.value) == f"not acknowledged within 51 ms: the receiver refused the last attempt: {why}"
            assert handle.is_acknowledged() is False
            row = engine.outbound_status(handle.queue_id)
            assert row["status"] in ("pending", "sending") and row["attempt_count"] >= 1
            assert (row["last_error_class"], row["last_error_detail"]) == tuple(why.split(": ", 1))
            assert engine.list_outbound(10, "failed") == []
            assert w.peer_reachability("node-b")["http"]["ratio"] == 0.0
            metrics = w.metrics_snapshot()
            assert metrics["send_failures_total"]["http:pqc_pending_strict_reject"] >= 2
            assert metrics["durable_queue_depth"] == {"durable": 1}
            assert "http" not in metrics["transport_bytes_out_total"]
            assert metrics["peer_reachability_ratio"]["node-b:http"] == 0.0
            assert receiver.run("node.w.metrics_snapshot()['verify_failures_total']")["pqc_pending_strict_reject"] >= 2
            assert receiver.run("node.texts") == []
            # The operator mends it: the receiver takes Ed25519-only signatures from now on.
            receiver.run("node.stop()")
            assert receiver.run(f"node.start({port}, {sender_record!r}, {port + 1}, "
                                f"hybrid_policy='ed25519_fallback')") == "node-b"
            assert handle.await_ack(60000) is True
            assert receiver.run("node.texts") == [["self", "queued"]]
            assert engine.outbound_status(handle.queue_id)["status"] == "delivered"
        finally:
            receiver.stop()


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_refusal_whose_text_is_not_utf8_leaves_the_queue_listable_and_the_row_moving(tmp_path, indie, backend):
    """A receiver (or a proxy's ISO-8859-1 error page) answers 403 with bytes that are not UTF-8, one a lead byte
    before an escape sequence: the sender's send raises RuntimeError showing them escaped, its durable row is
    retried like any refusal the table names client_error, and the queue lists and claims on."""
    (tmp_path / "sender").mkdir()
    indie.answer = (403, b"Zugriff verweigert \xff\xe4 \xc3\x1b[31m")
    shown = "HTTP 403 Forbidden: Zugriff verweigert \\x{ff}\\x{e4} \\x{c3}\\u{1b}[31m"
    with engine_on(backend, tmp_path / "sender") as engine:
        record = {"key_id": indie.key_id, "pubkey_ed25519_base64": indie.public_b64}
        w, _ = started_on_free_ports(lambda port: (wendril.init_wendril_runtime(
            engine, **sender_settings(port, record, indie.server.server_address[1])), port))
        with pytest.raises(RuntimeError) as sent:
            w.send_inline_text(indie.key_id, "at once")
        assert str(sent.value) == f"send_inline_text: refused by the receiver: client_error: {shown}"
        handle = w.send_durable_inline_text(indie.key_id, "queued")
        other = w.send_durable_inline_text(indie.key_id, "queued too")
        assert eventually(lambda: engine.outbound_status(handle.queue_id)["attempt_count"] >= 2, timeout=90)
        row = engine.outbound_status(handle.queue_id)
        assert (row["last_error_class"], row["last_error_detail"]) == ("client_error", shown)
        assert row["status"] in ("pending", "sending")
        listed = {r["queue_id"]: r for r in engine.list_outbound(10)}
        assert set(listed) >= {handle.queue_id, other.queue_id}
        with pytest.raises(RuntimeError) as awaited:
            handle.await_ack(100)
        assert str(awaited.value) == ("not acknowledged within 100 ms: the receiver refused the last attempt: "
                                      f"client_error: {shown}")

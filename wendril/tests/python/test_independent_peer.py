"""A deployment as a peer written from the envelope's description alone sees it: this file builds and signs its
envelopes itself (Python's json for the canonical bytes, the cryptography package for Ed25519, ssl and http.client
for HTTPS with mutual TLS) and never this library's code. A text in its plain form ({"text": ...}, no message id)
is acknowledged once the receiver's handler has it, and a byte-identical copy of it is acknowledged again, counted
as a replay and not handed on twice. And what a sender of this library sees when its receiver refuses it for good:
a strict receiver, which does not know the sender's post-quantum key, refuses every envelope, and the sender's
send, row, handle, reachability and counters all say why. Each on both databases."""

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
        self.lock = threading.Lock()
        self.server = None

    def envelope(self, destination, body, message_type="InlineText"):
        """A signed envelope as text: its members in their order, the body's text as written, the Ed25519
        signature over the canonical form of every member but the signatures (keys sorted, no white space,
        ASCII only)."""
        members = {"wendril_schema_version": "v1_0_0", "signing_key_id": self.key_id,
                   "destination_key_id": destination, "message_type": message_type,
                   "sent_at": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%f")[:-3] + "Z",
                   "nonce": list(uuid.uuid4().bytes)}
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
                self.send_response(202)
                self.send_header("Content-Length", "0")
                self.end_headers()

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
        with self.lock:
            return [e for e in self.received if e["message_type"] == "DeliveryAttestation"]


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


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_plain_text_from_an_independent_peer_is_acknowledged_once_handled_and_its_copy_again(
        tmp_path, indie, backend):
    with engine_on(backend, tmp_path) as engine:
        peer = {"key_id": indie.key_id, "pubkey_ed25519_base64": indie.public_b64,
                "transport_hint": f"https://127.0.0.1:{indie.server.server_address[1]}/wendril/inbound"}

        def start(port):
            return wendril.init_wendril_runtime(
                engine, "/nonexistent/identity", disable_telvane=True, https_listen_addr=f"127.0.0.1:{port}",
                https_dev_self_signed=True, https_mtls_required=True, hybrid_policy="ed25519_fallback",
                canonical_bootstrap_peers=[peer]), port
        w, port = started_on_free_ports(start)
        wait_listening(port)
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


def sender_settings(port, receiver_record, receiver_port):
    return dict(identity_path="/nonexistent/identity", disable_telvane=True,
                https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True, https_mtls_required=True,
                canonical_bootstrap_peers=[dict(key_id=receiver_record["key_id"],
                                                pubkey_ed25519_base64=receiver_record["pubkey_ed25519_base64"],
                                                transport_hint=f"https://127.0.0.1:{receiver_port}/wendril/inbound")])


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_strict_receiver_refuses_an_ed25519_only_sender_and_the_sender_knows_why(tmp_path, backend):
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
            why = "pqc_pending_strict_reject: HTTP 403 Forbidden: pqc_pending_strict_reject: hybrid-pending under " \
                  "strict policy"
            with pytest.raises(RuntimeError) as sent:
                w.send_inline_text("node-b", "at once")
            assert str(sent.value) == f"send_inline_text: destination unreachable: reject {why}"
            handle = w.send_durable_inline_text("node-b", "queued")
            with pytest.raises(RuntimeError) as awaited:
                handle.await_ack(60000)
            assert str(awaited.value) == f"refused for good by the receiver: {why}"
            with pytest.raises(RuntimeError, match="^refused for good by the receiver: pqc_pending_strict_reject: "):
                handle.is_acknowledged()
            rows = engine.list_outbound(10, "failed")
            assert [(r["queue_id"], r["attempt_count"], r["last_error_class"], r["last_error_detail"])
                    for r in rows] == [(handle.queue_id, 1, "pqc_pending_strict_reject", why.split(": ", 1)[1])]
            assert w.peer_reachability("node-b")["http"]["ratio"] == 0.0
            metrics = w.metrics_snapshot()
            assert metrics["send_failures_total"] == {"http:pqc_pending_strict_reject": 2}
            assert metrics["durable_queue_depth"] == {"durable": 0}
            assert "http" not in metrics["transport_bytes_out_total"]
            assert metrics["peer_reachability_ratio"]["node-b:http"] == 0.0
            # The receiver refused both and handed nothing on.
            assert receiver.run("node.w.metrics_snapshot()['verify_failures_total']") == \
                {"pqc_pending_strict_reject": 2}
            assert receiver.run("node.texts") == []
        finally:
            receiver.stop()

"""What our node answers, over the mesh, to a peer built from the protocol's description alone (mesh_peer.py): every
text that comes on a link it accepted goes to dispatch, whether or not the link's opener identified itself, and is
answered back over that link: refused with dispatch's reason when its verdict is given, as an HTTPS request is
answered, and acknowledged once handled, with or without a message id; a byte-identical copy sent again on another
link hears the same there. Only the acknowledgement carries in_reply_to: a peer whose queue settles a row by any
envelope naming its body there (mesh_peer.DurableQueue) sends a refused text, or one whose handler raised, again, and
it is handled once. The peer's key is in the node's directory but never announced, so the node knows no destination
for it: every answer can only come back over the link. Our own sender, for its part, takes a receiver's answers that
name its text in their body."""

import base64
import json
import sqlite3
import threading
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import mesh_peer as mp
from node import wait_for


class Node:
    def __init__(self, w, engine, port, keys, db):
        self.w, self.engine, self.port, self.keys, self.db = w, engine, port, keys, db
        self.key = keys["indie"]
        self.key_id = w.signer_key_id()
        self.destination = bytes.fromhex(w.telvane_dest_hash_hex())
        self.texts = []
        self.subscription = None

    def take_texts(self):
        self.subscription = self.w.register_inline_text_handler(lambda sender, text: self.texts.append((sender, text)))

    def handled(self, text, timeout=30, sender="indie"):
        return wait_for(lambda: (sender, text) in self.texts, timeout)

    def recorded(self, message_key, timeout=30):
        """Whether the node's ledger of handled texts holds the peer's text of `message_key` (its message id, or
        "nonce:" and its nonce in hex), read from the engine's database as the node wrote it."""
        def held():
            with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True, timeout=30) as db:
                return db.execute("SELECT count(*) FROM wendril_handled_messages WHERE sender_key_id = 'indie' "
                                  "AND message_id = ?", (message_key,)).fetchone()[0] == 1
        return wait_for(held, timeout)


BOUND = 3  # the node's durable_ack_timeout_seconds: what a mesh send waits at most


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    """Our node, its directory holding the steward records of the keys "indie" (the peer's, never announced) and
    "announced" (of a peer that announces, to be sent to); the record of "late" is made, not stored (n.late_record)."""
    from peers import mesh_node, steward_keys

    base = tmp_path_factory.mktemp("mesh-answers")
    records, keys = steward_keys(base, ("indie", "announced", "late"))
    (base / "node").mkdir()
    stored = (records["indie"], records["announced"])
    with mesh_node(base / "node", stored, durable_ack_timeout_seconds=BOUND) as (engine, w, port):
        n = Node(w, engine, port, keys, base / "node" / "engine.db")
        n.late_record = records["late"]
        n.take_texts()
        yield n


@pytest.fixture
def peer(node):
    p = mp.MeshPeer("127.0.0.1", node.port, federation_private=node.key, federation_key_id="indie")
    yield p
    p.close()
    assert not p.errors, p.errors


def answer_on(link, node, envelope, message_type):
    """The node's next answer on `link`: an envelope of `message_type`, signed by the node, to the peer's key,
    answering `envelope`; its body. An attestation (its acknowledgement once handled) names the text's body hash in
    in_reply_to, a refusal only in its body."""
    data = link.received(timeout=60)
    assert data is not None, "no answer came back over the link"
    env = mp.parse_envelope(data)
    assert (env["message_type"], env["signing_key_id"], env["destination_key_id"]) == \
        (message_type, node.key_id, "indie")
    if message_type == "DeliveryAttestation":
        assert env["in_reply_to"] == mp.body_sha256(envelope)
    else:
        assert "in_reply_to" not in env
    assert mp.verify_envelope(data, node.engine.local_public_key_b64())
    body = env["body"]
    assert body["announcement_canonical_hash_base64"] == base64.b64encode(mp.body_sha256(envelope)).decode()
    assert body["peer_key_id"] == node.key_id and body["transport_id"] == "telvane"
    return body


@pytest.mark.parametrize("identification", ["given", "never given", "lost on the way"])
def test_a_text_on_any_link_is_handled_and_acknowledged_back_over_it(node, peer, identification):
    link = peer.open_link(node.destination, timeout=30)
    if identification == "lost on the way":
        lift = peer.drop_outgoing(lambda p: p.context == mp.CTX_LINKIDENTIFY)
    if identification != "never given":
        link.identify()
    if identification == "lost on the way":
        assert [p.context for p in peer.dropped] == [mp.CTX_LINKIDENTIFY]
        lift()
    text = f"identification {identification} {uuid.uuid4()}"
    envelope = mp.inline_text_envelope(node.key, "indie", node.key_id, text)
    assert link.send_resource(envelope, timeout=60)
    body = answer_on(link, node, envelope, "DeliveryAttestation")
    assert mp.verify_delivery_attestation(body)
    assert node.handled(text, timeout=0)  # handled before it was acknowledged


def test_a_durable_text_is_acknowledged_back_over_its_link_once_handled(node, peer):
    link = peer.open_link(node.destination, timeout=30)
    text = f"durable {uuid.uuid4()}"
    envelope = mp.inline_text_envelope(node.key, "indie", node.key_id, text, message_id=uuid.uuid4())
    assert link.send_resource(envelope, timeout=60)
    answer_on(link, node, envelope, "DeliveryAttestation")
    assert node.handled(text, timeout=0)  # handled before it was acknowledged


def test_a_receiver_without_a_handler_answers_with_its_refusal_and_reason(node, peer):
    node.subscription.unsubscribe()
    try:
        link = peer.open_link(node.destination, timeout=30)
        text = f"nobody takes this {uuid.uuid4()}"
        envelope = mp.inline_text_envelope(node.key, "indie", node.key_id, text)
        assert link.send_resource(envelope, timeout=60)
        body = answer_on(link, node, envelope, "DeliveryRefusalAttestation")
        assert body["refusal_reason"] == {"kind": "dispatch_refused", "reason": "no_consumer",
                                          "detail": "no handler or subscriber takes InlineText yet; retry later"}
        assert mp.verify_delivery_attestation(body, refusal=True)
    finally:
        node.take_texts()
    assert ("indie", text) not in node.texts
    # The same text again, now that a handler takes it: handled and acknowledged (its refusal kept nothing of it).
    assert link.send_resource(envelope, timeout=60)
    answer_on(link, node, envelope, "DeliveryAttestation")
    assert node.handled(text)


def test_a_text_whose_signature_fails_is_refused_back_over_its_link_only(node, peer):
    link = peer.open_link(node.destination, timeout=30)
    forged = mp.inline_text_envelope(Ed25519PrivateKey.generate(), "indie", node.key_id, "forged")
    assert link.send_resource(forged, timeout=60)
    body = answer_on(link, node, forged, "DeliveryRefusalAttestation")
    assert body["refusal_reason"]["kind"] == "dispatch_refused"
    assert body["refusal_reason"]["reason"] == "signature_mismatch"
    assert ("indie", "forged") not in node.texts


# What a text's first send hears, and so each byte-identical copy of it: the answer's type, its refusal reason (none
# for an attestation), and how often the text is handled. Each text is sent under the nonce and message id given.
COPIED = {
    "a text keyed by its nonce, handled": (lambda node, text, nonce, message_id: mp.inline_text_envelope(
        node.key, "indie", node.key_id, text, nonce=nonce), "DeliveryAttestation", None, 1),
    "a durable text, acknowledged once handled": (lambda node, text, nonce, message_id: mp.inline_text_envelope(
        node.key, "indie", node.key_id, text, message_id=message_id, nonce=nonce), "DeliveryAttestation", None, 1),
    "a text its sender's admission refuses": (lambda node, text, nonce, message_id: mp.inline_text_envelope(
        node.key, "indie", node.key_id, text, nonce=nonce, cohort_scope={"kind": "family"}),
        "DeliveryRefusalAttestation", "cohort_scope_violation", 0),
    "a text whose body is no text": (lambda node, text, nonce, message_id: mp.signed_envelope(
        node.key, "indie", node.key_id, "InlineText", {"words": text}, nonce=nonce),
        "DeliveryRefusalAttestation", "schema_invalid", 0),
}


@pytest.mark.parametrize("case", list(COPIED))
def test_a_copy_hears_over_its_own_link_what_the_first_heard(node, peer, case):
    """The same bytes sent again, each time on a new link, as a peer does whose answer was lost with its link: each
    copy is answered over its own link with the first's answer (a text acknowledged again, a refused text refused
    again for the same reason) and with nothing more, and no text is handed on twice."""
    build, answer_type, reason, handled = COPIED[case]
    text, nonce, message_id = f"{case} {uuid.uuid4()}", uuid.uuid4().bytes, uuid.uuid4()
    envelope = build(node, text, nonce, message_id)
    replays = node.w.metrics_snapshot()["verify_failures_total"].get("replay_detected", 0)
    link = peer.open_link(node.destination, timeout=30)
    assert link.send_resource(envelope, timeout=60)
    first = answer_on(link, node, envelope, answer_type)
    assert mp.verify_delivery_attestation(first, refusal=reason is not None)
    if reason is not None:
        assert (first["refusal_reason"]["kind"], first["refusal_reason"]["reason"]) == ("dispatch_refused", reason)
    if handled:
        assert node.handled(text)
        # Once handled, a text is recorded in the ledger (and then acknowledged): the copies are to meet it there,
        # not in its consumers' hands.
        ledger_key = str(message_id) if "message_id" in mp.parse_envelope(envelope)["body"] else "nonce:" + nonce.hex()
        assert node.recorded(ledger_key)
    for copy in range(2):
        link.close()
        link = peer.open_link(node.destination, timeout=30)
        assert link.send_resource(envelope, timeout=60)
        again = answer_on(link, node, envelope, answer_type)
        assert mp.verify_delivery_attestation(again, refusal=reason is not None)
        assert again.get("refusal_reason") == first.get("refusal_reason"), copy
        # Nothing else answers the copy: the link's next answer is the next text's.
        marker = f"after copy {copy} {uuid.uuid4()}"
        following = mp.inline_text_envelope(node.key, "indie", node.key_id, marker)
        assert link.send_resource(following, timeout=60)
        answer_on(link, node, following, "DeliveryAttestation")
        assert node.handled(marker)
    assert node.texts.count(("indie", text)) == handled
    if handled:
        assert node.w.metrics_snapshot()["verify_failures_total"]["replay_detected"] == replays + 2


def rooted_announced(node):
    """A peer of the key "announced" whose announce our node rooted: our node sends to it."""
    from peers import rooted_mesh_peer

    return rooted_mesh_peer(node.w, node.port, node.keys["announced"], "announced")


def test_a_send_the_peer_never_answers_waits_its_bound_without_a_stall_warning(node, capfd, monkeypatch):
    p = rooted_announced(node)
    try:
        capfd.readouterr()
        monkeypatch.setenv("WENDRIL_RUN_ASYNC_STALL_WARN_MS", "200")
        # The peer proves the text's resource and answers nothing.
        with pytest.raises(RuntimeError, match=f"no delivery attestation from announced within {BOUND}s: the text "
                                               "may or may not have arrived"):
            node.w.send_inline_text("announced", "never answered")
        assert p.received(timeout=10) is not None, "the text never reached the peer"
        assert "run_async stalled" not in capfd.readouterr().err
    finally:
        p.close()
    assert not p.errors, p.errors


# ---- a sender whose queue settles a row by any envelope naming its body in in_reply_to

def queued_to(node, peer, envelope):
    """A DurableQueue on `peer` with short waits (an acknowledgement waited for 2 s, a row due again 1 s after),
    holding `envelope` to our node; the queue and its row."""
    queue = mp.DurableQueue(peer, ack_timeout=2, retry_delay=1, backoff=1, backoff_max=2)
    return queue, queue.enqueue(node.key_id, node.destination, node.engine.local_public_key_b64(), envelope)


def refusals_of(queue, envelope):
    """The refusals the queue's peer heard of `envelope`: the reason of each, with whether it settled a row."""
    named = base64.b64encode(mp.body_sha256(envelope)).decode()
    return [(env["body"]["refusal_reason"]["reason"], settled) for env, settled in list(queue.answers)
            if env["message_type"] == "DeliveryRefusalAttestation" and
            env["body"]["announcement_canonical_hash_base64"] == named]


def no_handler(node):
    node.subscription.unsubscribe()
    return node.take_texts


def late_key(node):
    return lambda: node.engine.put_public_key(json.dumps({"record": json.loads(node.late_record)}))


# What keeps the text from being taken at first, by the key that signs it: what the case sets up, and returns the mend.
REFUSED_FOR_NOW = {
    "no_consumer": ("indie", no_handler),  # a handler registered later
    "unknown_key": ("late", late_key),     # the signer's key stored later
}


@pytest.mark.parametrize("reason", list(REFUSED_FOR_NOW))
def test_a_queued_text_refused_for_now_is_handled_once_after_the_mend(node, reason):
    key_id, hold_back = REFUSED_FOR_NOW[reason]
    mend, mended = hold_back(node), False
    peer = mp.MeshPeer("127.0.0.1", node.port, federation_private=node.keys[key_id], federation_key_id=key_id)
    queue = None
    try:
        text = f"refused {reason} first {uuid.uuid4()}"
        envelope = mp.inline_text_envelope(node.keys[key_id], key_id, node.key_id, text)
        queue, row = queued_to(node, peer, envelope)
        # Refused, and sent again: the refusal settles nothing.
        assert wait_for(lambda: len(refusals_of(queue, envelope)) >= 2, 60), queue.row(row)
        assert set(refusals_of(queue, envelope)) == {(reason, None)}
        assert queue.row(row)["status"] != "delivered"
        mend()
        mended = True
        done = queue.wait(row, timeout=60)
        assert done["status"] == "delivered", done
        assert mp.parse_envelope(done["ack_envelope_bytes"])["in_reply_to"] == mp.body_sha256(envelope)
        assert node.handled(text, timeout=0, sender=key_id)
        assert node.texts.count((key_id, text)) == 1
    finally:
        if not mended:
            mend()
        if queue is not None:
            queue.close()
        peer.close()
    assert not queue.errors and not peer.errors, (queue.errors, peer.errors)


def test_a_queued_text_whose_handler_raises_once_is_handled_on_the_repeat(node, peer):
    text = f"raises once {uuid.uuid4()}"
    calls = []

    def raises_once(sender, got):
        if got == text:
            calls.append(got)
            if len(calls) == 1:
                raise RuntimeError("not this time")
        node.texts.append((sender, got))

    node.subscription.unsubscribe()
    node.subscription = node.w.register_inline_text_handler(raises_once)
    envelope = mp.inline_text_envelope(node.key, "indie", node.key_id, text)
    queue, row = queued_to(node, peer, envelope)
    try:
        done = queue.wait(row, timeout=60)
    finally:
        queue.close()
        node.subscription.unsubscribe()
        node.take_texts()
    assert done["status"] == "delivered", done
    assert done["attempt_count"] >= 2 and len(calls) == 2
    assert node.texts.count(("indie", text)) == 1
    assert not queue.errors, queue.errors


# ---- our own sender, and the answers that name its text in their body

def answer_body(node, text_envelope, kind):
    if kind == "refusal":
        return "DeliveryRefusalAttestation", mp.delivery_answer_body(
            node.keys["announced"], "announced", mp.body_sha256(text_envelope),
            {"kind": "dispatch_refused", "reason": "no_consumer",
             "detail": "no handler or subscriber takes InlineText yet; retry later"})
    return "DeliveryAttestation", mp.delivery_answer_body(node.keys["announced"], "announced",
                                                         mp.body_sha256(text_envelope))


# How the receiver answers our text, and what our send_inline_text then does: returns, or raises with that text.
ANSWERS = {
    "taken, the text named in the body": ("taken", False, None),
    "refused, the text named in the body": (
        "refusal", False,
        "send_inline_text: refused by the receiver: no_consumer: no handler or subscriber takes InlineText "
        "yet; retry later"),
    "taken, as a receiver of an earlier release answers it (in_reply_to)": ("taken", True, None),
}


@pytest.fixture(scope="module")
def announced(node):
    p = rooted_announced(node)
    yield p
    p.close()
    assert not p.errors, p.errors


@pytest.mark.parametrize("case", list(ANSWERS))
def test_our_sender_takes_the_answer_that_names_its_text(node, announced, case):
    """Our ephemeral text says, in its resource's metadata, that it waits on the receiver's answer alone; the
    receiver's answer over the text's link ends the call at once: a refusal raises with the receiver's reason (it
    would raise 'no delivery attestation' only once the bound passed), an attestation returns the digest."""
    kind, with_in_reply_to, raised = ANSWERS[case]
    outcome = {}

    def send():
        try:
            outcome["digest"] = node.w.send_inline_text("announced", f"answered {case}")
        except RuntimeError as e:
            outcome["error"] = str(e)

    sender = threading.Thread(target=send)
    sender.start()
    got = announced.received(timeout=30)
    assert got is not None, "the text never reached the peer"
    link, data = got
    assert link.resource_metadata[link.completed_resources[-1][0]] == b"Wendril-Acknowledgement: none"
    message_type, body = answer_body(node, data, kind)
    answer = mp.signed_envelope(node.keys["announced"], "announced", node.key_id, message_type, body,
                                in_reply_to=mp.body_sha256(data) if with_in_reply_to else None)
    assert link.send_resource(answer, timeout=30)
    sender.join(timeout=60)
    if raised is None:
        assert outcome.get("digest") == mp.body_sha256(data).hex(), outcome
    else:
        assert outcome.get("error") == raised, outcome

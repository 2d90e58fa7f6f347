"""Our node's texts to a receiver built from the protocol's description alone (mesh_peer.py) whose connection to our
node fails: its interface is the protocol's TCP client, which keeps its links and what it is to send across the
loss, dials again and announces again on the new connection; its dispatch keeps the protocol's replay window and
answers each text it takes as the protocol's send does, over a new link of its own to our node. A text whose
connection fails under the receiver's proof, with one more frame of its answer's way lost after that, ends its call
with that answer, and each durable text is handled once; a link request our node makes after the reconnection and
the receiver never gets goes again. And a sender built from the protocol that gave a transfer up, our node's
requests for it lost, and advertises its next one on the same link."""

import contextlib
import threading
import uuid

import pytest

import mesh_peer as mp
from node import wait_for

BOUND = 60  # the node's durable_ack_timeout_seconds: what an ephemeral send waits at most for its answer
RECONNECT_S = 1  # the receiver's reconnect interval (the protocol's is configurable, 5 s unless set)


class Node:
    def __init__(self, w, engine, port, keys):
        self.w, self.engine, self.port, self.keys = w, engine, port, keys
        self.key_id = w.signer_key_id()
        self.destination = bytes.fromhex(w.telvane_dest_hash_hex())
        self.texts = []  # (sender, text) of every text our node's handler took
        self.lock = threading.Lock()
        self.subscription = w.register_inline_text_handler(self.on_text)

    def on_text(self, sender, text):
        with self.lock:
            self.texts.append((sender, text))

    def handled(self, text):
        with self.lock:
            return self.texts.count(("announced", text))


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    from peers import mesh_node, steward_keys

    base = tmp_path_factory.mktemp("mesh-reconnecting")
    records, keys = steward_keys(base, ("announced",))
    (base / "node").mkdir()
    with mesh_node(base / "node", records.values(), durable_ack_timeout_seconds=BOUND) as (engine, w, port):
        yield Node(w, engine, port, keys)


class Receiver:
    """The receiving side of the peer: its dispatch takes every text that arrives on any of its links, refuses a
    replay (the same signing key id and nonce within its window) before anything else and answers nothing to it,
    and answers every other text: a durable one (with a message id) with its acknowledgement (a DeliveryAttestation
    naming it in in_reply_to), an ephemeral one with an attestation naming it in its body. Each answer goes on a
    thread of its own once `ready()` holds, as the protocol's send makes it: a new link to our node (30 s for it to
    come up), the answer as one resource, and, should that fail, the same again a second later, at most five times.
    `taken` holds the text of every envelope dispatch took, `replays` of every one it refused."""

    def __init__(self, peer, node, ready=lambda: True):
        self.peer, self.node, self.ready = peer, node, ready
        self.window = mp.ReplayWindow()
        self.taken, self.replays, self.failed_answers, self.errors = [], [], [], []
        self._stop = threading.Event()
        self._answering = []
        self._dispatch = threading.Thread(target=self._run, name="receiver-dispatch", daemon=True)
        self._dispatch.start()

    def close(self):
        self._stop.set()
        self._dispatch.join(timeout=30)
        for t in list(self._answering):
            t.join(timeout=200)

    def _run(self):
        while not self._stop.is_set():
            got = self.peer.received(timeout=0.05)
            if got is None:
                continue
            try:
                self._take(got[1])
            except Exception as e:  # noqa: BLE001 - the dispatch outlives one bad envelope
                self.errors.append(f"{type(e).__name__}: {e}")

    def _take(self, data):
        env = mp.parse_envelope(data)
        if self.window.seen(env["signing_key_id"].encode(), env["nonce"]):
            self.replays.append(env["body"]["text"])
            return
        self.taken.append(env["body"]["text"])
        key = self.node.keys["announced"]
        body_hash = mp.body_sha256(data)
        durable = "message_id" in env["body"]
        answer = mp.signed_envelope(key, "announced", self.node.key_id, "DeliveryAttestation",
                                    mp.delivery_answer_body(key, "announced", body_hash),
                                    in_reply_to=body_hash if durable else None)
        t = threading.Thread(target=self._answer, args=(answer,), name="receiver-answer", daemon=True)
        self._answering.append(t)
        t.start()

    def _answer(self, answer):
        wait_for(self.ready, 60)
        for _ in range(5):
            try:
                link = self.peer.open_link(self.node.destination, timeout=30)
                if link.send_resource(answer, timeout=120):
                    return
            except (TimeoutError, ConnectionError):
                pass
            if self._stop.wait(1):
                break
        self.failed_answers.append(answer)


def send(node, kind, text):
    """Starts the text's send: a durable text's handle, or an ephemeral one's call on a thread of its own, whose
    outcome (the digest it returned, or the text of what it raised) lands in the returned dict."""
    if kind == "durable":
        return {"handle": node.w.send_durable_inline_text("announced", text)}
    outcome = {}

    def call():
        try:
            outcome["digest"] = node.w.send_inline_text("announced", text)
        except RuntimeError as e:
            outcome["error"] = str(e)
    outcome["caller"] = threading.Thread(target=call)
    outcome["caller"].start()
    return outcome


def answered(kind, sent):
    """Whether the text's send ended with its answer: a durable text acknowledged, an ephemeral call returned."""
    if kind == "durable":
        return sent["handle"].await_ack((BOUND + 60) * 1000)
    sent["caller"].join(timeout=BOUND + 60)
    return "digest" in sent


@contextlib.contextmanager
def reconnecting_receiver(node, relay, ready=None):
    """A peer of the key "announced" dialling our node through `relay`, rooted there, its interface reconnecting
    after RECONNECT_S, and its Receiver (answers going once `ready(peer)` holds); on exit both are closed, and the
    relay."""
    from peers import rooted_mesh_peer

    try:
        peer = rooted_mesh_peer(node.w, relay.port, node.keys["announced"], "announced",
                                reconnect_interval=RECONNECT_S)
        try:
            receiver = Receiver(peer, node, ready=(lambda: ready(peer)) if ready else (lambda: True))
            try:
                yield peer, receiver
            finally:
                receiver.close()
        finally:
            peer.close()
    finally:
        relay.close()


def assert_taken_once(peer, receiver, text):
    """The receiver's dispatch took the text once and refused no copy of it, and every answer it made went."""
    assert receiver.taken == [text], (receiver.taken, receiver.replays)
    assert not receiver.failed_answers
    assert not receiver.errors and not peer.errors, (receiver.errors, peer.errors)


# One frame of the answer's way lost after the cut, the first of its kind: whether it goes towards our node, and
# which it is. The last three make the answer come seconds after the cut (a frame sent again on its time-out).
AFTER_THE_CUT = {
    "nothing more": None,
    "the receiver's announce on the new connection": (True, lambda p: p.packet_type == mp.ANNOUNCE),
    "the answer's link request": (True, lambda p: p.packet_type == mp.LINKREQUEST),
    "our node's proof of that link": (False, lambda p: p.packet_type == mp.PROOF and p.context == mp.CTX_LRPROOF),
    "the answer's advertisement": (True, lambda p: p.context == mp.CTX_RESOURCE_ADV),
}

CUT_CASES = [pytest.param(lost, kind, id=f"{lost}-{kind}") for lost in AFTER_THE_CUT
             for kind in ("ephemeral", "durable")]


@pytest.mark.parametrize("lost, kind", CUT_CASES)
def test_a_text_cut_at_the_receivers_proof_ends_with_its_answer_with_a_frame_of_its_way_lost(node, kind, lost):
    """The connection fails as the receiver's proof of the text would pass (the proof lost with it): the receiver
    took the text, dials again, announces, and answers over a link of its own; one frame of that way is lost. The
    send ends with the answer, not raising for a text the receiver handled, and the text is handled once. The
    answer goes once the receiver saw its connection go: its link request then waits for the new connection, as
    the protocol's client keeps what is sent while it dials (a request sent into the failing connection is lost
    with it, and a second loss after it is two frames of the way)."""
    state = {"cut": False, "lost": AFTER_THE_CUT[lost] is None}
    towards, lose = AFTER_THE_CUT[lost] or (None, None)

    def cut(p, towards_node):
        if towards_node and p.context == mp.CTX_RESOURCE_PRF and state.get("armed") and not state["cut"]:
            state["cut"] = True
            return True
        return False

    def drop(p, towards_node):
        if state["cut"] and not state["lost"] and towards_node == towards and lose(p):
            state["lost"] = True
            return True
        return False

    relay = mp.SlowLossyRelay(node.port, 0, drop, cut=cut)
    text = f"{kind} cut at its proof, then {lost} {uuid.uuid4()}"
    with reconnecting_receiver(node, relay, ready=lambda peer: peer.connections >= 2 or not peer.connected) as (
            peer, receiver):
        state["armed"] = True
        sent = send(node, kind, text)
        assert answered(kind, sent), sent
        assert state["cut"] and len(relay.cuts) == 1, relay.cuts
        assert state["lost"], f"no frame lost: {lost}"
        assert peer.connections >= 2
    assert_taken_once(peer, receiver, text)


@pytest.mark.parametrize("kind", ["ephemeral", "durable"])
def test_a_link_request_the_receiver_never_gets_after_its_reconnection_goes_again(node, kind):
    """The receiver's connection failed and it dialled again; our node's first link request after that (of the
    next text) is lost. Our node sends that request again, the same link's, before the send's wait for its link
    ends, and the text goes over it: the send ends with its answer, and the text is handled once."""
    state = {"severed": False, "lost": False}

    def cut(p, towards_node):
        # The first frame either way once armed (the receiver's announce, say): the connection fails under it.
        if state.get("sever") and not state["severed"]:
            state["severed"] = True
            return True
        return False

    def drop(p, towards_node):
        if state["severed"] and not state["lost"] and not towards_node and p.packet_type == mp.LINKREQUEST:
            state["lost"] = True
            return True
        return False

    relay = mp.SlowLossyRelay(node.port, 0, drop, cut=cut)
    with reconnecting_receiver(node, relay) as (peer, receiver):
        state["sever"] = True
        peer.announce()
        # Announced to be rooted, then while armed, then on the new connection.
        assert wait_for(lambda: peer.connections >= 2 and sum(p.packet_type == mp.ANNOUNCE for p in peer.sent) >= 3,
                        30), "the receiver did not dial again"
        text = f"{kind} after a reconnection, its link request lost {uuid.uuid4()}"
        sent = send(node, kind, text)
        assert answered(kind, sent), sent
        assert state["lost"], "no link request was lost"
        requests = [p for p in peer.received_packets if p.packet_type == mp.LINKREQUEST]
        assert len(requests) == 1, requests
        lost = next(p for p in relay.dropped if p.packet_type == mp.LINKREQUEST)
        assert mp.link_id_from_request(lost.raw) == mp.link_id_from_request(requests[0].raw)
    assert_taken_once(peer, receiver, text)


@pytest.mark.xfail(strict=True, reason="our node holds the transfer its sender gave up until its own time-out, about "
                                       "a minute, and every transfer advertised on the link meanwhile fails at its "
                                       "sender")
def test_a_transfer_advertised_after_its_sender_gave_up_the_one_before_is_taken_up(node):
    """A sender built from the protocol keeps one link to our node. Our node's requests for the parts of its first
    text are lost until the sender gives that transfer up (its advertisement sent again three times, unanswered);
    the loss over, it advertises its next text on the same link, as the protocol lets a sender do once the link's
    transfer ended, and then the first again. Our node, still taking in the first, whose sender serves it no more,
    takes the next one up: both texts arrive and are handled once."""
    lossy = {"on": True}
    relay = mp.SlowLossyRelay(node.port, 0, lambda p, towards_node: (
        lossy["on"] and not towards_node and p.context == mp.CTX_RESOURCE_REQ))
    peer = mp.MeshPeer("127.0.0.1", relay.port, federation_private=node.keys["announced"],
                       federation_key_id="announced")
    texts = [f"given up by its sender {uuid.uuid4()}", f"advertised after it {uuid.uuid4()}"]
    first, following = (mp.inline_text_envelope(node.keys["announced"], "announced", node.key_id, text)
                        for text in texts)
    try:
        link = peer.open_link(node.destination, timeout=30)
        assert not link.send_resource(first, timeout=60), "the sender did not give its first transfer up"
        assert relay.dropped
        lossy["on"] = False
        assert link.send_resource(following, timeout=60), "the next transfer on the link failed at its sender"
        assert link.send_resource(first, timeout=60), "the first, sent again on the link, failed at its sender"
        assert wait_for(lambda: all(node.handled(text) for text in texts), 30), node.texts
    finally:
        peer.close()
        relay.close()
    assert [node.handled(text) for text in texts] == [1, 1]
    assert not peer.errors, peer.errors

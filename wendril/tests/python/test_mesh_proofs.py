"""Our node over the mesh with peers built from the protocol's description alone (mesh_peer.py) whose timing the
protocol allows and our node must meet: a sender whose queue looks for its resource's proof every 100 ms and only
then waits for the acknowledgement, a receiver whose proof comes seconds late, and a link whose round-trip packet is
lost. The peers' keys are in the node's directory: "indie" never announces (the node answers it over its links
alone), "announced" announces, and the node sends to it."""

import threading
import time
import uuid

import pytest

import mesh_peer as mp
from node import wait_for

BOUND = 30  # the node's durable_ack_timeout_seconds


class Node:
    def __init__(self, w, engine, port, keys):
        self.w, self.engine, self.port, self.keys = w, engine, port, keys
        self.key_id = w.signer_key_id()
        self.destination = bytes.fromhex(w.telvane_dest_hash_hex())
        self.public = engine.local_public_key_b64()
        self.texts = []
        self.lock = threading.Lock()
        self.subscription = w.register_inline_text_handler(self.on_text)

    def on_text(self, sender, text):
        with self.lock:
            self.texts.append((sender, text))

    def handled(self, sender, text):
        with self.lock:
            return self.texts.count((sender, text))


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    from peers import mesh_node, steward_keys

    base = tmp_path_factory.mktemp("mesh-proofs")
    records, keys = steward_keys(base, ("indie", "announced"))
    (base / "node").mkdir()
    with mesh_node(base / "node", records.values(), durable_ack_timeout_seconds=BOUND) as (engine, w, port):
        yield Node(w, engine, port, keys)


def rooted_announced(node, **settings):
    """A peer of the key "announced" whose announce our node rooted: our node sends to it."""
    from peers import rooted_mesh_peer

    return rooted_mesh_peer(node.w, node.port, node.keys["announced"], "announced", **settings)


def rooted_announced_via(node, port, **settings):
    """As rooted_announced, the peer dialling our node through `port` (a relay to it)."""
    from peers import rooted_mesh_peer

    return rooted_mesh_peer(node.w, port, node.keys["announced"], "announced", **settings)


def errors_in(err):
    return [line for line in err.splitlines() if " ERROR " in line]


@pytest.mark.parametrize("run", range(3))
def test_a_queue_built_from_the_protocol_settles_every_handled_text_on_its_first_attempt(node, capfd, run):
    """The queue's sender looks for its proof every 100 ms and only then waits for the acknowledgement, which it
    takes only for a row waiting for one, and its dispatch keeps the protocol's replay window: our node answers so
    that an acknowledgement is there when it looks, one the sender's window takes (a copy sent again goes in an
    envelope of its own, never as the bytes it saw). Every text is settled on its first attempt and handled once,
    and the sender's dispatch refuses nothing."""
    peer = mp.MeshPeer("127.0.0.1", node.port, federation_private=node.keys["indie"], federation_key_id="indie")
    queue = mp.ProtocolQueue(peer, ack_timeout=10, retry_delay=1, backoff=1, backoff_max=2)
    try:
        capfd.readouterr()
        texts = [f"polled for its proof {run}.{i} {uuid.uuid4()}" for i in range(10)]
        rows = [queue.enqueue(node.key_id, node.destination, node.public,
                              mp.inline_text_envelope(node.keys["indie"], "indie", node.key_id, text,
                                                      message_id=uuid.uuid4()))
                for text in texts]
        done = [queue.wait(row, timeout=60) for row in rows]
        assert [(d["status"], d["attempt_count"]) for d in done] == [("delivered", 1)] * 10, done
        assert [node.handled("indie", text) for text in texts] == [1] * 10
        assert errors_in(capfd.readouterr().err) == []
        assert [reason for reason, _ in queue.verify_failures] == []
    finally:
        queue.close()
        peer.close()
    assert not queue.errors and not peer.errors, (queue.errors, peer.errors)


def answer(link, data, node, acknowledges):
    """The peer's answer to the envelope `data` over `link`: a DeliveryAttestation naming it in in_reply_to (its
    acknowledgement) or only in its body (that it took it)."""
    body_hash = mp.body_sha256(data)
    body = mp.delivery_answer_body(node.keys["announced"], "announced", body_hash)
    envelope = mp.signed_envelope(node.keys["announced"], "announced", node.key_id, "DeliveryAttestation", body,
                                  in_reply_to=body_hash if acknowledges else None)
    return link.send_resource(envelope, timeout=30)


@pytest.mark.parametrize("attests", [True, False], ids=["attests", "does not attest"])
def test_a_receiver_whose_proof_comes_seven_seconds_late_keeps_its_link_and_gets_each_text_once(node, capfd, attests):
    """The receiver takes each text at once and proves it 7 s later, inside the wait the protocol gives a proof;
    it acknowledges a durable text once handled, and one that attests says at once that it took an ephemeral text.
    No link is closed, nothing goes twice, nothing is logged at ERROR, the durable text is acknowledged, and the
    ephemeral one is reported sent (or, where no attestation comes, as may or may not have arrived)."""
    peer = rooted_announced(node, proof_delay=7)
    try:
        capfd.readouterr()
        outcome = {}

        def send_ephemeral():
            try:
                outcome["digest"] = node.w.send_inline_text("announced", f"late proof {attests}")
            except RuntimeError as e:
                outcome["error"] = str(e)

        sender = threading.Thread(target=send_ephemeral)
        sender.start()
        got = peer.received(timeout=30)
        assert got is not None
        link, data = got
        if attests:
            assert answer(link, data, node, acknowledges=False)
        sender.join(timeout=BOUND + 10)
        if attests:
            assert outcome.get("digest") == mp.body_sha256(data).hex(), outcome
        else:
            assert "may or may not have arrived" in outcome.get("error", ""), outcome

        handle = node.w.send_durable_inline_text("announced", "late proof, durably")
        got = peer.received(timeout=30)
        assert got is not None
        durable_link, durable = got
        assert mp.parse_envelope(durable)["body"]["text"] == "late proof, durably"
        assert answer(durable_link, durable, node, acknowledges=True)
        assert handle.await_ack(BOUND * 1000)
        time.sleep(1)  # a copy, were one to come
        assert peer.received(timeout=0) is None
        assert link.state == mp.ACTIVE and durable_link.state == mp.ACTIVE
        assert not [p for p in peer.received_packets if p.context == mp.CTX_LINKCLOSE]
        assert errors_in(capfd.readouterr().err) == []
    finally:
        peer.close()
    assert not peer.errors, peer.errors


def test_a_lost_round_trip_packet_costs_the_first_text_nothing(node):
    """The round-trip packet is the last step of a link, which the protocol's sender sends again only ten seconds
    on: lost, our node takes the sender's first encrypted packet on the link for it, and the first text goes at
    once, is handled and attested."""
    peer = mp.MeshPeer("127.0.0.1", node.port, federation_private=node.keys["indie"], federation_key_id="indie")
    try:
        lift = peer.drop_outgoing(lambda p: p.context == mp.CTX_LRRTT, count=1)
        link = peer.open_link(node.destination, timeout=30)
        assert [p.context for p in peer.dropped] == [mp.CTX_LRRTT]
        lift()
        text = f"first on its link {uuid.uuid4()}"
        envelope = mp.inline_text_envelope(node.keys["indie"], "indie", node.key_id, text)
        started = time.monotonic()
        assert link.send_resource(envelope, timeout=30)
        data = link.received(timeout=30)
        assert data is not None, "no answer came back over the link"
        assert mp.parse_envelope(data)["in_reply_to"] == mp.body_sha256(envelope)
        assert time.monotonic() - started < 5  # not the ten seconds the round-trip packet waits to go again
        assert wait_for(lambda: node.handled("indie", text) == 1, 10)
    finally:
        peer.close()
    assert not peer.errors, peer.errors


@pytest.mark.parametrize("first, second", [("durable", "ephemeral"), ("ephemeral", "ephemeral")])
def test_a_part_lost_while_another_text_waits_costs_neither_text_at_a_round_trip_of_100_ms(node, first, second):
    """Our node sends a receiver built from the protocol, 50 ms away each way, two texts, the second queued behind
    the first on the link; one part of the first is lost. The receiver asks for it again when its window times
    out, which the protocol times on the round trip our node told it (at least half a second) until it has timed
    a part: the first transfer is its still, and is not cut for the one waiting behind it. Each text reaches the
    receiver, a durable one is acknowledged and an ephemeral one reported sent."""
    armed = threading.Event()
    relay = mp.SlowLossyRelay(node.port, 0.05, lambda p, towards_node: (
        not towards_node and p.context == mp.CTX_RESOURCE and armed.is_set() and (armed.clear() or True)))
    peer = rooted_announced_via(node, relay.port)
    got, outcomes, handles = {}, {}, {}
    try:
        texts = [(kind, f"{kind} {i} behind a lost part {uuid.uuid4()}") for i, kind in enumerate((first, second))]

        def send(kind, text):
            if kind == "durable":
                handles[text] = node.w.send_durable_inline_text("announced", text)
                return None

            def call():
                try:
                    outcomes[text] = node.w.send_inline_text("announced", text)
                except RuntimeError as e:
                    outcomes[text] = e
            caller = threading.Thread(target=call)
            caller.start()
            return caller

        armed.set()
        callers = [send(*texts[0])]
        assert wait_for(lambda: relay.dropped, 30)
        callers.append(send(*texts[1]))
        deadline = time.monotonic() + BOUND
        while len(got) < 2 and time.monotonic() < deadline:
            arrived = peer.received(timeout=0.5)
            if arrived is None:
                continue
            link, data = arrived
            envelope = mp.parse_envelope(data)
            text = envelope["body"]["text"]
            if text in dict(map(reversed, texts)):  # not a copy of an earlier case's
                got[text] = got.get(text, 0) + 1
            assert answer(link, data, node, acknowledges="message_id" in envelope["body"])
        for caller in callers:
            if caller is not None:
                caller.join(timeout=BOUND + 10)
        assert sorted(got) == sorted(text for _, text in texts), got
        for kind, text in texts:
            if kind == "durable":
                assert handles[text].await_ack(BOUND * 1000), text
            else:
                assert isinstance(outcomes.get(text), str), (text, outcomes.get(text))
        assert len(relay.dropped) == 1
    finally:
        peer.close()
        relay.close()
    assert not peer.errors, peer.errors

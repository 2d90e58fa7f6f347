"""Durable texts from our node to a receiver built from the mesh protocol's description alone (mesh_peer.py), whose
dispatch keeps the protocol's replay window: a text sent again under a fresh nonce passes that window, so each attempt
the receiver takes is handed on. Our node makes one attempt of a text at a time, and the next only once the earlier
one's outcome is known, however long its turn on the peer's link takes: six texts queued behind one another, the first
part of each transfer lost (each then waits for the receiver to ask for it again), each reach the receiver once and
are acknowledged. On both databases."""

import collections
import contextlib
import threading
import time
import uuid

import pytest

import mesh_peer as mp
from peers import engine_support, mesh_node, rooted_mesh_peer, steward_keys

BOUND = 60  # the node's durable_ack_timeout_seconds
BACKENDS = ["sqlite", "postgres"]


@pytest.fixture(scope="module")
def stewards(tmp_path_factory):
    """The steward record and Ed25519 key of "announced", the receiver's federation key."""
    return steward_keys(tmp_path_factory.mktemp("stewards"), ("announced",))


@contextlib.contextmanager
def node_on(backend, folder, records):
    """Our node on `backend`, its directory holding `records`, its mesh server on a free port: the Wendril object and
    the port."""
    if backend == "postgres" and not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() if backend == "postgres" else contextlib.nullcontext() as dsn:
        with mesh_node(folder, records.values(), dsn=dsn, durable_ack_timeout_seconds=BOUND) as (_, w, port):
            yield w, port


def first_part_of_each_transfer_lost():
    """A relay's loss rule: of every resource our node advertises to the peer, the first part the node sends."""
    advertised = threading.Event()

    def drop(packet, towards_node):
        if towards_node:
            return False
        if packet.context == mp.CTX_RESOURCE_ADV:
            advertised.set()
        elif packet.context == mp.CTX_RESOURCE and advertised.is_set():
            advertised.clear()
            return True
        return False
    return drop


def acknowledge(link, data, private, node_key_id):
    """The receiver's acknowledgement of the envelope `data` over `link`: a DeliveryAttestation naming it in
    in_reply_to."""
    body_hash = mp.body_sha256(data)
    body = mp.delivery_answer_body(private, "announced", body_hash)
    envelope = mp.signed_envelope(private, "announced", node_key_id, "DeliveryAttestation", body,
                                  in_reply_to=body_hash)
    return link.send_resource(envelope, timeout=30)


@pytest.mark.parametrize("backend", BACKENDS)
def test_six_durable_texts_each_behind_a_lost_part_reach_a_receiver_keeping_a_replay_window_once(
        tmp_path, stewards, backend):
    records, keys = stewards
    with node_on(backend, tmp_path, records) as (w, port):
        relay = mp.SlowLossyRelay(port, 0.05, first_part_of_each_transfer_lost())
        peer = rooted_mesh_peer(w, relay.port, keys["announced"], "announced")
        window = mp.ReplayWindow()
        handed_on = collections.Counter()

        def take(arrived):
            link, data = arrived
            envelope = mp.parse_envelope(data)
            if window.seen(envelope["signing_key_id"].encode(), envelope["nonce"]):
                return
            handed_on[envelope["body"]["text"]] += 1
            assert acknowledge(link, data, keys["announced"], w.signer_key_id())
        try:
            texts = [f"durable {i} behind the others {uuid.uuid4()}" for i in range(6)]
            handles = [w.send_durable_inline_text("announced", text) for text in texts]
            deadline = time.monotonic() + 4 * BOUND
            while not all(h.is_acknowledged() for h in handles) and time.monotonic() < deadline:
                arrived = peer.received(timeout=0.5)
                if arrived is not None:
                    take(arrived)
            assert all(h.is_acknowledged() for h in handles), handed_on
            # A copy, were one still on its way.
            while (arrived := peer.received(timeout=3)) is not None:
                take(arrived)
            assert handed_on == {text: 1 for text in texts}
            assert len(relay.dropped) >= len(texts)
        finally:
            peer.close()
            relay.close()
        assert not peer.errors, peer.errors

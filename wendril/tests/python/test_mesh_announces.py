"""What our node announces, as a peer built from the protocol's description alone (mesh_peer.py) hears it: every
announce of the node's destination carries its attestation, the ones its node makes on its own too. A peer that
connects anew (as it does once it, or our node, started again) roots the node from the announce made as the connection
comes up, and a peer that asks for the path from the answer; neither waits for the periodic announce, an hour away
here."""

import base64
import json

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import mesh_peer as mp


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    """Our node (its directory holds the record of the peer's key, "indie"), announcing once an hour, and how to
    start it again with the same mesh identity."""
    import wendril
    from free_ports import started_on_free_ports
    from peers import Peer, local_engine

    base = tmp_path_factory.mktemp("mesh-announces")
    side = Peer(str(base / "indie"), "indie", "steward")
    record = side.record["key_record"]
    side.stop()
    key = Ed25519PrivateKey.from_private_bytes((base / "indie" / "ed25519.seed").read_bytes())
    (base / "node").mkdir()
    with local_engine(base / "node") as engine:
        engine.put_public_key(json.dumps({"record": json.loads(record)}))

        class Node:
            w = None
            port = None

            def start(self):
                def started(port):
                    return wendril.init_wendril_runtime(engine, str(base / "node" / "mesh" / "identity"),
                                                        listen_addr=f"127.0.0.1:{port}",
                                                        hybrid_policy="ed25519_fallback",
                                                        announce_interval_seconds=3600), port
                self.w, self.port = started_on_free_ports(started)
                self.destination = bytes.fromhex(self.w.telvane_dest_hash_hex())

            def attested(self, announce):
                """Whether the announce's attestation roots it: the node's federation key signed it, for the
                node's key id and the transport key that signed the announce."""
                attestation = announce.attestation()
                keys = self.w.transport_identity_pubkeys()
                return (attestation is not None
                        and attestation["federation_key_id"] == self.w.signer_key_id()
                        and base64.b64decode(attestation["transport_identity_pubkey"]) == announce.ed25519_public
                        == base64.b64decode(keys["ed25519_pub_base64"])
                        and mp.verify_announce_attestation(
                            attestation, base64.b64decode(engine.local_public_key_b64())))

        n = Node()
        n.key = key
        n.start()
        yield n
        n.w.close()


def heard_from(node, peer, how):
    """The first announce of the node's destination the peer hears, made as its connection came up ("connection")
    or in answer to its path request ("path request")."""
    if how == "path request":
        peer.request_path(node.destination)
    return peer.wait_for_announce(lambda a: a.destination_hash == node.destination
                                  and a.path_response == (how == "path request"), timeout=30)


@pytest.mark.parametrize("how", ["connection", "path request"])
def test_every_announce_the_node_makes_carries_its_attestation(node, how):
    peer = mp.MeshPeer("127.0.0.1", node.port, federation_private=node.key, federation_key_id="indie")
    try:
        announce = heard_from(node, peer, how)
        assert announce is not None, f"no announce of the node's destination came by {how}"
        assert node.attested(announce), announce.app_data
    finally:
        peer.close()
    assert not peer.errors, peer.errors


def test_a_peer_that_connects_again_after_the_node_restarted_roots_it_from_the_connections_announce(node):
    """The peer rooted the node before; the node starts again with its mesh identity, and the peer, connecting again
    with its own identity, hears the restarted node's attestation as the connection comes up."""
    identity = mp.Identity.generate()
    first = mp.MeshPeer("127.0.0.1", node.port, identity=identity, federation_private=node.key,
                        federation_key_id="indie")
    try:
        assert node.attested(heard_from(node, first, "connection"))
    finally:
        first.close()
    destination = node.destination
    node.w.close()
    node.start()
    assert node.destination == destination
    again = mp.MeshPeer("127.0.0.1", node.port, identity=identity, federation_private=node.key,
                        federation_key_id="indie")
    try:
        announce = heard_from(node, again, "connection")
        assert announce is not None and node.attested(announce)
    finally:
        again.close()
    assert not first.errors and not again.errors, first.errors + again.errors

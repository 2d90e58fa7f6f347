"""Two deployments in two processes joined only by the mesh on loopback TCP
(HTTPS off): each stores the other's self-signed steward record, so that the
peer's announce roots, and then texts travel as mesh resources."""

import contextlib

import pytest

from peers import engine_support, started_pair


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    # Stewards, so that each one's record roots in the other's directory.
    # The default announce interval: the node that starts first is rooted
    # when it answers the later one's first announce.
    with started_pair(tmp_path_factory.mktemp("mesh"), ("mesh-a", "mesh-b"), "start_mesh", "steward") as (a, b, _):
        # Each has rooted the other's announce, and reached it: a text of
        # its own was attested.
        assert len(a.run('node.reach("mesh-b")')) == 64
        assert len(b.run('node.reach("mesh-a")')) == 64
        yield a, b


def test_a_durable_text_is_acknowledged_over_the_mesh(pair):
    a, b = pair
    assert a.run("""
h = node.w.send_durable_inline_text("mesh-b", "over the mesh")
[h.await_ack(60000), h.is_acknowledged()]
""") == [True, True]
    assert b.run('wait_for(lambda: ["mesh-a", "over the mesh"] in node.texts)')
    item = b.run('[i for i in node.feed if i["signing_key_id"] == "mesh-a"][0]')
    assert item["transport_id"] == "telvane" and item["destination_key_id"] == "mesh-b"


def test_an_inline_text_goes_back_and_each_side_knows_the_others_identity(pair):
    a, b = pair
    assert len(b.run('node.w.send_inline_text("mesh-a", "back again")')) == 64
    assert a.run('wait_for(lambda: ["mesh-b", "back again"] in node.texts)')
    assert a.run('list(node.w.peer_reachability("mesh-b"))') == ["telvane"]
    assert a.run("node.w.telvane_dest_hash_hex()") != b.run("node.w.telvane_dest_hash_hex()")


def test_the_mesh_forgets_a_peer_at_once_when_the_operator_replaces_its_key_row(tmp_path):
    with started_pair(tmp_path, ("mesh-c", "mesh-d"), "start_mesh", "steward") as (a, b, _):
        # Each side reached the other: a text of each attested (rooting alone counts as no reach).
        assert len(a.run('node.reach("mesh-d")')) == 64
        assert len(b.run('node.reach("mesh-c")')) == 64
        assert len(a.run('node.w.send_inline_text("mesh-d", "before")')) == 64
        # mesh-d's row replaced by a row of another key under its key id, on the operator's word (a record
        # signed by nobody: a signed one names its own key id): what rooted it no longer holds.
        a.run("""
import json
record = json.loads(node.engine.lookup_public_key("mesh-c"))
record.update(key_id="mesh-d", identity_ref="ref-mesh-d", scrub_key_id="mesh-d", registration_envelope={},
              original_content_hash="00" * 32, scrub_signature_classical="")
for member in ("pubkey_ml_dsa_65_base64", "scrub_signature_pqc", "pqc_completed_at"):
    record.pop(member, None)
node.engine.put_public_key(json.dumps({"record": record}), replace=True)
""")
        refused = a.run("""
try:
    node.w.send_inline_text("mesh-d", "after")
    outcome = "sent"
except RuntimeError as e:
    outcome = str(e)
outcome
""")
        assert "no Telvane destination known for destination_key_id=mesh-d" in refused, refused
        assert not b.run('["mesh-c", "after"] in node.texts')


# What keeps the receiver from taking the sender's durable text at first: its settings at its start, and the code
# with which its operator mends that.
HELD_BACK = {
    "no_consumer": (dict(with_handler=False), "node.handle = node.w.register_inline_text_handler(node.on_text)\nTrue"),
    "unknown_key": (dict(store_peer=False), "node.store_peer_record()"),
}

# Sends texts to mesh-r until one is answered: the sender has rooted the receiver's announce. The send's outcome.
ANSWERED = """
outcome = [None]
def answered():
    try:
        outcome[0] = node.w.send_inline_text("mesh-r", "are you there")
    except RuntimeError as e:
        outcome[0] = str(e)
    return "no Telvane destination known" not in outcome[0]
wait_for(answered, 60, 0.2)
outcome[0]
"""


@pytest.mark.parametrize("backend", ["sqlite", "postgres"])
@pytest.mark.parametrize("reason", list(HELD_BACK))
def test_a_durable_text_refused_over_the_mesh_goes_again_with_its_back_off(tmp_path, reason, backend):
    """The receiver refuses the sender's durable text over the mesh for a reason its operator mends: the sender's row
    names the refusal at once, as over HTTPS, and goes again with its back-off instead of waiting out its
    acknowledgement's wait (300 s here); once mended, the text is handled once and acknowledged."""
    if backend == "postgres" and not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    held, mend = HELD_BACK[reason]
    database = engine_support.pg_clone() if backend == "postgres" else contextlib.nullcontext()
    with database as dsn, started_pair(tmp_path, ("mesh-s", "mesh-r"), "start_mesh", "steward", dsns=(dsn, None),
                                       second=held, durable_ack_timeout_seconds=300) as (a, b, _):
        assert f"refused by the receiver: {reason}: " in a.run(ANSWERED)
        a.run('h = node.w.send_durable_inline_text("mesh-r", "refused at first")\nTrue')
        named = a.run(f"""
row = lambda: node.engine.outbound_status(h.queue_id)
wait_for(lambda: row()["last_error_class"] == {reason!r}, 60)
row()
""")
        assert named["last_error_class"] == reason, named
        assert named["last_error_detail"].startswith(("no handler or subscriber takes InlineText yet",
                                                      "unknown signing key: mesh-s")), named
        assert named["status"] != "delivered" and named["ack_envelope_bytes"] is None, named
        assert not b.run('["mesh-s", "refused at first"] in node.texts')
        assert b.run(mend)
        assert a.run("h.await_ack(60000)")
        assert b.run('wait_for(lambda: ["mesh-s", "refused at first"] in node.texts)')
        assert b.run('node.texts.count(["mesh-s", "refused at first"])') == 1
        done = a.run("row()")
        assert done["status"] == "delivered" and done["attempt_count"] >= 2, done

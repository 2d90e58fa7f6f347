"""Replication from Python: two deployments, each in a process of its own and
joined over HTTPS with mutual TLS, converge once start_replication runs their
rounds; the handle counts and stops its pairs; what cannot run is refused."""

import pytest

from test_two_nodes import pair  # noqa: F401  (the two listening deployments)

# Run in node-a's process: an attestation by node-a about node-b, signed with
# node-a's own key, stored only there. Its envelope names what it says:
# node-b holds no trust grant for node-a, and takes from it only what its
# signature proves.
ATTEST = """
import hashlib, json, uuid, base64
envelope = {"dimension": "quality:helpfulness:v1", "attested_key_id": "node-b", "attestation_type": "scores",
            "attesting_key_id": "node-a"}
canonical = node.engine.canonicalize_envelope_for_signing(json.dumps(envelope))
record = {"attestation_id": str(uuid.uuid4()), "attesting_key_id": "node-a", "attested_key_id": "node-b",
          "attestation_type": "scores", "asserted_at": "2026-01-01T00:00:00Z", "attestation_envelope": envelope,
          "original_content_hash": hashlib.sha256(canonical).hexdigest(),
          "scrub_signature_classical": base64.b64encode(node.engine.local_sign(canonical)).decode(),
          "scrub_key_id": "node-a", "scrub_timestamp": "2026-01-01T00:00:00Z", "daskor_row_hash": "ignored"}
node.engine.put_attestation(json.dumps({"attestation": record}))
record["attestation_id"]
"""


def held(peer):
    peer.run("import json\nNone")
    return peer.run('[a["attestation_id"] for a in json.loads(node.engine.list_attestations_by("node-a"))]')


def test_two_engines_converge_and_stop_ends_the_rounds(pair):
    a, b = pair
    made = a.run(ATTEST)
    b.run("import json\nNone")
    assert held(b) == []
    # b answers the rounds a begins; a begins one at once and then every second.
    b.run('rb = node.w.start_replication([], cadence_seconds=1)\nrb.register_peer("node-a", "attestation")')
    a.run('ra = node.w.start_replication([("node-b", "attestation"), ("node-b", "key")], cadence_seconds=1)\nNone')
    assert b.run(f"wait_for(lambda: {made!r} in [x['attestation_id'] for x in "
                 "json.loads(node.engine.list_attestations_by('node-a'))])")
    assert a.run("ra.registered_count()") == 2
    assert a.run('ra.register_peer("node-b", "key")\nra.registered_count()') == 2
    assert a.run('ra.register_peer("node-c", "location_proof")\nra.registered_count()') == 3
    assert a.run("ra.stop()") is None
    assert a.run("ra.stop()") is None  # at once
    assert a.run('ra.register_peer("node-d", "key")\nra.registered_count()') == 0
    # Stopped: a record made now stays where it was made.
    later = a.run(ATTEST)
    b.run("rb.stop()")
    assert later not in held(b)


@pytest.mark.parametrize("call, error", [
    ('node.w.start_replication([("node-b", "key")], cadence_seconds=0)', "cadence must be at least 1 second"),
    ('node.w.start_replication([("node-b", "Key")])', "unknown EnvelopeKind: Key (valid: key, "),
    # Only the ten trust kinds replicate; the list of them ends with location_proof.
    ('node.w.start_replication([("node-b", "partner_record")])',
     "unknown EnvelopeKind: partner_record (valid: key, attestation, revocation, identity_occurrence, family, "
     "community, identity_occurrence_revocation, family_membership_revocation, community_membership_revocation, "
     "location_proof\\)\n"),
    ('node.w.start_replication([]).register_peer("node-b", "organization")',
     "unknown EnvelopeKind: organization (valid: key, "),
    ('node.w.start_replication([("node-b", "key", "x")])', "argument 'peers'"),
    ('node.w.start_replication("node-b")', "peers"),
    # A list of key ids where the pairs go.
    ('node.w.start_replication(["node-b"])',
     "argument 'peers': each entry is a .peer_key_id, kind. pair of texts, such as .*; got 'node-b'"),
    ('node.w.start_replication([], cadence_seconds=-1)', "can't convert negative int to unsigned"),
])
def test_what_cannot_run_is_refused(pair, call, error):
    a, _ = pair
    with pytest.raises(AssertionError, match="Error: .*" + error.replace("(", r"\(")):
        a.run(call)


def test_an_empty_list_starts_with_no_pairs(pair):
    a, _ = pair
    assert a.run("h = node.w.start_replication([])\nn = h.registered_count()\nh.stop()\nn") == 0


def test_a_second_start_while_one_runs_is_refused_and_one_after_its_stop_starts(pair):
    """One replication runs on a Wendril object: a second start would leave its pairs' answers to whichever took the
    object's frames last, and both sides would refuse the other's frames every round."""
    a, _ = pair
    a.run('first = node.w.start_replication([("node-b", "key")], cadence_seconds=3600)\nNone')
    with pytest.raises(AssertionError, match="ValueError: replication already runs on this Wendril object: "):
        a.run('node.w.start_replication([("node-b", "attestation")], cadence_seconds=3600)')
    assert a.run("first.registered_count()") == 1
    assert a.run("first.stop()") is None
    assert a.run('again = node.w.start_replication([("node-b", "attestation")], cadence_seconds=3600)\n'
                 'n = again.registered_count()\nagain.stop()\nn') == 1
    # A replication whose every handle was dropped has ended: another starts.
    assert a.run('node.w.start_replication([("node-b", "key")], cadence_seconds=3600)\nimport gc\ngc.collect()\n'
                 'again = node.w.start_replication([], cadence_seconds=3600)\nn = again.registered_count()\n'
                 'again.stop()\nn') == 0

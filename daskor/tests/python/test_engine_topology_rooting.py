"""root_binding, provenance_chain, federation_directory_query and
delegates_to_graph on SQLite and PostgreSQL, over key rows and attestations
written as a host writes them."""

import base64
import json
import time

import pytest

import daskor
from topology_support import Signer, store  # noqa: F401  (store: the fixture)

STEWARD, AGENT, DEVICE, OTHER = Signer(1), Signer(2), Signer(3), Signer(4)


@pytest.fixture
def engine(store):
    return daskor.Engine(store.dsn, "k")


def three_links(store, **device_changes):
    """steward (self-signed) <- agent <- device, the device row changeable."""
    device = dict(key_id="device", own=DEVICE, signer_id="agent", signer=AGENT)
    device.update(device_changes)
    return [store.key_row("steward", STEWARD, "steward", STEWARD, identity_type="steward"),
            store.key_row("agent", AGENT, "steward", STEWARD),
            store.key_row(**device)]


def verdict(engine, key_id, pub):
    return json.loads(engine.root_binding(key_id, pub))


def test_a_chain_of_three_signed_links_roots_in_its_steward(store, engine):
    store.run(three_links(store))
    text = engine.root_binding("device", DEVICE.pub_b64)
    assert text.startswith('{"verdict":"confirmed","chain":{"key_id":"device","chain":[{"key_id":"device",')
    chain = json.loads(text)["chain"]
    assert [link["key_id"] for link in chain["chain"]] == ["device", "agent", "steward"]
    assert [link["is_self_signed"] for link in chain["chain"]] == [False, False, True]
    assert chain["terminates_at_steward_bootstrap"] is True
    first = chain["chain"][0]
    assert list(first) == ["key_id", "pubkey_ed25519_base64", "identity_type", "identity_ref",
                           "original_content_hash", "scrub_signature_classical", "scrub_key_id", "scrub_timestamp",
                           "is_self_signed"]  # absent optional members left out
    assert first["scrub_timestamp"] == "2026-01-01T00:00:00+00:00"
    assert json.loads(engine.provenance_chain("device")) == chain


@pytest.mark.parametrize("name, changes, expected", [
    ("content hash of other bytes",
     {"content_hash": "11" * 32},
     {"reason": "unsigned_provenance_link", "key_id": "device", "signed_by_key_id": "agent",
      "detail": "original_content_hash mismatch"}),
    ("signed by another key than its signer's",
     {"signer": OTHER},
     {"reason": "unsigned_provenance_link", "key_id": "device", "signed_by_key_id": "agent",
      "detail": "verify_hybrid_crypto"}),
])
def test_a_broken_signature_anywhere_rejects_the_binding(store, engine, name, changes, expected):
    store.run(three_links(store, **changes))
    assert verdict(engine, "device", DEVICE.pub_b64) == {"verdict": "rejected", **expected}, name
    # The chain read does not judge signatures.
    assert len(json.loads(engine.provenance_chain("device"))["chain"]) == 3


def test_rejections_that_end_the_walk(store, engine):
    store.run([
        store.key_row("a", AGENT, "b", OTHER),
        store.key_row("b", OTHER, "a", AGENT),
        store.key_row("root", STEWARD, "root", STEWARD, identity_type="Steward"),
        store.key_row("below-root", DEVICE, "root", STEWARD),
    ])
    store.run([store.key_row("orphan", DEVICE, "gone", OTHER)], unchecked=True)
    cases = [
        ("unknown", DEVICE.pub_b64, {"reason": "unknown_key_id", "key_id": "unknown"}, "rooting_unknown_key_id"),
        ("a", AGENT.pub_b64, {"reason": "cycle_detected", "key_id": "a"}, "rooting_cycle_detected"),
        ("orphan", DEVICE.pub_b64, {"reason": "broken_provenance_link", "key_id": "orphan",
                                    "missing_parent_key_id": "gone"}, "rooting_broken_provenance_link"),
        ("below-root", DEVICE.pub_b64, {"reason": "not_rooted_at_steward", "key_id": "root",
                                        "identity_type": "Steward"}, None),
        ("a", AGENT.pub_b64 + " ", {"reason": "pubkey_mismatch", "key_id": "a",
                                    "claimed_pubkey_ed25519_base64": AGENT.pub_b64 + " ",
                                    "directory_pubkey_ed25519_base64": AGENT.pub_b64}, "rooting_cycle_detected"),
    ]
    for key_id, pub, expected, chain_error in cases:
        assert verdict(engine, key_id, pub) == {"verdict": "rejected", **expected}, key_id
        if chain_error is None:
            assert json.loads(engine.provenance_chain(key_id))["terminates_at_steward_bootstrap"] is False
        else:
            with pytest.raises(daskor.VistrelQueryError, match=f"^provenance_chain: {chain_error}$"):
                engine.provenance_chain(key_id)


def test_a_strangers_self_made_steward_and_its_child_root_nothing_until_the_operator_confirms_it(store, engine):
    """Rows a peer without a trust grant gave (from_anchor false) are judged by the directory's one rule, which
    ingest holds too: the steward calls itself one, and no trust anchor says it is; the operator's put of its
    record makes it this directory's, and its child roots through it."""
    false = "0" if store.dialect == "sqlite" else "FALSE"
    store.run([store.key_row("fake-steward", STEWARD, "fake-steward", STEWARD, identity_type="steward"),
               store.key_row("fake-child", AGENT, "fake-steward", STEWARD),
               f"UPDATE {store.table('federation_keys')} SET from_anchor = {false} "
               "WHERE key_id IN ('fake-steward', 'fake-child')"])
    rejected = {"verdict": "rejected", "reason": "not_rooted_at_steward", "key_id": "fake-steward",
                "identity_type": "steward"}
    for key_id, pub in [("fake-steward", STEWARD.pub_b64), ("fake-child", AGENT.pub_b64)]:
        assert verdict(engine, key_id, pub) == rejected, key_id
    # The chain read does not judge: it is the rows as stored.
    assert json.loads(engine.provenance_chain("fake-child"))["terminates_at_steward_bootstrap"] is True
    engine.put_public_key(json.dumps({"record": json.loads(engine.lookup_public_key("fake-steward"))}))
    for key_id, pub in [("fake-steward", STEWARD.pub_b64), ("fake-child", AGENT.pub_b64)]:
        assert verdict(engine, key_id, pub)["verdict"] == "confirmed", key_id


def test_sixty_four_links_at_most(store, engine):
    # k0 <- k1 <- ... <- k65, k65 a self-signed steward.
    rows = [store.key_row("k65", STEWARD, "k65", STEWARD, identity_type="steward")]
    rows += [store.key_row(f"k{i}", AGENT, f"k{i + 1}", AGENT if i < 64 else STEWARD) for i in range(65)]
    store.run(rows)
    confirmed = verdict(engine, "k2", AGENT.pub_b64)
    assert confirmed["verdict"] == "confirmed" and len(confirmed["chain"]["chain"]) == 64
    assert verdict(engine, "k1", AGENT.pub_b64) == {"verdict": "rejected", "reason": "over_depth", "max_depth": 64}
    with pytest.raises(daskor.VistrelQueryError, match="^provenance_chain: rooting_over_depth$"):
        engine.provenance_chain("k0")


def test_a_key_registered_as_the_host_registers_it_roots_in_itself(store, tmp_path):
    seed = tmp_path / "seed"
    seed.write_bytes(bytes(range(32)))
    engine = daskor.Engine(store.dsn, "k", local_key_id="steward-key", local_key_path=str(seed))
    engine.register_federation_key("steward", "the steward", registration_envelope_json='{"role": "root"}')
    confirmed = verdict(engine, "steward-key", engine.local_public_key_b64())
    assert confirmed["verdict"] == "confirmed"
    assert [link["key_id"] for link in confirmed["chain"]["chain"]] == ["steward-key"]
    # A key it signs for another identity roots through it.
    store.run([store.key_row("agent", AGENT, "steward-key", LocalSigner(engine))])
    assert verdict(engine, "agent", AGENT.pub_b64)["verdict"] == "confirmed"


def test_a_key_completed_with_its_post_quantum_half_still_roots(store, tmp_path):
    for name, byte in [("ed", 1), ("pq", 2)]:
        (tmp_path / name).write_bytes(bytes([byte]) * 32)
    engine = daskor.Engine(store.dsn, "k", local_key_id="steward-key", local_key_path=str(tmp_path / "ed"),
                           local_pqc_key_id="steward-pq", local_pqc_key_path=str(tmp_path / "pq"))
    engine.register_federation_key("steward", "the steward")
    deadline = time.monotonic() + 30
    link = json.loads(engine.provenance_chain("steward-key"))["chain"][0]
    while "scrub_signature_pqc" not in link and time.monotonic() < deadline:
        time.sleep(0.05)
        link = json.loads(engine.provenance_chain("steward-key"))["chain"][0]
    assert link["pubkey_ml_dsa_65_base64"] == engine.local_pqc_public_key_b64()
    assert verdict(engine, "steward-key", engine.local_public_key_b64())["verdict"] == "confirmed"


class LocalSigner:
    """The engine's local key as a topology_support signer."""

    def __init__(self, engine):
        self.engine = engine
        self.pub_b64 = engine.local_public_key_b64()

    def sign_b64(self, data):
        return base64.b64encode(self.engine.local_sign(data)).decode()


def t(second):
    return f"2026-01-01T00:00:{second:02d}+00:00"


def z(second):
    return f"2026-01-01T00:00:{second:02d}Z"


def test_trust_topology_built_by_hand(store, engine):
    keys = ["s", "x", "y", "d", "w"]
    rows = [store.key_row(k, AGENT, k, AGENT) for k in keys]
    rows += [
        store.attestation_row("s", "x", "scores", t(3), {"dimension": "q"}, 0.5),
        store.attestation_row("s", "x", "scores", t(1), {"dimension": "q"}),
        store.attestation_row("s", "x", "scores", t(2), {"dimension": "q"}, 2.0),
        store.attestation_row("s", "x", "scores", t(4), {"dimension": "p"}),
        store.attestation_row("s", "y", "scores", t(5), "not an object", 1.0),
        store.attestation_row("s", "w", "scores", t(6), {}, 3.0),
        store.attestation_row("s", "w", "withdraws", t(7)),
        store.attestation_row("s", "w", "recants", t(8)),
        store.attestation_row("d", "s", "delegates_to", t(9), {"dimension": "other"}),  # names s: delegated
        store.attestation_row("s", "x", "Scores", t(10)),  # no such type
    ]
    store.run(rows)

    def node(k):
        return {"key_id": k, "identity_type": "agent", "identity_ref": f"ref-{k}"}

    def edge(to, purpose, weight, granted, kind="delegated", revoked=None):
        e = {"from_key": to, "to_key": "s", "purpose": purpose, "scope": purpose, "weight": weight,
             "edge_type": kind, "granted_at": granted}
        if revoked:
            e["revoked_at"] = revoked
        return e

    topology = engine.federation_directory_query('{"granter_key": "s"}')
    assert json.loads(topology) == {
        "nodes": [node("s"), node("x"), node("y")],
        "edges": [edge("x", "p", 1.0, z(4)), edge("x", "q", 3.5, z(1)), edge("y", "", 1.0, z(5))],
    }
    assert '"weight":1.0,' in topology
    with_revoked = json.loads(engine.federation_directory_query('{"granter_key": "s", "include_revoked": true}'))
    assert edge("w", "", 3.0, z(6), "adversarial", z(8)) in with_revoked["edges"]
    assert node("w") in with_revoked["nodes"]
    narrowed = json.loads(engine.federation_directory_query(
        '{"granter_key": "s", "grantee_key": "x", "purpose": "q"}'))
    assert narrowed == {"nodes": [node("s"), node("x")], "edges": [edge("x", "q", 3.5, z(1))]}
    by_grantee = json.loads(engine.federation_directory_query('{"grantee_key": "y"}'))
    assert by_grantee["edges"] == [edge("y", "", 1.0, z(5))]
    assert engine.federation_directory_query('{"granter_key": ""}') == '{"nodes":[],"edges":[]}'


@pytest.mark.parametrize("filter_json, error, message", [
    ("{}", ValueError, "^federation_invalid_argument: "),
    ('{"purpose": "q", "granter_key": null}', ValueError, "^federation_invalid_argument: "),
    ('{"granter_key": 1}', ValueError, "^FederationDirectoryFilter decode: "),
    ("[", ValueError, "^FederationDirectoryFilter decode: "),
])
def test_trust_topology_refusals(engine, filter_json, error, message):
    with pytest.raises(error, match=message):
        engine.federation_directory_query(filter_json)


def test_delegation_graph_built_by_hand(store, engine):
    keys = ["a", "b", "c", "d", "e"]
    rows = [store.key_row(k, AGENT, k, AGENT) for k in keys]
    rows += [
        store.attestation_row("a", "b", "delegates_to", t(1), {"scope": 7, "dimension": "ops",
                                                               "evidence_refs": ["r1", 2, "r2"]}),
        store.attestation_row("a", "c", "delegates_to", t(2), {"evidence_refs": "r3"}),
        store.attestation_row("a", "b", "withdraws", t(3)),
        store.attestation_row("a", "b", "recants", t(4)),
        store.attestation_row("c", "b", "withdraws", t(5)),  # another key's withdrawal: no effect on a -> b
        store.attestation_row("b", "d", "delegates_to", t(6), {"scope": "s"}),
        store.attestation_row("c", "d", "delegates_to", t(7)),
        store.attestation_row("d", "e", "delegates_to", t(8)),
        store.attestation_row("d", "a", "delegates_to", t(9)),  # back to the start: an edge, no second read
    ]
    store.run(rows)
    a_b = {"from_key": "a", "to_key": "b", "scope": "ops", "granted_at": z(1), "evidence_refs": ["r1", "r2"],
           "withdrawn_by": {"key_id": "a", "withdrawn_at": z(4), "kind": "recants"}, "depth": 1}
    a_c = {"from_key": "a", "to_key": "c", "scope": "", "granted_at": z(2), "evidence_refs": [], "depth": 1}
    b_d = {"from_key": "b", "to_key": "d", "scope": "s", "granted_at": z(6), "evidence_refs": [], "depth": 2}
    c_d = {"from_key": "c", "to_key": "d", "scope": "", "granted_at": z(7), "evidence_refs": [], "depth": 2}
    d_a = {"from_key": "d", "to_key": "a", "scope": "", "granted_at": z(9), "evidence_refs": [], "depth": 3}
    d_e = {"from_key": "d", "to_key": "e", "scope": "", "granted_at": z(8), "evidence_refs": [], "depth": 3}
    cases = [
        (0, []),
        (1, [a_b, a_c]),
        (2, [a_b, a_c, b_d, c_d]),
        (3, [a_b, a_c, b_d, c_d, d_a, d_e]),
    ]
    for depth, edges in cases:
        assert json.loads(engine.delegates_to_graph("a", depth)) == {"root_key": "a", "max_depth": depth,
                                                                     "edges": edges}, depth
    assert json.loads(engine.delegates_to_graph(from_key="a", max_depth=1000))["max_depth"] == 16
    assert engine.delegates_to_graph("e", 5) == '{"root_key":"e","max_depth":5,"edges":[]}'
    with pytest.raises(ValueError, match="^federation_invalid_argument: "):
        engine.delegates_to_graph("", 3)
    with pytest.raises(OverflowError):
        engine.delegates_to_graph("a", -1)

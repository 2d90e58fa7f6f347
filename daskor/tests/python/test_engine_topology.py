"""The topology methods of Engine on SQLite and PostgreSQL: admission of
organizations, memberships and partner records with their histories and
feeds; families; identity occurrences; and the two coordination helpers."""

import copy
import datetime
import json

import pytest

import daskor
from topology_support import Signer, jcs, store  # noqa: F401  (store: the fixture)

ROOT, ADMIN, OUTSIDER, THIRD = Signer(11), Signer(12), Signer(13), Signer(14)
KEY_DIRECTORY = json.dumps([
    {"member_id": "root", "ed25519_public_key_base64": ROOT.pub_b64},
    {"member_id": "admin", "ed25519_public_key_base64": ADMIN.pub_b64},
    {"member_id": "outsider", "ed25519_public_key_base64": OUTSIDER.pub_b64},
])
ROOTS = '["root"]'


@pytest.fixture
def engine(store):
    return daskor.Engine(store.dsn, "k")


def rfc3339(moment):
    return moment.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def signed(record, signer):
    record = copy.deepcopy(record)
    record["ed25519_signature_base64"] = signer.sign_b64(jcs(record["signed_envelope"]))
    return record


def organization(attestation_id, attester, signer, asserted_at="2026-01-01T00:00:00Z", **changes):
    record = {"attestation_id": attestation_id, "org_id": "org-1", "name": "Org One", "org_type": "internal",
              "status": "active", "asserted_at": asserted_at, "attesting_key_id": attester,
              "signed_envelope": {"org_id": "org-1", "by": attester, "n": attestation_id}}
    record.update(changes)
    return json.dumps({"organization": signed(record, signer)})


def membership(attestation_id, user, attester, signer, role="org_admin", status="active"):
    envelope = {"role": role, "status": status, "user_id": user, "org_id": "org-1", "attesting_key_id": attester}
    record = {"attestation_id": attestation_id, "user_id": user, "org_id": "org-1", "role": role, "status": status,
              "asserted_at": "2026-01-01T00:00:00Z", "attesting_key_id": attester, "signed_envelope": envelope}
    return json.dumps({"org_membership": signed(record, signer)})


def test_organizations_are_admitted_on_a_signed_chain_of_authority(engine):
    put = engine.put_organization
    # The root steward needs no grant.
    assert put(organization("o-1", "root", ROOT), KEY_DIRECTORY, ROOTS) is None
    # An attester that is no steward and holds no grant.
    with pytest.raises(ValueError, match="^federation_operational_authority: "):
        put(organization("o-2", "admin", ADMIN), KEY_DIRECTORY, ROOTS)
    # A grant signed by the steward gives the authority; one signed by a key
    # without authority does not.
    engine.put_org_membership(membership("m-1", "admin", "root", ROOT), KEY_DIRECTORY, ROOTS)
    assert put(organization("o-2", "admin", ADMIN), KEY_DIRECTORY, ROOTS) is None
    with pytest.raises(ValueError, match="^federation_operational_authority: "):
        engine.put_org_membership(membership("m-2", "outsider", "outsider", OUTSIDER), KEY_DIRECTORY, ROOTS)
    # A record whose own signature does not verify under its attester's key.
    with pytest.raises(ValueError, match="^federation_operational_authority: "):
        put(organization("o-3", "root", OUTSIDER), KEY_DIRECTORY, ROOTS)
    # Re-submitting an attestation_id with other content changes nothing.
    assert put(organization("o-1", "root", ROOT, name="Renamed"), KEY_DIRECTORY, ROOTS) is None
    rows = json.loads(engine.list_organizations_for("org-1"))
    assert [(r["attestation_id"], r["name"]) for r in rows] == [("o-1", "Org One"), ("o-2", "Org One")]
    assert "parent_org_id" not in rows[0] and len(rows[0]["daskor_row_hash"]) == 64
    assert [r["user_id"] for r in json.loads(engine.list_org_memberships_for("org-1"))] == ["admin"]


@pytest.mark.parametrize("name, record, error, code", [
    ("a minute too far ahead", lambda: organization(
        "o-9", "root", ROOT, asserted_at=rfc3339(datetime.datetime.now(datetime.timezone.utc)
                                                 + datetime.timedelta(seconds=400))),
     ValueError, "federation_clock_skew_violation"),
    ("a billing id in the envelope", lambda: organization(
        "o-9", "root", ROOT, signed_envelope={"customer": "cus_1"}), ValueError,
     "federation_payment_processor_identifier"),
])
def test_organization_refusals_store_nothing(engine, name, record, error, code):
    with pytest.raises(error, match=f"^{code}: "):
        engine.put_organization(record(), KEY_DIRECTORY, ROOTS)
    assert engine.list_organizations_for("org-1") == "[]", name


def test_arguments_decode_in_order(engine):
    with pytest.raises(ValueError, match="^SignedOrganization JSON decode: "):
        engine.put_organization("{", "not even looked at", "{}")
    with pytest.raises(ValueError, match="^key_directory JSON decode: "):
        engine.put_organization(organization("o-1", "root", ROOT), "{}", "{}")
    with pytest.raises(ValueError, match="^root_stewards JSON decode: "):
        engine.put_organization(organization("o-1", "root", ROOT), KEY_DIRECTORY, "{}")
    with pytest.raises(ValueError, match="^SignedOrgMembership JSON decode: "):
        engine.put_org_membership("[]", KEY_DIRECTORY, ROOTS)
    with pytest.raises(ValueError, match="^SignedPartnerRecord JSON decode: "):
        engine.put_partner_record("{}", "[]")
    with pytest.raises(TypeError):
        engine.put_organization(organization("o-1", "root", ROOT), KEY_DIRECTORY)


ROSTER = json.dumps([
    {"member_id": "root", "ed25519_public_key_base64": ROOT.pub_b64, "role": "founder"},
    {"member_id": "admin", "ed25519_public_key_base64": ADMIN.pub_b64, "role": "founder"},
    {"member_id": "third", "ed25519_public_key_base64": THIRD.pub_b64, "role": "member"},
])


def partner_record(attestation_id, revision, signers, threshold=2, envelope=None):
    envelope = {"license_id": "lic-1", "revision": revision} if envelope is None else envelope
    record = {"attestation_id": attestation_id, "license_id": "lic-1", "partner_id": "p-1", "org_id": "org-1",
              "license_type": "standard", "max_autonomy_tier": "A2", "requires_supervisor": True,
              "deployment_limit": 5, "offline_grace_hours": 24, "status": "active", "revision": revision,
              "issued_at": "2026-01-01T00:00:00Z", "expires_at": "2027-01-01T00:00:00Z",
              "asserted_at": f"2026-01-0{revision % 9 + 1}T00:00:00Z", "signed_envelope": envelope}
    signatures = [{"member_id": name, "ed25519_signature_base64": signer.sign_b64(jcs(envelope))}
                  for name, signer in signers]
    return json.dumps({"partner_record": record, "steward_signatures": signatures, "threshold": threshold})


def test_partner_records_on_a_steward_quorum(engine):
    two = [("root", ROOT), ("admin", ADMIN)]
    cases = [
        ("quorum of two founders", partner_record("p-1", 5, two), None),
        ("same revision again", partner_record("p-2", 5, two), "federation_partner_record_rollback"),
        ("one founder twice", partner_record("p-3", 6, [("root", ROOT), ("root", ROOT)]),
         "federation_operational_authority"),
        ("a member's signature does not count", partner_record("p-3", 6, [("root", ROOT), ("third", THIRD)]),
         "federation_operational_authority"),
        ("threshold above the founders", partner_record("p-3", 6, two, threshold=3),
         "federation_operational_authority"),
        ("unsorted set-valued array",
         partner_record("p-3", 6, two, envelope={"capabilities_granted": ["b", "a"]}),
         "federation_set_semantics_unsorted"),
        ("next revision", partner_record("p-3", 6, two), None),
    ]
    for name, record, code in cases:
        if code is None:
            assert engine.put_partner_record(record, ROSTER) is None, name
        else:
            with pytest.raises(ValueError, match=f"^{code}: "):
                engine.put_partner_record(record, ROSTER)
    assert [r["revision"] for r in json.loads(engine.list_partner_records_for("lic-1"))] == [5, 6]
    signed_rows = json.loads(engine.list_signed_partner_records_since(None, 10))
    assert [list(r) for r in signed_rows] == [["partner_record", "steward_signatures", "threshold"]] * 2
    assert signed_rows[0]["threshold"] == 2 and len(signed_rows[0]["steward_signatures"]) == 2


def test_histories_and_feeds(engine):
    at = {"o-a": "2026-03-01T00:00:02Z", "o-b": "2026-03-01T00:00:01Z", "o-c": "2026-03-01T00:00:03Z"}
    for attestation_id, asserted_at in at.items():
        engine.put_organization(organization(attestation_id, "root", ROOT, asserted_at=asserted_at),
                                KEY_DIRECTORY, ROOTS)

    def ids(text):
        return [r["attestation_id"] for r in json.loads(text)]

    # By business id: attestation_id order, whatever the assertion times.
    assert ids(engine.list_organizations_for("org-1")) == ["o-a", "o-b", "o-c"]
    assert engine.list_organizations_for("org-2") == "[]"
    feeds = [
        (None, 10, ["o-b", "o-a", "o-c"]),
        ("", 10, ["o-b", "o-a", "o-c"]),
        ("2026-03-01T00:00:01Z", 10, ["o-a", "o-c"]),
        ("2026-03-01T02:00:01+02:00", 10, ["o-a", "o-c"]),
        ("2026-03-01 00:00:01z", 10, ["o-a", "o-c"]),
        ("2026-03-01T00:00:00.999999Z", 1, ["o-b"]),
        (None, 0, []),
        (None, 4294967295, ["o-b", "o-a", "o-c"]),
    ]
    for since, limit, expected in feeds:
        assert ids(engine.list_organizations_since(since, limit)) == expected, (since, limit)
        assert engine.list_org_memberships_since(since, limit) == "[]"
    assert engine.list_partner_records_since(since_rfc3339=None, limit=5) == "[]"
    for bad in ["2026-03-01", "2026-03-01T00:00:00", "2026-03-01T00:00:00Z x"]:
        with pytest.raises(ValueError, match="^since_rfc3339 parse: "):
            engine.list_organizations_since(bad, 1)
    for method in [engine.list_organizations_since, engine.list_signed_partner_records_since]:
        for limit in [-1, 4294967296]:
            with pytest.raises(OverflowError):
                method(None, limit)


def test_a_closed_engine_refuses_before_parsing(engine):
    engine.close()
    with pytest.raises(daskor.EngineClosed):
        engine.list_organizations_since("not a time", 1)
    with pytest.raises(daskor.EngineClosed):
        engine.lookup_identity_for_occurrence_json("x")


def family(key="fam", members=("alice",), protocol="majority", **changes):
    payload = {"family_key_id": key, "family_name": "The Family",
               "members": [{"key_id": m, "joined_at": "2026-01-01T00:00:00+01:00"} for m in members],
               "founded_at": "2026-01-01T00:00:00.250Z", "consensus_protocol": protocol, "daskor_row_hash": "x"}
    payload.update(changes)
    return json.dumps(payload)


def register(store, *key_ids):
    signer = Signer(21)
    store.run([store.key_row(k, signer, k, signer) for k in key_ids])


def test_families(store, engine):
    register(store, "fam", "fam-2", "alice")
    assert engine.put_family_json(family()) is None
    stored = json.loads(engine.lookup_family_json("fam"))
    assert list(stored) == ["family_key_id", "family_name", "members", "founded_at", "consensus_protocol",
                            "consensus_protocol_entrenched", "daskor_row_hash"]
    assert stored["members"] == [{"key_id": "alice", "joined_at": "2025-12-31T23:00:00Z"}]
    assert stored["founded_at"] == "2026-01-01T00:00:00.250Z"
    assert stored["consensus_protocol_entrenched"] is False and stored["daskor_row_hash"] != "x"
    assert engine.lookup_family_json("nobody") is None
    engine.put_family_json(family("fam-2", ("bob", "alice"), "quorum:2/3"))
    assert [f["family_key_id"] for f in json.loads(engine.list_families_for_member_json("alice"))] == ["fam", "fam-2"]
    assert engine.list_families_for_member_json("Alice") == "[]"
    refusals = [
        (family(), RuntimeError, "^federation_backend: "),  # the same family again
        (family("unregistered"), ValueError, "^federation_invalid_argument: "),
        (family("fam-3", protocol="Majority"), ValueError, "^federation_consensus_protocol_malformed: "),
        (family("fam-3", protocol="quorum:3/2"), ValueError, "^federation_consensus_protocol_malformed: "),
        (family("fam-3", protocol="weighted:"), ValueError, "^federation_consensus_protocol_malformed: "),
        (json.dumps({k: v for k, v in json.loads(family()).items() if k != "daskor_row_hash"}), ValueError,
         "^family decode: "),
        # Texts one backend would store and the other refuse, refused alike.
        (family("F\u0000"), ValueError, "^family_key_id holds a NUL byte$"),
        (family("fam-3", ("al\u0000ice",)), ValueError, r"^members\[0\]\.key_id holds a NUL byte$"),
        (family("fam-3", family_name="n" * 100000), ValueError,
         "^family_name is 100000 bytes, above the 65536 bytes free text may hold$"),
        (family("f" * 10000), ValueError, "^family_key_id is 10000 bytes, above the 1024 bytes an identifier may hold$"),
    ]
    for payload, error, message in refusals:
        with pytest.raises(error, match=message):
            engine.put_family_json(payload)
    assert engine.lookup_family_json("fam-3") is None


def occurrence(identity="id-1", occ="occ-1", device_class="phone", **changes):
    payload = {"identity_key_id": identity, "occurrence_key_id": occ, "device_class": device_class,
               "asserted_at": "2026-01-01T00:00:00Z", "daskor_row_hash": ""}
    payload.update(changes)
    return json.dumps(payload)


def test_identity_occurrences(store, engine):
    register(store, "id-1", "occ-1", "occ-2", "id-2")
    assert engine.put_identity_occurrence_json(occurrence(occ="occ-2", device_class="service")) is None
    engine.put_identity_occurrence_json(occurrence(valid_until="2025-01-01T00:00:00Z"))
    listed = json.loads(engine.list_identity_occurrences_for_json("id-1"))
    assert [o["occurrence_key_id"] for o in listed] == ["occ-1", "occ-2"]
    assert list(listed[0]) == ["identity_key_id", "occurrence_key_id", "device_class", "asserted_at", "valid_until",
                               "daskor_row_hash"]
    assert len(listed[0]["daskor_row_hash"]) == 64
    assert json.loads(engine.lookup_identity_for_occurrence_json("occ-2"))["identity_key_id"] == "id-1"
    assert engine.lookup_identity_for_occurrence_json("id-1") is None
    assert engine.list_identity_occurrences_for_json("nobody") == "[]"
    refusals = [
        (occurrence(occ="occ-1"), RuntimeError, "^federation_backend: "),  # the pair again
        (occurrence(identity="id-2", device_class="Phone"), ValueError, "^federation_device_class_rejected: "),
        (occurrence(identity="id-2", device_class=""), ValueError, "^federation_device_class_rejected: "),
        (occurrence(identity="unregistered"), ValueError, "^federation_invalid_argument: "),
        (occurrence(identity="id-2", encryption_pubkeys={"x25519_base64": "AAAA", "ml_kem_768_base64": "AAAA"}),
         ValueError, "^federation_invalid_argument: "),
        (json.dumps({"identity_key_id": "id-2"}), ValueError, "^identity_occurrence decode: "),
    ]
    for payload, error, message in refusals:
        with pytest.raises(error, match=message):
            engine.put_identity_occurrence_json(payload)
    assert engine.list_identity_occurrences_for_json("id-2") == "[]"


def test_coordination_helpers_need_no_engine(engine):
    constants = daskor.Engine.verify_coord_constants_json()
    assert constants == ('{"bounded_staleness_secs":300,"n_regions":3,"quorum_write_threshold":2,'
                         '"regions":["us","eu","apac"],"revocation_cache_ttl_secs":30,"tau_normal_secs":60,'
                         '"tau_partial_secs":300}')
    engine.close()
    assert engine.verify_coord_constants_json() == constants

    def ballot(weight, at, digest):
        return json.dumps({"quorum_weight": weight, "signed_timestamp": at, "canonical_bytes_hash": digest})

    compare = daskor.Engine.verify_coord_compare_for_merge
    cases = [
        (ballot(3, "2026-01-01T00:00:00Z", "b"), ballot(2, "2026-01-02T00:00:00Z", "a"), -1),
        (ballot(2, "2026-01-01T00:00:01Z", "b"), ballot(2, "2026-01-01T00:00:00Z", "a"), -1),
        (ballot(2, "2026-01-01T12:00:00+02:00", "b"), ballot(2, "2026-01-01T10:00:00Z", "a"), 1),
        (ballot(2, "2026-01-01T00:00:00Z", "ab"), ballot(2, "2026-01-01T00:00:00Z", "abc"), -1),
        (ballot(2, "2026-01-01T00:00:00Z", "ab"), ballot(2, "2026-01-01T00:00:00Z", "ab"), 0),
    ]
    for a, b, expected in cases:
        assert compare(a, b) == expected, (a, b)
        assert compare(a_json=b, b_json=a) == -expected
    with pytest.raises(ValueError, match="^a_json decode: "):
        compare('{"quorum_weight": 1}', "{")
    with pytest.raises(ValueError, match="^b_json decode: "):
        compare(ballot(1, "2026-01-01T00:00:00Z", "a"), '{"quorum_weight": 1}')

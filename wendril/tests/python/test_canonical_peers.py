"""The canonical bootstrap peers init_wendril_runtime writes into the directory, on a SQLite file and on PostgreSQL:
every peer is judged before any is written, and the list is written whole or not at all, so a start refused for
one peer leaves no key row and no peer row of any of them."""

import base64
import json
import os
import re
import subprocess

import pytest

import daskor
import wendril
from peers import Peer, engine_support, free_port


def ed25519_public_b64():
    """A usable Ed25519 public key of a fresh pair (the last 32 bytes of its DER public key)."""
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519"], capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem, capture_output=True,
                         check=True).stdout
    return base64.b64encode(der[-32:]).decode()


KEYS = [ed25519_public_b64() for _ in range(3)]


@pytest.fixture(params=["sqlite", "postgres"])
def engine(request, tmp_path):
    with open(tmp_path / "seed", "wb") as f:
        f.write(os.urandom(32))
    if request.param == "postgres":
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        database = engine_support.pg_clone()
        dsn = database.__enter__()
    else:
        database, dsn = None, engine_support.sqlite_migrated(tmp_path / "engine.db")
    daskor.reset_engine()
    e = daskor.Engine(dsn, "platform", local_key_id="self", local_key_path=str(tmp_path / "seed"))
    try:
        yield e
    finally:
        wendril._close_all()
        e.close()
        daskor.reset_engine()
        if database is not None:
            database.__exit__(None, None, None)


def start(engine, peers):
    return wendril.init_wendril_runtime(engine, identity_path="/nonexistent", disable_telvane=True,
                                        https_listen_addr=f"127.0.0.1:{free_port()}", https_dev_self_signed=True,
                                        canonical_bootstrap_peers=peers)


def peer(key_id, pubkey, **fields):
    return dict({"key_id": key_id, "pubkey_ed25519_base64": pubkey}, **fields)


def written(engine, key_id):
    """Whether the key row or the peer row of `key_id` exists."""
    return engine.lookup_public_key(key_id) is not None or engine.peer_metadata_for_json(key_id) is not None


def test_a_refused_list_writes_no_peer_of_it(engine):
    first, second, other = KEYS
    # A key the directory holds under another Ed25519 key: refused only once the write reads it.
    start(engine, [peer("held", other)]).close()
    wendril._close_all()
    refusals = [
        ("a description past free text's bound on the second peer",
         [peer("boot-0", first, alias="zero"), peer("boot-1", second, alias="boot", description="d" * (10 << 20))],
         r"^reseed_canonical_bootstrap_peers: notes is 10485760 bytes, above the 65536 bytes free text may hold "
         r"\(kind=federation_text_refused\)$"),
        ("a key id past an identifier's bound on the second peer",
         [peer("boot-0", first), peer("k" * 2000, second)],
         r"^reseed_canonical_bootstrap_peers: key_id is 2000 bytes, above the 1024 bytes an identifier may hold "),
        ("an alias holding a NUL on the second peer",
         [peer("boot-0", first), peer("boot-1", second, alias="a\u0000b")],
         r"^reseed_canonical_bootstrap_peers: alias holds a NUL byte "),
        ("a small-order Ed25519 key on the second peer",
         [peer("boot-0", first), peer("boot-1", "AQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")],
         r'^reseed_canonical_bootstrap_peers: invalid argument: peer "boot-1": public_key parse: '),
        ("a key that is no base64 on the first peer",
         [peer("boot-0", first[:-2] + "!="), peer("boot-1", second)],
         r'^reseed_canonical_bootstrap_peers: invalid argument: peer "boot-0": public_key_base64 decode: '),
        ("a key id the directory holds with another key, after two that would pass",
         [peer("boot-0", first, alias="zero", description="first"), peer("boot-1", second), peer("held", first)],
         r"^reseed_canonical_bootstrap_peers: conflicts with existing row: key_id held already exists with "
         r"different pubkey \(kind=federation_conflict\): the directory holds another Ed25519 key for \"held\" "
         rf"\({re.escape(other)}\) than its canonical_bootstrap_peers entry gives \({re.escape(first)}\)"),
    ]
    for name, peers, message in refusals:
        with pytest.raises(RuntimeError, match=message):
            start(engine, peers)
        for key_id in ("boot-0", "boot-1"):
            assert not written(engine, key_id), name
    held = json.loads(engine.lookup_public_key("held"))
    assert held["pubkey_ed25519_base64"] == other


def test_an_admitted_list_writes_every_peer_with_its_alias_and_notes(engine):
    peers = [peer("boot-0", KEYS[0], alias="zero", description="the first", transport_hint="tel:0"),
             peer("boot-1", KEYS[1])]
    start(engine, peers).close()
    zero = json.loads(engine.peer_metadata_for_json("boot-0"))
    assert (zero["alias"], zero["notes"], zero["transport_identity"]) == ("zero", "the first", "tel:0")
    one = json.loads(engine.peer_metadata_for_json("boot-1"))
    assert (one.get("alias"), one.get("notes")) == (None, None)
    # The same list again is no refusal and leaves the peers as they were.
    start(engine, peers).close()
    again = json.loads(engine.peer_metadata_for_json("boot-0"))
    assert (again["alias"], again["notes"], again["transport_identity"]) == ("zero", "the first", "tel:0")


def record_of(folder, key_id):
    """The self-signed key record a deployment of `key_id` in `folder` makes of keys of its own."""
    deployment = Peer(str(folder), key_id)
    deployment.stop()
    return json.loads(deployment.record["key_record"])


def test_a_start_after_a_peer_moved_or_made_new_keys_names_the_mend_that_lets_it_start(engine, tmp_path):
    """A peer's operator gives its new URL, or its new key, in the canonical entry: the start is refused, naming what
    this side's operator does first; done, the start writes the entry."""
    first, second = record_of(tmp_path / "first", "moved"), record_of(tmp_path / "second", "moved")
    old, new = "https://old.example:8443/wendril/inbound", "https://new.example:8443/wendril/inbound"
    engine.put_public_key(json.dumps({"record": first}))
    start(engine, [peer("moved", first["pubkey_ed25519_base64"], alias="m", transport_hint=old)]).close()
    moved_url = ('reseed_canonical_bootstrap_peers: conflicts with existing row: peer_metadata row for key_id moved '
                 'already exists with different transport_identity (kind=federation_conflict): the directory holds '
                 'the peer "moved" under another transport_hint (its URL) than its canonical_bootstrap_peers entry '
                 'gives; if the peer moved, let its peer row go first with engine.remove_peer_record("moved", False), '
                 'which keeps its key and drops its alias, trust, notes and policy (set them again once started), '
                 'then start with the new entry (docs/peers.md)')
    new_keys = ('reseed_canonical_bootstrap_peers: conflicts with existing row: key_id moved already exists with '
                'different pubkey (kind=federation_conflict): the directory holds another Ed25519 key for "moved" '
                f'({first["pubkey_ed25519_base64"]}) than its canonical_bootstrap_peers entry gives '
                f'({second["pubkey_ed25519_base64"]}); if the peer made new keys, put its new signed record '
                "in the row's place first (engine.put_public_key(json.dumps({\"record\": record}), replace=True)), "
                "then start with the entry of its new key")
    cases = [
        ("a new URL", first, new, moved_url, lambda: engine.remove_peer_record("moved", False)),
        ("no URL any more", first, None, moved_url, lambda: engine.remove_peer_record("moved", False)),
        ("new keys", second, None, new_keys,
         lambda: engine.put_public_key(json.dumps({"record": second}), replace=True)),
    ]
    for n, (name, record, url, refusal, mend) in enumerate(cases):
        # A peer before it in the list, which the refused start does not write either.
        entry = [peer(f"beside-{n}", KEYS[2]), peer("moved", record["pubkey_ed25519_base64"],
                                                     **({"transport_hint": url} if url else {}))]
        with pytest.raises(RuntimeError) as raised:
            start(engine, entry)
        assert str(raised.value) == refusal, name
        assert not written(engine, f"beside-{n}"), name
        mend()
        start(engine, entry).close()
        row = json.loads(engine.peer_metadata_for_json("moved"))
        assert row.get("transport_identity") == url, name
        assert json.loads(engine.lookup_public_key("moved"))["pubkey_ed25519_base64"] == \
            record["pubkey_ed25519_base64"], name

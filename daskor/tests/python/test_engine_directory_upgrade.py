"""The first open of a store by this version judges the key rows an earlier version stored, on SQLite and
PostgreSQL: a self-signed steward the earlier version took as a trust anchor's with nothing to show it (and what
was stored under it) loses that standing, keeps verifying its own signatures, and is named once with its mend;
the operator's peers, a key it granted trust, a steward an anchor gave after V125 and this engine's own chain keep
theirs; the operator's put of the record confirms it."""

import json

import pytest

import engine_support
from topology_support import Signer, Store, quote

STEWARD, CHILD, PEER, GRANTED, LATER, OWN, OWN_CHILD = (Signer(b) for b in (41, 42, 43, 44, 45, 46, 47))
OWN_SEED = bytes([46]) * 32  # the seed of OWN: this engine's local key

LOST = ("stored key row speaks for no identity since this upgrade: nothing the earlier version kept shows that a "
        "trust anchor gave it")


@pytest.fixture(params=["sqlite", "postgres"])
def store_at_v127(request, tmp_path):
    """A store the runner brought to V127, the last version before this one's."""
    if request.param == "sqlite":
        path = tmp_path / "engine.db"
        dsn = f"sqlite:///{path}"
        engine_support.migrate_to_version(dsn, 127)
        yield Store("sqlite", dsn, path)
        return
    if not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_empty() as database:
        dsn = engine_support.dsn_with(engine_support.PG_DSN, database=database)
        engine_support.migrate_to_version(dsn, 127)
        yield Store("postgres", dsn)


def earlier_rows(store):
    """The rows as the earlier versions left them: V125's defaults (from_anchor true, rooted_at_steward false)
    on every row stored before it."""
    true = "1" if store.dialect == "sqlite" else "TRUE"
    keys = store.table("federation_keys")
    return [
        store.key_row("stranger-steward", STEWARD, "stranger-steward", STEWARD, identity_type="steward"),
        store.key_row("stranger-child", CHILD, "stranger-steward", STEWARD),
        store.key_row("peer-steward", PEER, "peer-steward", PEER, identity_type="steward"),
        f"INSERT INTO {store.table('federation_peer_metadata')} (key_id, daskor_row_hash) VALUES ('peer-steward', 'h')",
        store.key_row("granted-steward", GRANTED, "granted-steward", GRANTED, identity_type="steward"),
        f"UPDATE {keys} SET trusted_by = 'operator' WHERE key_id = 'granted-steward'",
        # An anchor's steward stored after V125 was marked rooted_at_steward.
        store.key_row("later-steward", LATER, "later-steward", LATER, identity_type="steward"),
        f"UPDATE {keys} SET rooted_at_steward = {true} WHERE key_id = 'later-steward'",
        store.key_row("own-key", OWN, "own-key", OWN, identity_type="steward"),
        store.key_row("own-child", OWN_CHILD, "own-key", OWN),
    ]


def open_engine(store, tmp_path):
    """The WARN lines of an engine opening the store with its own key, and the rooting verdicts it gives."""
    seed = tmp_path / "own.key"
    seed.write_bytes(OWN_SEED)
    child = engine_support.run_python(f"""
        import json, daskor
        engine = daskor.Engine({quote(store.dsn)}, "k", local_key_id="own-key", local_key_path={quote(str(seed))})
        pubs = {json.dumps({k: s.pub_b64 for k, s in [("stranger-steward", STEWARD), ("stranger-child", CHILD),
                                                       ("peer-steward", PEER), ("granted-steward", GRANTED),
                                                       ("later-steward", LATER), ("own-key", OWN),
                                                       ("own-child", OWN_CHILD)]})}
        print(json.dumps({{k: json.loads(engine.root_binding(k, p))["verdict"] for k, p in pubs.items()}}))
        engine.close()
    """)
    assert child.returncode == 0, child.stderr
    warnings = [line for line in child.stderr.splitlines() if " WARN " in line and LOST in line]
    return warnings, json.loads(child.stdout.strip().splitlines()[-1])


def test_the_upgrade_takes_the_standing_of_what_nothing_shows_an_anchor_gave(store_at_v127, tmp_path):
    store = store_at_v127
    store.run(earlier_rows(store))
    warnings, verdicts = open_engine(store, tmp_path)
    assert verdicts == {"stranger-steward": "rejected", "stranger-child": "rejected", "peer-steward": "confirmed",
                        "granted-steward": "confirmed", "later-steward": "confirmed", "own-key": "confirmed",
                        "own-child": "confirmed"}
    named = sorted(next(part[len("key_id="):] for part in line.split() if part.startswith("key_id="))
                   for line in warnings)
    assert named == ["stranger-child", "stranger-steward"], warnings
    assert all("the operator confirms it by putting its record again (put_public_key)" in line for line in warnings)
    # Named once: the next open says nothing of them, and judges them as before.
    warnings, verdicts = open_engine(store, tmp_path)
    assert warnings == []
    assert verdicts["stranger-child"] == "rejected"

    import daskor
    engine = daskor.Engine(store.dsn, "k")
    rejected = json.loads(engine.root_binding("stranger-child", CHILD.pub_b64))
    assert (rejected["reason"], rejected["key_id"]) == ("not_rooted_at_steward", "stranger-steward")
    # It still verifies its own signatures: a key row held in force.
    assert engine.lookup_public_key("stranger-child") is not None
    # The mend: the operator's put of the steward's record.
    engine.put_public_key(json.dumps({"record": json.loads(engine.lookup_public_key("stranger-steward"))}))
    assert json.loads(engine.root_binding("stranger-child", CHILD.pub_b64))["verdict"] == "confirmed"
    engine.close()

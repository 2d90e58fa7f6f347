"""The mesh-native relay from Python on loopback: a start whose getters agree
with each other and survive shutdown, an identity kept across restarts, and
starts that fail (a busy port, no seed, a PostgreSQL engine) with nothing left
listening."""

import base64
import os
import re
import socket
import stat

import pytest

import daskor
import engine_support
from free_ports import free_port, started_on_free_ports
import vistrel_core

KEY_ID = "relay-fed"


def connect_refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


@pytest.fixture
def relay_dirs(tmp_path):
    seeds = tmp_path / "seeds"
    seeds.mkdir(mode=0o700)
    (seeds / "ed25519.seed").write_bytes(bytes(range(100, 132)))
    return seeds, tmp_path / "mesh" / "relay.id"


@pytest.fixture
def sqlite_engine(tmp_path):
    # A copy of the migrated series, as the engine's first open would leave the file.
    engine = daskor.Engine(engine_support.sqlite_migrated(tmp_path / "engine.db"), "engine-key")
    try:
        yield engine
    finally:
        engine.close()
        daskor.reset_engine()


def start(relay_dirs, port, peers=None):
    seeds, identity = relay_dirs
    args = (KEY_ID, str(seeds), str(identity), f"127.0.0.1:{port}")
    if peers is None:
        return vistrel_core.install_ret_relay(*args)
    return vistrel_core.install_ret_relay(*args, ret_bootstrap_peers=peers)


def test_a_started_relay_reports_itself_and_shuts_down_once(sqlite_engine, relay_dirs):
    # A bootstrap peer nobody serves: the relay keeps dialling it, which does not hold up the start.
    unserved = f"127.0.0.1:{free_port()}"
    relay, port = started_on_free_ports(lambda port: (start(relay_dirs, port, peers=[unserved]), port))
    try:
        assert relay.ret_listen_addr() == f"127.0.0.1:{port}"
        assert repr(relay) == f"RetRelay(listen=127.0.0.1:{port}, <running>)"
        assert re.fullmatch(r"[0-9a-f]{32}", relay.telvane_dest_hash_hex())
        keys = relay.transport_identity_pubkeys()
        assert list(keys) == ["x25519_pub_base64", "ed25519_pub_base64"]
        assert keys["x25519_pub_base64"] == relay.transport_x25519_pubkey_b64()
        assert keys["ed25519_pub_base64"] == relay.transport_ed25519_pubkey_b64()
        for text in keys.values():
            assert len(text) == 44 and len(base64.b64decode(text, validate=True)) == 32
        assert keys["x25519_pub_base64"] != keys["ed25519_pub_base64"]
        assert not connect_refused(port)
        identity = relay_dirs[1]
        assert stat.S_IMODE(os.stat(identity).st_mode) == 0o600
    finally:
        assert relay.shutdown() is None
    assert connect_refused(port)
    assert relay.shutdown() is None
    # The handle keeps answering after shutdown.
    assert repr(relay) == f"RetRelay(listen=127.0.0.1:{port}, <running>)"
    assert relay.transport_identity_pubkeys() == keys

    again = start(relay_dirs, port)
    try:
        assert again.transport_identity_pubkeys() == keys
        assert again.telvane_dest_hash_hex() == relay.telvane_dest_hash_hex()
    finally:
        again.shutdown()


def test_a_busy_port_fails_the_start_and_leaves_nothing_listening(sqlite_engine, relay_dirs):
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    port = holder.getsockname()[1]
    try:
        with pytest.raises(RuntimeError, match=r"^ret_relay: wendril transport: "):
            start(relay_dirs, port)
    finally:
        holder.close()
    assert connect_refused(port)


def test_a_seed_dir_without_the_seed_fails_before_the_identity_exists(sqlite_engine, relay_dirs):
    seeds, identity = relay_dirs
    (seeds / "ed25519.seed").unlink()
    port = free_port()
    with pytest.raises(RuntimeError, match=r"^ret_relay: load relay signer: "):
        start(relay_dirs, port)
    assert not identity.exists()
    assert connect_refused(port)


@pytest.mark.skipif(not os.environ.get("VISTREL_TEST_PG_DSN"), reason="needs PostgreSQL")
def test_a_postgres_engine_is_refused_first(relay_dirs):
    port = free_port()
    with engine_support.pg_clone() as dsn:
        engine = daskor.Engine(dsn, "engine-key")
        try:
            with pytest.raises(RuntimeError) as raised:
                start(relay_dirs, port)
            assert str(raised.value) == ("ret_relay: relay mode requires a SQLite-backed Engine; "
                                         "this Engine is Postgres-backed")
            assert not relay_dirs[1].exists()
            assert connect_refused(port)
        finally:
            engine.close()
            daskor.reset_engine()


@pytest.mark.parametrize("args, kwargs, error, text", [
    ((1, "/s", "/i", "127.0.0.1:1"), {}, TypeError, "key_id"),
    (("k", "/s", "/i", None), {}, TypeError, "ret_listen_addr"),
    (("k", "/s", "/i", "127.0.0.1:1"), {"ret_bootstrap_peers": None}, TypeError, "ret_bootstrap_peers"),
    (("k", "/s", "/i", "bad"), {"ret_bootstrap_peers": ["bad"]}, RuntimeError, "^daskor Engine not initialized"),
    # Texts that name files: refused as the engine's own arguments are, before anything.
    (("", "/s", "/i", "127.0.0.1:1"), {}, ValueError, "^key_id is empty$"),
    (("k\x00evil", "/s", "/i", "127.0.0.1:1"), {}, ValueError, "^key_id holds a NUL byte$"),
    (("k" * 10_485_760, "/s", "/i", "127.0.0.1:1"), {}, ValueError,
     "^key_id is 10485760 bytes, above the 1024 bytes an identifier may hold$"),
    (("k", "s" * 10_485_760, "/i", "127.0.0.1:1"), {}, ValueError,
     "^seed_dir is 10485760 bytes, above the 4096 bytes a path may hold$"),
    (("k", "/s", "/i\x00evil", "127.0.0.1:1"), {}, ValueError, "^ret_identity_path holds a NUL byte$"),
])
def test_argument_types_are_checked_before_the_engine(args, kwargs, error, text):
    with pytest.raises(error, match=text):
        vistrel_core.install_ret_relay(*args, **kwargs)


def test_an_identity_path_that_is_no_regular_file_is_refused(sqlite_engine, relay_dirs, tmp_path):
    # A FIFO would hold the start for ever, /dev/zero fill memory.
    seeds, _ = relay_dirs
    os.mkfifo(tmp_path / "fifo")
    for path in (tmp_path / "fifo", "/dev/zero"):
        with pytest.raises(RuntimeError, match=f"read identity {path}: {path} is not a regular file"):
            vistrel_core.install_ret_relay(KEY_ID, str(seeds), str(path), f"127.0.0.1:{free_port()}")

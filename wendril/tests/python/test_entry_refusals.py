"""What init_wendril_runtime refuses of its files, paths, addresses and peers,
on an engine whose own key is not registered yet, and what a closed object
still does."""

import base64
import os
import socket
import subprocess

import pytest

import wendril
from free_ports import started_on_free_ports
from peers import free_port, local_engine

LONG = "x" * (10 * 1024 * 1024)


def ed25519_public_b64():
    """A usable Ed25519 public key of a fresh pair (the last 32 bytes of its
    DER public key)."""
    pem = subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519"], capture_output=True, check=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubout", "-outform", "DER"], input=pem, capture_output=True,
                         check=True).stdout
    return base64.b64encode(der[-32:]).decode()


PEER_KEY = ed25519_public_b64()


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    # Its own key is not registered yet: a peer could still take its id.
    with local_engine(tmp_path_factory.mktemp("engine"), register=False) as e:
        yield e


def https(**overrides):
    s = dict(identity_path="/nonexistent", disable_telvane=True, https_listen_addr=f"127.0.0.1:{free_port()}",
             https_dev_self_signed=True)
    s.update(overrides)
    return s


def started_https(engine):
    """A runtime whose HTTPS listener took a free port."""
    return started_on_free_ports(lambda port: wendril.init_wendril_runtime(
        engine, **https(https_listen_addr=f"127.0.0.1:{port}")))


def mesh(identity_path, **overrides):
    s = dict(identity_path=str(identity_path), listen_addr=f"127.0.0.1:{free_port()}")
    s.update(overrides)
    return s


@pytest.fixture
def odd_files(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    with open(tmp_path / "shared", "wb") as f:
        f.write(os.urandom(64))
    os.chmod(tmp_path / "shared", 0o644)
    os.mkdir(tmp_path / "folder")
    return tmp_path


@pytest.mark.parametrize("name, error", [
    ("fifo", "is not a regular file"),
    ("/dev/zero", "is not a regular file"),
    ("folder", "is not a regular file"),
    ("shared", "is accessible by group or others (mode 0644); it must be owner-only"),
])
def test_an_identity_file_is_read_as_a_seed_file_is(engine, odd_files, name, error):
    path = odd_files / name
    with pytest.raises(RuntimeError) as raised:
        wendril.init_wendril_runtime(engine, **mesh(path))
    assert type(raised.value) is RuntimeError
    assert f"read identity {path}: " in str(raised.value) and error in str(raised.value)
    assert sorted(os.listdir(odd_files)) == ["fifo", "folder", "shared"]


@pytest.mark.parametrize("which", ["https_tls_cert_path", "https_tls_key_path"])
@pytest.mark.parametrize("name", ["fifo", "/dev/zero"])
def test_tls_files_that_never_end_are_refused_at_the_start(engine, odd_files, tmp_path_factory, which, name):
    pair = tmp_path_factory.mktemp("pair")
    os.system(f"openssl req -x509 -newkey ed25519 -nodes -subj /CN=self -days 1 -keyout {pair}/key.pem "
              f"-out {pair}/cert.pem >/dev/null 2>&1")
    paths = {"https_tls_cert_path": str(pair / "cert.pem"), "https_tls_key_path": str(pair / "key.pem")}
    paths[which] = str(odd_files / name)
    settings = https(https_dev_self_signed=False, **paths)
    with pytest.raises(RuntimeError) as raised:
        wendril.init_wendril_runtime(engine, **settings)
    assert f"{paths[which]}: is not a regular file" in str(raised.value)


def test_an_empty_or_cut_identity_path_writes_nothing(engine, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError, match="^identity_path is empty"):
        wendril.init_wendril_runtime(engine, **mesh(""))
    with pytest.raises(ValueError, match="^identity_path holds a NUL byte$"):
        wendril.init_wendril_runtime(engine, **mesh(tmp_path / "ident\x00evil"))
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("overrides, start", [
    ({"hybrid_policy": LONG}, 'unknown hybrid_policy "xxx'),
    ({"agent_mode": LONG}, "agent_mode must be one of"),
    ({"bootstrap_peers": [LONG]}, 'bootstrap_peers entry "xxx'),
    ({"identity_path": LONG}, "identity_path is 10485760 bytes, above the 4096 bytes a path may hold"),
    ({"https_tls_cert_path": LONG, "https_tls_key_path": "/k"}, "https_tls_cert_path is 10485760 bytes"),
])
def test_a_flood_of_an_argument_is_quoted_short(engine, overrides, start):
    with pytest.raises(ValueError) as raised:
        wendril.init_wendril_runtime(engine, **{**mesh("/nonexistent"), **overrides})
    assert str(raised.value).startswith(start) and len(str(raised.value)) < 1024


def test_bootstrap_addresses_are_deduplicated_and_bounded(engine, tmp_path):
    many = [f"127.0.0.1:{port}" for port in range(20000, 20065)]
    with pytest.raises(ValueError, match="^bootstrap_peers holds more than 64 distinct addresses$"):
        wendril.init_wendril_runtime(engine, **mesh(tmp_path / "id", bootstrap_peers=many))
    w = started_on_free_ports(lambda port: wendril.init_wendril_runtime(engine, **mesh(
        tmp_path / "id", listen_addr=f"127.0.0.1:{port}", bootstrap_peers=[many[0]] * 10000)))
    w.close()


def test_a_busy_https_port_is_refused_and_nothing_keeps_running(engine):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        with pytest.raises(RuntimeError, match=f'^HTTPS listener on "127.0.0.1:{port}": bind 127.0.0.1:{port}: '
                                               "Address already in use$"):
            wendril.init_wendril_runtime(engine, **https(https_listen_addr=f"127.0.0.1:{port}"))
    # Nothing of the refused start holds the engine: the freed port serves.
    w = wendril.init_wendril_runtime(engine, **https(https_listen_addr=f"127.0.0.1:{port}"))
    socket.create_connection(("127.0.0.1", port), timeout=5).close()
    w.close()


def test_a_canonical_peer_cannot_take_the_engines_own_key_id(engine):
    peer = {"key_id": "self", "pubkey_ed25519_base64": PEER_KEY, "transport_hint": "https://127.0.0.1:1/x"}
    with pytest.raises(ValueError, match='^canonical_bootstrap_peers\\["self"\\]: names this engine\'s own key id'):
        wendril.init_wendril_runtime(engine, **https(canonical_bootstrap_peers=[peer]))
    assert engine.lookup_public_key("self") is None
    engine.register_federation_key("agent", "ref-self")


def test_canonical_peer_texts_follow_the_records_rule(engine):
    for peer, message in [
        ({"key_id": "k" * 10000, "pubkey_ed25519_base64": PEER_KEY}, "key_id is 10000 bytes, above the 1024"),
        ({"key_id": "k", "pubkey_ed25519_base64": PEER_KEY, "description": "d" * 100000},
         "notes is 100000 bytes, above the 65536"),
    ]:
        with pytest.raises(RuntimeError) as raised:
            wendril.init_wendril_runtime(engine, **https(canonical_bootstrap_peers=[peer]))
        assert message in str(raised.value) and len(str(raised.value)) < 1024


def test_a_closed_object_sends_nothing_and_takes_no_subscription(engine):
    w = started_https(engine)
    w.close()
    for send in (w.send_inline_text, w.send_durable_inline_text):
        with pytest.raises(RuntimeError, match=f"^{send.__name__}: this Wendril object is closed$"):
            send("self", "after close")
    with pytest.raises(RuntimeError, match="^fetch_content: this Wendril object is closed$"):
        w.fetch_content("self", "a" * 64)
    with pytest.raises(RuntimeError, match="^register_inline_text_handler: this Wendril object is closed$"):
        w.register_inline_text_handler(lambda sender, text: None)
    for subscribe in (w.subscribe_all, w.subscribe_announces, w.subscribe_link_events, w.subscribe_path_events,
                      w.subscribe_resource_events, w.subscribe_interface_events, w.subscribe_feed):
        with pytest.raises(RuntimeError, match=f"^{subscribe.__name__}: this Wendril object is closed$"):
            subscribe()
    assert w.inline_text_subscriber_count() == 0


def test_after_the_engine_closes_a_send_is_refused_as_the_module_documents(engine):
    # Last in this file: it closes the module's engine.
    w = started_https(engine)
    engine.close()
    for send in (w.send_inline_text, w.send_durable_inline_text):
        with pytest.raises(RuntimeError) as raised:
            send("self", "after the engine")
        assert type(raised.value) is RuntimeError and str(raised.value).startswith(f"{send.__name__}: ")

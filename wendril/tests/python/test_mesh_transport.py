"""The mesh transport a host builds unless disable_telvane: its identity
kept in its file across restarts, its place first among the transports, and
the settings it refuses."""

import base64
import os

import pytest

import wendril
from free_ports import started_on_free_ports
from peers import free_port, local_engine


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    with local_engine(tmp_path_factory.mktemp("engine")) as e:
        yield e


def mesh(identity_path, **overrides):
    return {"identity_path": str(identity_path), "listen_addr": f"127.0.0.1:{free_port()}", **overrides}


def started(engine, identity_path):
    """A runtime whose mesh listens on a free port, and the settings it was given."""
    def start(port):
        settings = mesh(identity_path, listen_addr=f"127.0.0.1:{port}")
        return wendril.init_wendril_runtime(engine, **settings), settings
    return started_on_free_ports(start)


def identity_of(w):
    keys, destination = w.transport_identity_pubkeys(), w.telvane_dest_hash_hex()
    assert list(keys) == ["x25519_pub_base64", "ed25519_pub_base64"]
    assert all(len(base64.b64decode(k, validate=True)) == 32 for k in keys.values())
    assert len(destination) == 32 and destination == destination.lower() and int(destination, 16) >= 0
    return keys, destination


def test_the_identity_is_kept_in_its_file_across_restarts(engine, tmp_path):
    path = tmp_path / "mesh" / "identity"
    first, settings = started(engine, path)
    seen = identity_of(first)
    # Closed while still held: its node lets go of the address it listened on.
    first.close()
    assert os.stat(path).st_mode & 0o777 == 0o600
    again = wendril.init_wendril_runtime(engine, **settings)
    assert identity_of(again) == seen
    again.close()
    other, _ = started(engine, tmp_path / "other" / "identity")
    assert identity_of(other)[1] != seen[1]
    other.close()


def test_the_mesh_goes_first_beside_https(engine, tmp_path):
    # Two ports drawn together: the mesh listens on the first, HTTPS on the one after it.
    w = started_on_free_ports(lambda port: wendril.init_wendril_runtime(engine, **mesh(
        tmp_path / "identity", listen_addr=f"127.0.0.1:{port}", https_listen_addr=f"127.0.0.1:{port + 1}",
        https_dev_self_signed=True)), count=2)
    try:
        identity_of(w)
        # An ephemeral send takes the first transport only: the mesh's answer.
        with pytest.raises(RuntimeError, match="^send_inline_text: transport error: destination unreachable: no "
                                               "Telvane destination known for destination_key_id=nobody"):
            w.send_inline_text("nobody", "hello")
    finally:
        w.close()


def test_settings_the_mesh_refuses(engine, tmp_path):
    garbage = tmp_path / "garbage"
    garbage.write_bytes(b"not an identity")
    os.chmod(garbage, 0o600)
    cases = [
        (mesh(tmp_path / "a" / "identity", announce_interval_seconds=0),
         "^TelvaneTransport::new: transport configuration error: announce_interval must be greater than zero$"),
        # A file that is no identity is refused, never replaced.
        (mesh(garbage), "^TelvaneTransport::new: transport configuration error: parse identity "),
    ]
    for settings, message in cases:
        with pytest.raises(RuntimeError, match=message):
            wendril.init_wendril_runtime(engine, **settings)
    assert garbage.read_bytes() == b"not an identity"
    assert not (tmp_path / "a").exists()

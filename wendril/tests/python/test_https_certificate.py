"""A certificate its operator brings (https_tls_cert_path) must carry the
engine's federation key and name its key id, or peers that judge this node by
its directory key refuse it: the start says so once, at WARN, and starts."""

import os
import subprocess

import pytest

import wendril
from free_ports import started_on_free_ports
from peers import local_engine

# The 16 bytes before a 32-byte Ed25519 seed that make it the PKCS #8 form of the key (RFC 8410).
PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")
TOLD = "https_tls_cert_path does not carry this engine's federation key"


def certificate(folder, name, seed, common_name):
    """A self-signed certificate of the Ed25519 key of `seed` naming `common_name`, and its key file."""
    key, pem = folder / f"{name}.key", folder / f"{name}.pem"
    der = folder / f"{name}.der"
    der.write_bytes(PKCS8_PREFIX + seed)
    for command in (["openssl", "pkey", "-inform", "DER", "-in", str(der), "-out", str(key)],
                    ["openssl", "req", "-x509", "-key", str(key), "-subj", f"/CN={common_name}", "-days", "1",
                     "-out", str(pem)]):
        subprocess.run(command, check=True, capture_output=True, env={"PATH": os.environ["PATH"]})
    os.chmod(key, 0o600)
    return str(pem), str(key)


@pytest.fixture
def engine(tmp_path):
    with local_engine(tmp_path) as e:
        yield e


@pytest.mark.parametrize("case,told", [
    ("the federation key under its key id", None),
    ("the federation key under another name", ["its CN", "someone", "is not the engine's key id"]),
    ("another key under the key id", ["its key", "is not the engine's federation key"]),
])
def test_the_start_says_when_the_certificate_does_not_carry_the_federation_key(engine, tmp_path, capfd, case, told):
    seed = (tmp_path / "seed").read_bytes()
    if case == "another key under the key id":
        seed = os.urandom(32)
    pem, key = certificate(tmp_path, "tls", seed, "someone" if "another name" in case else "self")
    capfd.readouterr()
    w = started_on_free_ports(lambda port: wendril.init_wendril_runtime(
        engine, "/nonexistent", disable_telvane=True, https_listen_addr=f"127.0.0.1:{port}",
        https_mtls_required=True, https_tls_cert_path=pem, https_tls_key_path=key))
    w.close()
    lines = [line for line in capfd.readouterr().err.splitlines() if TOLD in line]
    if told is None:
        assert lines == []
    else:
        assert len(lines) == 1 and " WARN " in lines[0] and all(part in lines[0] for part in told), lines

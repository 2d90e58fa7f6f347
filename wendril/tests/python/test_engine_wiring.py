"""init_wendril_runtime on a real engine in this process: what it refuses as the
engine, what it refuses after taking it, and the methods of a running Wendril
object that need no peer."""

import base64
import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

import wendril
from free_ports import started_on_free_ports
from peers import free_port, local_engine


@pytest.fixture(scope="module")
def engine(tmp_path_factory):
    with local_engine(tmp_path_factory.mktemp("engine")) as e:
        yield e


def settings(**overrides):
    s = dict(identity_path="/nonexistent", disable_telvane=True, https_listen_addr=f"127.0.0.1:{free_port()}",
             https_dev_self_signed=True, https_mtls_required=True)
    s.update(overrides)
    return s


def started(engine, **overrides):
    """A runtime whose HTTPS listener took a free port."""
    return started_on_free_ports(lambda port: wendril.init_wendril_runtime(
        engine, **settings(https_listen_addr=f"127.0.0.1:{port}", **overrides)))


@pytest.fixture(scope="module")
def running(engine):
    return started(engine)


class Swapped:
    """Looks like the engine: every attribute is the engine's."""

    def __init__(self, engine):
        self._engine = engine

    def __getattr__(self, name):
        return getattr(self._engine, name)


def test_anything_but_an_engine_is_refused(engine):
    # The engine object's cell is taken as it is, so what only looks like an
    # engine is refused before anything of it is called.
    for given in [Swapped(engine), None, "engine", object()]:
        with pytest.raises(TypeError, match=f"^init_wendril_runtime: engine must be a daskor.Engine, got "
                                            f"'{type(given).__name__}'$"):
            wendril.init_wendril_runtime(given, **settings())


@pytest.mark.parametrize("overrides,error,message", [
    ({"listen_addr": "nowhere"}, ValueError, "listen_addr parse: invalid socket address syntax"),
    ({"bootstrap_peers": ["peer-host:4242"]}, ValueError,
     'bootstrap_peers entry "peer-host:4242" parse: invalid socket address syntax'),
    ({"disable_telvane": False, "announce_interval_seconds": 0}, RuntimeError,
     "^TelvaneTransport::new: transport configuration error: announce_interval must be greater than zero$"),
    ({"canonical_bootstrap_peers": [{"key_id": "bad", "pubkey_ed25519_base64": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}]},
     RuntimeError, r"^reseed_canonical_bootstrap_peers: .* \(kind=federation_invalid_argument\)$"),
])
def test_settings_checked_after_the_engine(engine, overrides, error, message):
    with pytest.raises(error, match=message):
        wendril.init_wendril_runtime(engine, **settings(**overrides))


def test_the_running_object(engine, running):
    assert running.engine() is engine
    assert running.signer_key_id() == "self"
    assert running.transport_identity_pubkeys() is None and running.telvane_dest_hash_hex() is None
    assert running.peer_reachability("nobody") == {}
    assert running.inline_text_subscriber_count() == 0


def test_a_durable_send_to_a_peer_without_an_address_stays_unacknowledged(running):
    handle = running.send_durable_inline_text("self", "to nowhere")
    # Each message names its own id: two equal texts are two messages, acknowledged each for itself.
    again = running.send_durable_inline_text("self", "to nowhere")
    assert len(handle.queue_id) > 0 and len(handle.body_sha256()) == 64
    assert again.body_sha256() != handle.body_sha256()
    assert handle.await_ack(0) is False and handle.is_acknowledged() is False
    with pytest.raises(OverflowError):
        handle.await_ack(-1)
    with pytest.raises(TypeError, match="argument 'timeout_ms'"):
        handle.await_ack("5")


def test_an_ephemeral_send_without_an_address_is_a_failure_not_a_digest(running):
    with pytest.raises(RuntimeError, match="^send_inline_text: transport error: .*no HTTPS URL configured"):
        running.send_inline_text("self", "hello")
    with pytest.raises(TypeError, match="argument 'text'"):
        running.send_inline_text("self", b"bytes")
    assert running.metrics_snapshot()["send_failures_total"]["http:unreachable"] >= 1


@pytest.mark.parametrize("call,error,message", [
    (lambda w: w.peer_sas("nobody", 0), ValueError, "^peer not found: nobody$"),
    (lambda w: w.peer_sas("self", 24), ValueError, "^peer_sas words must be in 1..=23, got 24$"),
    (lambda w: w.peer_sas("self", 0), ValueError, "^peer_sas words must be in 1..=23, got 0$"),
    (lambda w: w.peer_sas_digits("self", 20), ValueError, "^peer_sas_digits digits must be in 1..=19, got 20$"),
    (lambda w: w.peer_sas("self", -1), OverflowError, ""),
    (lambda w: w.fetch_content("self", "a" * 63), ValueError, "^sha256 must be a 64-char hex string, got 63 chars$"),
    (lambda w: w.fetch_content("self", "a" * 63 + "g"), ValueError, "^sha256 hex parse: "),
    (lambda w: w.fetch_content("self", "+" + "a" * 63), ValueError, "^sha256 hex parse: "),
    (lambda w: w.fetch_content("self", "é" * 32), ValueError, "^sha256 hex parse: "),  # 64 bytes
    (lambda w: w.register_inline_text_handler(42), ValueError, "^callback must be callable$"),
])
def test_method_arguments_refused(running, call, error, message):
    with pytest.raises(error, match=message):
        call(running)
    assert running.inline_text_subscriber_count() == 0


def test_sas_forms_with_a_known_key(engine, running):
    # Computed here with hashlib: SHA-256 of both keys' 64 bytes sorted one by one, the tag and a zero byte; the
    # words are its 11-bit groups from the most significant bit, the digits its first 8 bytes big-endian.
    key = base64.b64decode(engine.local_public_key_b64())
    digest = hashlib.sha256(bytes(sorted(key + key)) + b"wendril::peer-sas::v1\x00").digest()
    with open(os.path.join(os.path.dirname(__file__), "..", "..", "model", "data", "bip39-english.txt")) as f:
        word_list = f.read().split()
    bits = format(int.from_bytes(digest, "big"), "0256b")
    assert running.peer_sas("self", 23) == [word_list[int(bits[11 * i:11 * i + 11], 2)] for i in range(23)]
    assert running.peer_sas("self") == running.peer_sas("self", 23)[:5]
    assert running.peer_sas_digits("self", 19) == str(int.from_bytes(digest[:8], "big") % 10**19).zfill(19)


def test_subscriptions_count_and_tear_down_at_once(running):
    first = running.register_inline_text_handler(lambda s, t: None)
    second = running.register_inline_text_handler(lambda s, t: None)
    assert second.id == first.id + 1 and running.inline_text_subscriber_count() == 2
    assert first.unsubscribe() is None and first.unsubscribe() is None
    assert running.inline_text_subscriber_count() == 1
    with pytest.raises(KeyError):
        with second:
            raise KeyError("left by an exception")
    assert running.inline_text_subscriber_count() == 0


def thread_names():
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[tid] = f.read().rstrip("\n")
        except FileNotFoundError:  # ended meanwhile
            pass
    return names


def test_every_thread_the_library_starts_is_named(running):
    # By now the engine's runtime, its lanes and its SQLite file's
    # checkpointer run; a subscription adds its drainer, named as it starts.
    before = thread_names()
    subscription = running.register_inline_text_handler(lambda s, t: None)
    try:
        now = thread_names()
        assert sorted(name for tid, name in now.items() if tid not in before) == [f"vis-itd-{subscription.id}"]
        assert "vis-sqlite-wal" in now.values()
        unnamed = {tid: name for tid, name in now.items() if tid != str(os.getpid()) and not name.startswith("vis-")}
        assert unnamed == {}
    finally:
        subscription.unsubscribe()


def test_use_after_fork_is_refused(running):
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            running.metrics_snapshot()
            outcome = b"answered"
        except RuntimeError as e:
            outcome = str(e).encode()
        os.write(write, outcome)
        os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        outcome = pipe.read().decode()
    os.waitpid(pid, 0)
    assert "used across fork" in outcome


def test_other_settings_are_refused_until_the_object_is_closed(engine, running):
    with pytest.raises(ValueError, match="already runs a Wendril object with other settings"):
        wendril.init_wendril_runtime(engine, **settings(agent_mode="client"))
    running.close()
    assert running.closed
    other = started(engine, agent_mode="client")
    assert not other.closed
    other.close()


def test_closing_the_engine_closes_its_running_transport_first(tmp_path):
    """The engine's close stops the transport it runs before its runtime, as the transport's own close
    would: no warning or error of a run loop cut off, and the transport reads as closed."""
    (tmp_path / "seed").write_bytes(os.urandom(32))
    code = textwrap.dedent(f"""
        import sys
        import daskor, wendril
        from free_ports import started_on_free_ports
        engine = daskor.Engine("sqlite:///{tmp_path}/engine.db", "platform", local_key_id="self",
                               local_key_path="{tmp_path}/seed")
        w = started_on_free_ports(lambda port: wendril.init_wendril_runtime(
            engine, identity_path="/nonexistent", disable_telvane=True, https_listen_addr=f"127.0.0.1:{{port}}",
            https_dev_self_signed=True, https_mtls_required=True))
        sub = w.register_inline_text_handler(lambda sender, text: None)
        print("closing the engine", file=sys.stderr, flush=True)
        engine.close()
        print("closed", w.closed, engine.is_closed, flush=True)
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, VISTREL_LOG="warn"))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["closed", "True", "True"]
    after = child.stderr.split("closing the engine\n", 1)[1]
    assert [line for line in after.splitlines() if " WARN " in line or " ERROR " in line] == [], after

"""init_wendril_runtime on a real engine in this process: what it refuses as the
engine, what it refuses after taking it, and the methods of a running Wendril
object that need no peer."""

import base64
import gc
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


class Without(Swapped):
    """The engine without one of its capsule methods."""

    def __init__(self, engine, missing):
        super().__init__(engine)
        self._missing = missing

    def __getattr__(self, name):
        if name == self._missing:
            raise AttributeError(name)
        return super().__getattr__(name)


class Answering(Swapped):
    """The engine, one capsule method of which answers `value` (or raises it)."""

    def __init__(self, engine, method, value):
        super().__init__(engine)
        self._method, self._value = method, value

    def __getattr__(self, name):
        if name != self._method:
            return super().__getattr__(name)

        def answer():
            if isinstance(self._value, BaseException):
                raise self._value
            return self._value
        return answer


@pytest.mark.parametrize("make,error,message", [
    (lambda e: None, RuntimeError,
     "^daskor 2.8.0\\+ is required .* your daskor version doesn't expose runtime_handle_capsule. Upgrade daskor"),
    (lambda e: "engine", RuntimeError, "your daskor version doesn't expose runtime_handle_capsule"),
    (lambda e: Without(e, "executor_capsule"), RuntimeError,
     "^daskor v3.13.0\\+ required for ABI-stable async cohabitation — your daskor version doesn't expose "
     "executor_capsule."),
    (lambda e: Without(e, "outbound_queue_capsule"), TypeError,
     "^engine doesn't expose outbound_queue_capsule method \\(daskor 2.7.0\\+ cohabitation surface required\\): "
     "AttributeError: outbound_queue_capsule$"),
    (lambda e: Answering(e, "federation_directory_capsule", 5), TypeError,
     "^engine.federation_directory_capsule\\(\\) did not return a PyCapsule \\(got 'int' object is not an "
     "instance of 'PyCapsule'\\); daskor 2.7.0\\+ cohabitation contract violated$"),
    (lambda e: Answering(e, "keyring_signer_capsule", e.outbound_queue_capsule()), TypeError,
     "^engine.keyring_signer_capsule\\(\\) returned a capsule named daskor::outbound_queue where "
     "daskor::keyring_signer was expected$"),
    (lambda e: Answering(e, "local_signer_capsule", ValueError("local signer unavailable")), TypeError,
     "^engine.local_signer_capsule\\(\\) raised: ValueError: local signer unavailable$"),
    # A marker is the whole text: one with more after it is any other ValueError.
    (lambda e: Answering(e, "trust_scoring_capsule", ValueError("trust_scoring_unavailable: no gate")), TypeError,
     "^engine.trust_scoring_capsule\\(\\) raised: ValueError: trust_scoring_unavailable: no gate$"),
    (lambda e: Answering(e, "trust_scoring_capsule", 5), TypeError,
     "^engine.trust_scoring_capsule\\(\\) did not return a PyCapsule \\(got 'int' object is not an instance "
     "of 'PyCapsule'\\); daskor 3.5.1 cohabitation contract violated$"),
])
def test_the_engines_capsules_are_checked_in_their_order(engine, make, error, message):
    with pytest.raises(error, match=message):
        wendril.init_wendril_runtime(make(engine), **settings())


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


def test_a_subscription_whose_handle_is_collected_says_so_once(running, capfd, tmp_path):
    """A handle dropped while its subscription still takes texts ends that subscription, and the log says so
    once, at WARN, with how many texts it took. A handle unsubscribed or left in a with block says nothing, nor
    does one whose transport's close ended it, nor one that outlived its transport (which it does not keep
    running), nor one held until the interpreter exits."""
    capfd.readouterr()
    before = running.inline_text_subscriber_count()
    dropped = running.register_inline_text_handler(lambda s, t: None).id   # the handle goes at once
    gc.collect()
    assert running.inline_text_subscriber_count() == before
    with running.register_inline_text_handler(lambda s, t: None):
        pass
    ended = running.register_inline_text_handler(lambda s, t: None)
    ended.unsubscribe()
    del ended
    gc.collect()
    told = [line for line in capfd.readouterr().err.splitlines() if "handle was collected" in line]
    assert len(told) == 1, told
    assert " WARN wendril::ffi::python: inline-text subscription ended because its handle was collected; keep the " \
           "handle register_inline_text_handler returns (or use it in a with block)" in told[0], told
    assert told[0].endswith(f"subscriber_id={dropped} texts_taken=0"), told

    (tmp_path / "seed").write_bytes(os.urandom(32))
    os.chmod(tmp_path / "seed", 0o600)
    code = serving_child(tmp_path, """
        import gc
        closed_with = w.register_inline_text_handler(lambda sender, text: None)
        w.close()
        del closed_with
        gc.collect()
        import socket
        def serving():
            ports = []
            started = started_on_free_ports(lambda port: ports.append(port) or wendril.init_wendril_runtime(
                engine, identity_path="/nonexistent", disable_telvane=True, https_listen_addr=f"127.0.0.1:{port}",
                https_dev_self_signed=True, https_mtls_required=True))
            return started, ports[-1]
        w2, port = serving()
        outliving = w2.register_inline_text_handler(lambda sender, text: None)
        del w2   # the last reference to the transport: it stops, though its subscription's handle is kept
        gc.collect()
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", port))   # its listener is gone
        print("freed", flush=True)
        del outliving
        gc.collect()
        w3, _ = serving()
        held_to_the_end = w3.register_inline_text_handler(lambda sender, text: None)
        print("held", flush=True)
    """)
    child = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, VISTREL_LOG="warn"))
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["freed", "held"]
    assert "handle was collected" not in child.stderr, child.stderr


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


# After the module's running object is closed (above): each starts one of its own.
def test_an_object_passing_the_engines_capsules_on_is_taken_as_the_engine(engine):
    swapped = Swapped(engine)
    w = started(swapped)
    try:
        assert w.engine() is swapped
        assert w.signer_key_id() == "self"
    finally:
        w.close()


def test_a_missing_trust_capsule_is_warned_and_the_build_goes_on(engine, capfd):
    w = started(Without(engine, "trust_scoring_capsule"))
    w.close()
    assert "daskor.Engine does not expose trust_scoring_capsule() (daskor < 3.5.1); falling back to None posture" in \
        capfd.readouterr().err


def serving_child(folder, then):
    """The code of a child process that builds an engine in `folder` (on the seed there) and serves HTTPS with the
    development pair under mutual TLS (`engine` and `w`), then runs `then`."""
    return textwrap.dedent(f"""
        import sys
        import time
        import daskor, wendril
        from free_ports import started_on_free_ports
        engine = daskor.Engine("sqlite:///{folder}/engine.db", "platform", local_key_id="self",
                               local_key_path="{folder}/seed")
        w = started_on_free_ports(lambda port: wendril.init_wendril_runtime(
            engine, identity_path="/nonexistent", disable_telvane=True, https_listen_addr=f"127.0.0.1:{{port}}",
            https_dev_self_signed=True, https_mtls_required=True))
    """) + textwrap.dedent(then)


def test_closing_the_engine_closes_its_running_transport_first(tmp_path):
    """The engine's close stops the transport it runs before its runtime, as the transport's own close
    would: no warning or error of a run loop cut off, and the transport reads as closed."""
    (tmp_path / "seed").write_bytes(os.urandom(32))
    code = serving_child(tmp_path, """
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


def test_a_killed_process_leaves_no_copy_of_its_development_pairs_key(tmp_path):
    """The development pair is held in memory: a process killed while it serves with one (kill -9, so nothing
    of its own runs at the end) leaves no key file in its temporary folder, its data homes or its engine's
    folder, nor any file holding the key's PKCS #8 form."""
    seed = os.urandom(32)
    (tmp_path / "seed").write_bytes(seed)
    homes = {name: tmp_path / name for name in ("tmp", "data", "xdg", "home")}
    for folder in homes.values():
        folder.mkdir()
    code = serving_child(tmp_path, """
        print("serving", flush=True)
        time.sleep(600)
    """)
    env = dict(os.environ, TMPDIR=str(homes["tmp"]), QUELM_DATA_DIR=str(homes["data"]),
               XDG_DATA_HOME=str(homes["xdg"]), HOME=str(homes["home"]), VISTREL_LOG="error")
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=env, text=True)
    try:
        assert child.stdout.readline().strip() == "serving"
    finally:
        child.kill()
        child.wait(timeout=60)
    pkcs8 = bytes.fromhex("302e020100300506032b657004220420") + seed
    left = []
    for path in tmp_path.rglob("*"):
        if not path.is_file():
            continue
        content = path.read_bytes()
        if path.name.startswith("dev-self-signed") or b"PRIVATE KEY" in content or pkcs8 in content:
            left.append(str(path.relative_to(tmp_path)))
    assert left == []

"""What `import wendril` creates and how init_wendril_runtime takes its arguments."""

import inspect
import os

import daskor
import pytest

import wendril


def test_version_and_schema_versions():
    assert wendril.__version__ == "2.2.2"
    assert wendril.SUPPORTED_SCHEMA_VERSIONS == ["1.0.0"]


def test_attribute_order():
    own = [n for n in vars(wendril) if not (n.startswith("__") and n != "__version__")]
    assert own == ["__version__", "SUPPORTED_SCHEMA_VERSIONS", "Wendril", "DurableHandle", "SubscriptionHandle",
                   "VerifiedFeedSubscription", "NetworkEventSubscription", "ReplicationHandle", "init_wendril_runtime",
                   "_close_all"]


def test_crate_version_is_callable_on_the_class():
    assert wendril.Wendril.crate_version() == "2.2.2"


def test_wendril_objects_come_only_from_init():
    with pytest.raises(TypeError):
        wendril.Wendril()


def test_init_signature():
    params = inspect.signature(wendril.init_wendril_runtime).parameters
    assert list(params) == [
        "engine", "identity_path", "listen_addr", "bootstrap_peers", "announce_interval_seconds",
        "local_epoch", "hybrid_policy", "soft_freshness_window_seconds", "agent_mode",
        "canonical_bootstrap_peers", "https_listen_addr", "https_tls_cert_path", "https_tls_key_path",
        "https_mtls_required", "https_bearer_secret", "https_dev_self_signed", "disable_telvane",
        "disk_budget_bytes", "trust_recursion_depth", "replay_window_seconds", "replay_cache_capacity",
        "handled_ledger_capacity", "durable_ack_timeout_seconds",
    ]
    # The delivery settings are keyword-only, with their defaults.
    delivery = {name: p.default for name, p in params.items() if p.kind is inspect.Parameter.KEYWORD_ONLY}
    assert delivery == {"replay_window_seconds": 300, "replay_cache_capacity": 400000,
                        "handled_ledger_capacity": 1000000, "durable_ack_timeout_seconds": 60}
    assert params["listen_addr"].default == "0.0.0.0:4242"
    assert params["bootstrap_peers"].default is Ellipsis
    assert params["announce_interval_seconds"].default == 300
    assert params["hybrid_policy"].default == "strict"
    assert params["agent_mode"].default == "proxy"
    assert params["https_mtls_required"].default is False
    assert params["trust_recursion_depth"].default is None


def call(**overrides):
    kwargs = {"engine": None, "identity_path": "/tmp/id"}
    kwargs.update(overrides)
    return wendril.init_wendril_runtime(**kwargs)


ARGUMENT_ERRORS = [
    ({"identity_path": 1}, TypeError, "argument 'identity_path': 'int' object is not an instance of 'str'"),
    ({"listen_addr": None}, TypeError, "argument 'listen_addr': 'None' is not an instance of 'str'"),
    ({"bootstrap_peers": "1.2.3.4:4242"}, TypeError, "argument 'bootstrap_peers': Can't extract `str` to `Vec`"),
    ({"canonical_bootstrap_peers": "x"}, TypeError,
     "argument 'canonical_bootstrap_peers': Can't extract `str` to `Vec`"),
    ({"https_bearer_secret": "secret"}, TypeError,
     "argument 'https_bearer_secret': 'str' object is not an instance of 'bytes'"),
    ({"https_bearer_secret": bytearray(b"s")}, TypeError,
     "argument 'https_bearer_secret': 'bytearray' object is not an instance of 'bytes'"),
    ({"https_mtls_required": None}, TypeError,
     "argument 'https_mtls_required': 'None' is not an instance of 'bool'"),
    ({"announce_interval_seconds": 1.5}, TypeError,
     "argument 'announce_interval_seconds': 'float' object is not an instance of 'int'"),
    ({"trust_recursion_depth": 256}, OverflowError, "out of range integral type conversion attempted"),
    ({"trust_recursion_depth": -1}, OverflowError, "out of range integral type conversion attempted"),
]


@pytest.mark.parametrize("overrides,exc,message", ARGUMENT_ERRORS)
def test_argument_errors(overrides, exc, message):
    with pytest.raises(exc) as info:
        call(**overrides)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_negative_unsigned_raises_the_interpreters_overflow():
    with pytest.raises(OverflowError):
        call(local_epoch=-1)


def test_delivery_settings_take_no_position():
    with pytest.raises(TypeError, match=r"^init_wendril_runtime\(\) takes from 2 to 19 positional arguments but 20 "):
        wendril.init_wendril_runtime(None, "/tmp/id", *([None] * 17), 300)


def test_missing_required_arguments_name_the_function():
    with pytest.raises(TypeError) as info:
        wendril.init_wendril_runtime()
    assert str(info.value) == ("init_wendril_runtime() missing 2 required positional arguments: "
                               "'engine' and 'identity_path'")


@pytest.mark.parametrize("overrides", [
    {},
    {"bootstrap_peers": ["1.2.3.4:4242"], "trust_recursion_depth": 255},
    {"canonical_bootstrap_peers": None, "https_bearer_secret": b"s", "disk_budget_bytes": None},
    {"canonical_bootstrap_peers": []},
])
def test_valid_arguments_reach_the_engine(overrides):
    # Conversion and the settings pass; None has none of the engine's capsules.
    with pytest.raises(RuntimeError, match="your daskor version doesn't expose runtime_handle_capsule"):
        call(**overrides)


def test_an_engine_without_a_local_identity_is_refused(tmp_path):
    daskor.reset_engine()
    engine = daskor.Engine(f"sqlite:///{tmp_path}/engine.db", "platform")
    try:
        with pytest.raises(ValueError, match="needs an engine with a local Ed25519 identity"):
            wendril.init_wendril_runtime(engine, identity_path=str(tmp_path / "id"), disable_telvane=True,
                                         https_listen_addr="127.0.0.1:8443", https_dev_self_signed=True)
    finally:
        engine.close()
        daskor.reset_engine()


def test_a_key_id_too_long_to_announce_is_refused_with_the_mesh_and_taken_without_it(tmp_path):
    """The announce carries the engine's key id; one too long for it is refused when the mesh is on, naming the
    longest that fits, and serves an HTTPS-only deployment as it is."""
    from free_ports import started_on_free_ports
    daskor.reset_engine()
    (tmp_path / "seed").write_bytes(os.urandom(32))
    engine = daskor.Engine(f"sqlite:///{tmp_path}/engine.db", "platform", local_key_id="k" * 24,
                           local_key_path=str(tmp_path / "seed"))
    try:
        engine.register_federation_key("steward", "k" * 24)
        with pytest.raises(RuntimeError) as raised:
            wendril.init_wendril_runtime(engine, str(tmp_path / "mesh" / "identity"), listen_addr="127.0.0.1:0")
        assert ('federation key id "kkkkkkkkkkkkkkkkkkkkkkkk" (24 bytes) cannot be announced over the mesh: its '
                'announce would be 501 bytes as a relay forwards it, over the 500-byte mesh packet; with local_epoch 0 '
                'the longest key id that fits is 23 bytes') in str(raised.value)

        def https_only(port):
            return wendril.init_wendril_runtime(engine, str(tmp_path / "https" / "identity"), disable_telvane=True,
                                                https_listen_addr=f"127.0.0.1:{port}", https_dev_self_signed=True)
        w = started_on_free_ports(https_only)
        assert w.signer_key_id() == "k" * 24
        w.close()
    finally:
        wendril._close_all()
        engine.close()
        daskor.reset_engine()


HTTPS = {"https_listen_addr": "127.0.0.1:8443", "https_dev_self_signed": True}

# Refused before the engine is looked at (engine None would fail later).
SETTINGS_REFUSED = [
    ({"https_listen_addr": "localhost:8443"}, "https_listen_addr parse: invalid socket address syntax"),
    ({**HTTPS, "https_tls_cert_path": "/c"}, "conflicting TLS config: dev_self_signed and cert paths cannot both be set"),
    ({"https_listen_addr": "127.0.0.1:8443", "https_tls_cert_path": "/c"},
     "https_tls_cert_path and https_tls_key_path must both be set (got only one)"),
    ({"https_listen_addr": "127.0.0.1:8443"}, "https_listen_addr needs a certificate"),
    ({"disable_telvane": True}, "disable_telvane=True requires https_listen_addr to be set (a Wendril object with no "
                                "transports cannot send or receive)"),
    ({"agent_mode": "Server"}, 'agent_mode must be one of \'client\'/\'proxy\'/\'server\', got "Server"'),
    ({"hybrid_policy": "SOFT"}, 'unknown hybrid_policy "SOFT"; expected one of "strict"'),
    ({"canonical_bootstrap_peers": [{"alias": "x"}]}, "canonical_bootstrap_peers: missing key_id"),
    ({"canonical_bootstrap_peers": [{"key_id": "k"}]},
     'canonical_bootstrap_peers["k"]: missing pubkey_ed25519_base64'),
    ({"canonical_bootstrap_peers": [{"key_id": "k", "pubkey_ed25519_base64": 5}]},
     'canonical_bootstrap_peers["k"].pubkey_ed25519_base64: TypeError: '),
    ({**HTTPS, "replay_window_seconds": 0}, "replay_window_seconds must be 1 to 86400, got 0"),
    ({**HTTPS, "replay_cache_capacity": 20_000_001}, "replay_cache_capacity must be 1 to 20000000, got 20000001"),
    ({**HTTPS, "handled_ledger_capacity": 0}, "handled_ledger_capacity must be 1 to 1000000000, got 0"),
    ({**HTTPS, "durable_ack_timeout_seconds": 86401}, "durable_ack_timeout_seconds must be 1 to 86400, got 86401"),
]


@pytest.mark.parametrize("overrides,message", SETTINGS_REFUSED)
def test_settings_that_cannot_work_are_refused_first(overrides, message):
    with pytest.raises(ValueError) as raised:
        call(**overrides)
    assert str(raised.value).startswith(message)

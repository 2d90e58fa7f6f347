"""What `import vistrel_core` creates."""

import inspect

import daskor
import pytest

import vistrel_core

FUNCTIONS = ["process_trace_batch", "scrub_trace", "scrub_traces_batch", "ner_is_configured", "install_relay",
             "install_node", "install_ret_relay"]
CLASSES = ["VistrelClient", "VistrelAudit", "EgressFilter", "PeerAcl", "ScoringConfig", "UxConfig", "VistrelNode",
           "RetRelay"]
CONSTANTS = ["PROJECTION_VERSION", "AXIS_CALIBRATION_VERSION", "ORVEL_AXIS_CALIBRATION_VERSION"]


def test_surface_in_order():
    names = [n for n in vars(vistrel_core) if not n.startswith("__")]
    assert names == FUNCTIONS + CLASSES + CONSTANTS
    for name in FUNCTIONS:
        assert getattr(vistrel_core, name).__module__ == "vistrel_core"


def test_constants():
    assert vistrel_core.PROJECTION_VERSION == "crc-v1"
    assert vistrel_core.AXIS_CALIBRATION_VERSION == "crc-v2"
    assert vistrel_core.ORVEL_AXIS_CALIBRATION_VERSION == 2
    assert type(vistrel_core.ORVEL_AXIS_CALIBRATION_VERSION) is int


def test_docstring_names_what_the_module_carries():
    doc = vistrel_core.__doc__
    for name in ("install_relay", "VistrelAudit", "EgressFilter", "read API"):
        assert name in doc


def test_import_needs_no_engine():
    import daskor  # noqa: F401  (imported after, not before: order does not matter)
    assert vistrel_core.__name__ == "vistrel_core"


def test_signatures_are_published():
    assert str(inspect.signature(vistrel_core.scrub_trace)) == "(trace_json, level)"
    assert vistrel_core.VistrelClient.__text_signature__.startswith(
        "(consent_timestamp, trace_level, engine=None, trace_schema_version=..., deployment_profile=None,")
    assert str(inspect.signature(vistrel_core.process_trace_batch)) == (
        "(engine, events, batch_timestamp, consent_timestamp=None, trace_level=Ellipsis, correlation_metadata=None)")


@pytest.mark.parametrize("cls", ["VistrelNode", "RetRelay"])
def test_role_handles_come_only_from_the_install_functions(cls):
    with pytest.raises(TypeError):
        getattr(vistrel_core, cls)()


def test_the_mesh_relay_checks_its_arguments_in_order(tmp_path):
    with pytest.raises(TypeError, match="ret_bootstrap_peers"):
        vistrel_core.install_ret_relay("k", "/s", "/i", "127.0.0.1:1", "127.0.0.1:2")
    with pytest.raises(RuntimeError, match="^daskor Engine not initialized"):
        vistrel_core.install_ret_relay("k", "/s", "/i", "not an address")
    engine = daskor.Engine(f"sqlite:///{tmp_path / 'e.db'}", "engine-key")
    try:
        with pytest.raises(ValueError, match='^invalid ret_listen_addr "host:1": '):
            vistrel_core.install_ret_relay("k", "/s", "/i", "host:1")
        with pytest.raises(ValueError, match='^invalid bootstrap peer "peer:2": '):
            vistrel_core.install_ret_relay("k", "/s", "/i", "127.0.0.1:1", ["127.0.0.1:2", "peer:2"])
        # Past the checks, the start itself: "/s" holds no seed.
        with pytest.raises(RuntimeError, match="^ret_relay: load relay signer: "):
            vistrel_core.install_ret_relay("k", "/s", "/i", "127.0.0.1:1")
    finally:
        engine.close()


def test_install_relay_takes_only_a_wendril_object():
    with pytest.raises(TypeError, match="wendril"):
        vistrel_core.install_relay(object())

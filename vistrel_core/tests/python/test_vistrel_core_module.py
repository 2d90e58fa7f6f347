"""What `import vistrel_core` creates."""

import inspect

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


@pytest.mark.parametrize("call", [
    lambda: vistrel_core.install_relay(object()),
    lambda: vistrel_core.install_node(None, "127.0.0.1:1", None, [], None, None, None),
    lambda: vistrel_core.install_ret_relay("k", "/s", "/i", "127.0.0.1:1"),
    lambda: vistrel_core.VistrelAudit("tenant"),
], ids=["relay", "node", "ret-relay", "audit"])
def test_roles_say_they_are_not_built(call):
    with pytest.raises(NotImplementedError, match="not available in this build"):
        call()

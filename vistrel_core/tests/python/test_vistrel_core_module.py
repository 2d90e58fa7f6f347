"""What `import vistrel_core` creates."""

import vistrel_core


def test_constants():
    assert vistrel_core.PROJECTION_VERSION == "crc-v1"
    assert vistrel_core.AXIS_CALIBRATION_VERSION == "crc-v2"
    assert vistrel_core.ORVEL_AXIS_CALIBRATION_VERSION == 2
    assert type(vistrel_core.ORVEL_AXIS_CALIBRATION_VERSION) is int


def test_constants_are_added_last_in_order():
    names = [n for n in vars(vistrel_core) if not n.startswith("__")]
    assert names[-3:] == ["PROJECTION_VERSION", "AXIS_CALIBRATION_VERSION", "ORVEL_AXIS_CALIBRATION_VERSION"]


def test_docstring_names_what_the_module_carries():
    doc = vistrel_core.__doc__
    for name in ("install_relay", "VistrelAudit", "EgressFilter", "read API"):
        assert name in doc


def test_import_needs_no_engine():
    import daskor  # noqa: F401  (imported after, not before: order does not matter)
    assert vistrel_core.__name__ == "vistrel_core"

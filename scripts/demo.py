#!/usr/bin/env python3
"""A short report of what the Vistrel build offers to a Python host.

Run through scripts/demo.sh, which builds the tree and puts build/python on
PYTHONPATH.
"""

import importlib
import sys


def load(name):
    try:
        return importlib.import_module(name), None
    except ImportError as error:
        return None, error


def main():
    print("Vistrel: Python modules of this build")
    print(f"  interpreter: Python {sys.version.split()[0]}")
    failures = 0

    daskor, error = load("daskor")
    if daskor is None:
        print(f"  daskor        not importable ({error})")
        failures += 1
    else:
        schemas = ", ".join(daskor.SUPPORTED_SCHEMA_VERSIONS)
        print(f"  daskor        {daskor.__version__}  storage engine; trace schema versions: {schemas}")

    wendril, error = load("wendril")
    if wendril is None:
        print(f"  wendril       not importable ({error})")
        failures += 1
    else:
        schemas = ", ".join(wendril.SUPPORTED_SCHEMA_VERSIONS)
        print(f"  wendril       {wendril.__version__}  peer transport; envelope schema versions: {schemas}")

    core, error = load("vistrel_core")
    if core is None:
        print(f"  vistrel_core  not importable ({error})")
        failures += 1
    else:
        print(f"  vistrel_core  capture and science layer; projection {core.PROJECTION_VERSION}, "
              f"axis calibration {core.AXIS_CALIBRATION_VERSION}")

    if daskor is not None:
        try:
            daskor.Engine("sqlite::memory:", "demo-key")
        except RuntimeError as reason:
            print(f"  engine        not yet: {reason}")
        except Exception as reason:  # noqa: BLE001  (a report, not a handler)
            print(f"  engine        refused: {type(reason).__name__}: {reason}")
        else:
            print("  engine        opened on sqlite::memory:")

    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

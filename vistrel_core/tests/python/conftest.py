"""Shared set-up of the vistrel_core module's tests.

The engine is a process singleton, so every test starts and ends without one.
The engine's own test helpers (PostgreSQL databases cloned from a migrated
template) are reused from the daskor module's tests.
"""

import os
import shutil
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "daskor" / "tests" / "python"))

import engine_support  # noqa: E402

os.environ["QUELM_DATA_DIR"] = str(engine_support.SESSION_DATA / "keys")
os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
os.environ.setdefault("PGGSSENCMODE", "disable")
# Seed and key files are read only when nobody but their owner may access
# them; the files the tests write are created owner-only.
os.umask(0o077)

import daskor  # noqa: E402


def pytest_sessionfinish(session, exitstatus):
    daskor.reset_engine()
    shutil.rmtree(engine_support.SESSION_DATA, ignore_errors=True)


@pytest.fixture(autouse=True)
def no_engine_left_behind():
    daskor.reset_engine()
    yield
    daskor.reset_engine()

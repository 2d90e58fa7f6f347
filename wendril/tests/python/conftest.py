"""Shared set-up of the wendril module's tests: the engine's key files and lock
go to a folder of this session, never to the user's own data folder."""

import os
import shutil
import sys
import tempfile

SESSION_DATA = tempfile.mkdtemp(prefix="wendril-tests-")
os.environ["QUELM_DATA_DIR"] = os.path.join(SESSION_DATA, "keys")
os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
os.umask(0o077)


def pytest_sessionfinish(session, exitstatus):
    shutil.rmtree(SESSION_DATA, ignore_errors=True)
    # The engine tests' helpers (the migrated database files) keep a folder of their own.
    support = sys.modules.get("engine_support")
    if support is not None:
        shutil.rmtree(support.SESSION_DATA, ignore_errors=True)

"""Shared set-up of the daskor module's tests.

The engine is a process singleton, so every test starts and ends without one
(reset_engine). The platform signer's key files and the bootstrap lock go to a
folder of this session (QUELM_DATA_DIR), never to the user's own data folder.
"""

import os
import shutil

import pytest

import engine_support

os.environ["QUELM_DATA_DIR"] = str(engine_support.SESSION_DATA / "keys")
# The session folder lives in /tmp, which the engine rightly warns about.
os.environ["DASKOR_KEYRING_PATH_OK"] = "1"
# The tests hold no Kerberos credentials, so GSSAPI encryption is never set
# up, although the test server (built with GSSAPI) would negotiate it. Left
# to its default, libpq (the engine's, in this process, and psql's) still
# sets up GSSAPI and looks for credentials on every connect: work the tests
# do not need, and the code path where glibc deadlocked in psql with the
# sanitizer runtime loaded.
os.environ.setdefault("PGGSSENCMODE", "disable")
# Seed and key files are read only when nobody but their owner may access
# them; the files the tests write are created owner-only.
os.umask(0o077)

import daskor  # noqa: E402  (after the environment above)


def pytest_sessionfinish(session, exitstatus):
    daskor.reset_engine()
    shutil.rmtree(engine_support.SESSION_DATA, ignore_errors=True)


@pytest.fixture(autouse=True)
def no_engine_left_behind():
    daskor.reset_engine()
    yield
    engine_support.close_sqlite_sessions()
    daskor.reset_engine()


@pytest.fixture
def sqlite_file(tmp_path):
    """The DSN of a SQLite file of this test, copied from the migrated template."""
    return engine_support.sqlite_migrated(tmp_path / "engine.db")


@pytest.fixture
def pg_database():
    """The DSN of a PostgreSQL database of this test, cloned from the migrated template."""
    if not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() as dsn:
        yield dsn


@pytest.fixture(params=["sqlite-file", "sqlite-memory", "postgres"])
def any_dsn(request, tmp_path):
    """The DSN of a fresh store of each kind (the files and databases migrated already)."""
    if request.param == "sqlite-file":
        yield engine_support.sqlite_migrated(tmp_path / "engine.db")
    elif request.param == "sqlite-memory":
        yield "sqlite::memory:"
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        with engine_support.pg_clone() as dsn:
            yield dsn


@pytest.fixture(params=["sqlite", "postgres"])
def dialect_store(request, tmp_path):
    """(dialect, DSN, SQLite file or None) of a fresh migrated file-backed store of each dialect."""
    if request.param == "sqlite":
        path = tmp_path / "engine.db"
        yield "sqlite", engine_support.sqlite_migrated(path), path
        return
    if not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() as dsn:
        yield "postgres", dsn, None

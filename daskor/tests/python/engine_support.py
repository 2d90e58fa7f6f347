"""Helpers of the engine tests: child interpreters and PostgreSQL databases.

PostgreSQL: VISTREL_TEST_PG_DSN names a server and a superuser. Each test gets
a database of its own, cloned from a template that the engine itself migrated
(so a migrated database costs one CREATE DATABASE). The template's name
carries a digest of the PostgreSQL migration files: a changed series gets a
template of its own. It is built once, by whichever test process first needs
it (under a lock file of this host), and kept on the server for later runs.
"""

import contextlib
import fcntl
import hashlib
import os
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import urllib.parse
import uuid
from pathlib import Path

SESSION_DATA = Path(tempfile.mkdtemp(prefix="daskor-tests-"))
PG_DSN = os.environ.get("VISTREL_TEST_PG_DSN")
MIGRATIONS = Path(__file__).resolve().parents[2] / "migrations"


def child_env(extra=None):
    env = dict(os.environ)
    env.update(extra or {})
    return env


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter that imports this build's modules."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=child_env(env), capture_output=True,
                          text=True, timeout=timeout)


def in_child(body):
    """Runs body() in a forked child; returns what it returned, or the name and text of what it raised."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            outcome = body()
        except BaseException as e:  # noqa: BLE001
            outcome = f"{type(e).__name__}: {e}"
        os.write(write, str(outcome).encode())
        os._exit(0)
    os.close(write)
    with os.fdopen(read) as pipe:
        outcome = pipe.read()
    os.waitpid(pid, 0)
    return outcome


def start_python(code, env=None):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=child_env(env),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


# --- PostgreSQL ---------------------------------------------------------------

def psql_env():
    """The environment of a psql child.

    psql is a program of the system, not built with the sanitizers: the
    runtime that a sanitizer build preloads into this interpreter must not
    follow it there. Loaded into psql it deadlocks on glibc's locale lock,
    in libpq's GSSAPI set-up and again in a library's exit handler.
    """
    env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
    env["PGOPTIONS"] = "-c client_min_messages=warning"
    return env


def trace_heads_fill(dialect):
    """The store's own fold of every stored event row into trace_heads, for
    tests that write event rows straight into the tables instead of through
    ingest (which folds each batch it stores). `dialect`: "sqlite" or
    "postgres"."""
    path = Path(__file__).resolve().parents[2] / "migrations" / dialect / "vistrel" / "V081__trace_heads_fill.sql"
    return path.read_text()


def psql(dsn, script):
    proc = subprocess.run(["psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-f", "-", "-d", dsn],
                          input=script, capture_output=True, text=True, timeout=300, env=psql_env())
    if proc.returncode != 0:
        raise AssertionError(f"psql failed: {proc.stderr.strip()}\n{script}")
    return proc.stdout


def dsn_with(dsn, database=None, user=None, password=None, query=None):
    parts = urllib.parse.urlsplit(dsn)
    netloc = parts.netloc
    if user is not None:
        host = netloc.rsplit("@", 1)[-1]
        netloc = f"{urllib.parse.quote(user)}:{urllib.parse.quote(password)}@{host}"
    path = f"/{database}" if database is not None else parts.path
    new_query = parts.query if query is None else "&".join(filter(None, [parts.query, query]))
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc, path=path, query=new_query))


def series_digest():
    digest = hashlib.sha256()
    for path in sorted((MIGRATIONS / "postgres" / "vistrel").iterdir()):
        digest.update(path.name.encode() + b"\0" + path.read_bytes() + b"\0")
    return digest.hexdigest()[:16]


_template = None


def migrated_template():
    """The name of the migrated template database, built on first use."""
    global _template
    if _template:
        return _template
    wanted = f"vistrel_engine_tmpl_{series_digest()}"
    # Test processes of this host build it one at a time.
    with open(Path(tempfile.gettempdir()) / "vistrel-engine-template.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if psql(PG_DSN, f"SELECT count(*) FROM pg_database WHERE datname = '{wanted}'").strip() == "0":
            _build_template(wanted)
    _template = wanted
    return wanted


def _build_template(wanted):
    building = f"{wanted}_building"
    psql(PG_DSN, f"DROP DATABASE IF EXISTS {building} WITH (FORCE)")
    psql(PG_DSN, f"CREATE DATABASE {building}")
    # The engine migrates the template as it would any database.
    made = run_python(f"""
        import daskor
        daskor.Engine({dsn_with(PG_DSN, database=building)!r}, "template-key").close()
    """, env={"QUELM_DATA_DIR": str(SESSION_DATA / "template-keys")}, timeout=600)
    assert made.returncode == 0, made.stderr
    # Renamed only when complete, so that a half-built template is never used.
    psql(PG_DSN, f"ALTER DATABASE {building} RENAME TO {wanted}")
    psql(PG_DSN, f"ALTER DATABASE {wanted} WITH ALLOW_CONNECTIONS false IS_TEMPLATE true")


@contextlib.contextmanager
def pg_clone():
    """A database of its own holding the migrated series, dropped afterwards."""
    name = f"vistrel_engine_{uuid.uuid4().hex[:12]}"
    psql(PG_DSN, f"CREATE DATABASE {name} TEMPLATE {migrated_template()}")
    try:
        yield dsn_with(PG_DSN, database=name)
    finally:
        psql(PG_DSN, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@contextlib.contextmanager
def pg_empty(owner=None):
    """An empty database of its own, dropped afterwards."""
    name = f"vistrel_engine_{uuid.uuid4().hex[:12]}"
    psql(PG_DSN, f"CREATE DATABASE {name}" + (f" OWNER {owner}" if owner else ""))
    try:
        yield name
    finally:
        psql(PG_DSN, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")


@contextlib.contextmanager
def pg_role():
    """A login role without superuser, CREATEROLE or CREATEDB, dropped afterwards."""
    name = f"vistrel_engine_role_{uuid.uuid4().hex[:12]}"
    password = uuid.uuid4().hex
    psql(PG_DSN, f"CREATE ROLE {name} LOGIN NOSUPERUSER NOCREATEROLE NOCREATEDB PASSWORD '{password}'")
    try:
        yield name, password
    finally:
        psql(PG_DSN, f"DROP ROLE IF EXISTS {name}")


class RawSql:
    """Raw SQL on an engine's database, past the engine, for setting up rows and reading them back. `{s}` in a
    statement stands for the schema prefix PostgreSQL needs. Rows come back as lists of text; PostgreSQL's NULL
    reads as "" and SQLite's as `sqlite_null`."""

    sqlite_null = "None"

    def __init__(self, dsn):
        self.dsn = dsn
        self.postgres = not dsn.startswith("sqlite")
        self.prefix = "vistrel." if self.postgres else ""

    def expand(self, sql):
        return sql.replace("{s}", self.prefix)

    def run(self, sql):
        sql = self.expand(sql)
        if self.postgres:
            return [line.split("|") for line in psql(self.dsn, sql + ";").splitlines() if line]
        with sqlite3.connect(self.dsn.removeprefix("sqlite:///")) as conn:
            return [[self.sqlite_null if v is None else str(v) for v in row] for row in conn.execute(sql).fetchall()]

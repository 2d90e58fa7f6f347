"""Helpers of the engine tests: child interpreters, PostgreSQL databases and
migrated SQLite files.

PostgreSQL: VISTREL_TEST_PG_DSN names a server and a superuser. Each test gets
a database of its own, cloned from a template that the engine itself migrated
(so a migrated database costs one CREATE DATABASE). The template's name
carries a digest of the PostgreSQL migration files: a changed series gets a
template of its own. It is built once, by whichever test process first needs
it (under a lock file of this host), and kept on the server for later runs.
Statements beside the engine (psql) go through libpq in this process, on one
connection per database, reset between scripts as a new session would be:
a psql child per statement costs more than the statement.

SQLite: a migrated store is a copy of one migrated file (sqlite_migrated),
made the same way, once per run in VISTREL_TEST_TEMPLATE_DIR (which
start_services sets) or else once per test process.
"""

import atexit
import concurrent.futures
import contextlib
import ctypes
import ctypes.util
import fcntl
import hashlib
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
import threading
import urllib.parse
import uuid
from pathlib import Path

SESSION_DATA = Path(tempfile.mkdtemp(prefix="daskor-tests-"))
PG_DSN = os.environ.get("VISTREL_TEST_PG_DSN")

# The shared test vectors beside the checkout (the C++ tests read the same folder).
VECTORS_DIR = Path(__file__).resolve().parents[3].parent / "shared" / "vectors"
_kem_key_pairs = None
_kem_key_pairs_taken = 0


def code_of(error):
    """The code an engine exception names: the first word of its one
    argument, which ": " and the failure's reason follow."""
    [text] = error.args
    code, colon, reason = text.partition(": ")
    assert colon and reason, f"{text!r} gives no reason after its code"
    return code


def code_or_text(error):
    """The code an exception names when its text begins with one (a
    snake_case word before ": "), else its whole text."""
    [text] = error.args
    code, colon, _ = text.partition(": ")
    return code if colon and re.fullmatch(r"[a-z0-9]+(_[a-z0-9]+)+", code) else text


class HostKey:
    """An Ed25519 key held by the host, as another deployment's key is: its public key in base64 and
    signatures by it."""

    def __init__(self, seed_byte):
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
        import base64
        self.key = Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
        self.pub_b64 = base64.b64encode(self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()

    def sign(self, data):
        return self.key.sign(data)


def recipient_keys_b64():
    """Recipient keys for the key-exchange and key-grant tests, base64: (x25519_priv, x25519_pub, mlkem768_priv,
    mlkem768_pub). The X25519 pair is fresh, from an independent implementation; the ML-KEM-768 pair (its 64-byte
    seed d || z and its encapsulation key) comes from the published key-generation vectors, a different one at each
    call."""
    global _kem_key_pairs, _kem_key_pairs_taken
    import base64
    import json
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import x25519
    raw = serialization.Encoding.Raw
    secret = x25519.X25519PrivateKey.generate()
    x_priv = secret.private_bytes(raw, serialization.PrivateFormat.Raw, serialization.NoEncryption())
    x_pub = secret.public_key().public_bytes(raw, serialization.PublicFormat.Raw)
    if _kem_key_pairs is None:
        cases = json.loads((VECTORS_DIR / "mlkem768" / "wycheproof_mlkem_768_keygen_seed_test.json").read_text())
        _kem_key_pairs = [(bytes.fromhex(t["seed"]), bytes.fromhex(t["ek"]))
                          for group in cases["testGroups"] for t in group["tests"] if t["result"] == "valid"]
    seed, ek = _kem_key_pairs[_kem_key_pairs_taken % len(_kem_key_pairs)]
    _kem_key_pairs_taken += 1
    return tuple(base64.b64encode(k).decode() for k in (x_priv, x_pub, seed, ek))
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


class _Libpq:
    """The few libpq calls a test needs, loaded once (the engine links the same library)."""

    CONNECTION_OK = 0
    PGRES_TUPLES_OK = 2
    PGRES_SINGLE_TUPLE = 9
    FAILED = (5, 7, 11)  # bad response, fatal error, aborted pipeline
    PQTRANS_IDLE = 0

    def __init__(self):
        lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
        p, s, i = ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int
        for name, result, args in (
                ("PQconnectdbParams", p, [ctypes.POINTER(s), ctypes.POINTER(s), i]),
                ("PQstatus", i, [p]), ("PQerrorMessage", s, [p]), ("PQfinish", None, [p]),
                ("PQsendQuery", i, [p, s]), ("PQgetResult", p, [p]), ("PQresultStatus", i, [p]),
                ("PQresultErrorMessage", s, [p]), ("PQntuples", i, [p]), ("PQnfields", i, [p]),
                ("PQgetvalue", ctypes.POINTER(ctypes.c_char), [p, i, i]), ("PQgetlength", i, [p, i, i]),
                ("PQgetisnull", i, [p, i, i]), ("PQclear", None, [p]), ("PQtransactionStatus", i, [p])):
            function = getattr(lib, name)
            function.restype, function.argtypes = result, args
            setattr(self, name, function)


_libpq = None
_connections = {}
_connections_lock = threading.Lock()


def _forget_in_child():
    # A forked child shares the parent's sockets: it must neither use nor end (PQfinish) their sessions.
    global _connections, _connections_lock
    _connections, _connections_lock = {}, threading.Lock()


os.register_at_fork(after_in_child=_forget_in_child)


def _text(raw):
    return raw.decode("utf-8", "replace") if raw else ""


def _connect(dsn):
    global _libpq
    if _libpq is None:
        _libpq = _Libpq()
    # The DSN's own settings first; the later keywords win, as PGOPTIONS did for psql.
    pairs = [("dbname", dsn), ("options", "-c client_min_messages=warning"), ("client_encoding", "UTF8")]
    keys = (ctypes.c_char_p * (len(pairs) + 1))(*[k.encode() for k, _ in pairs], None)
    values = (ctypes.c_char_p * (len(pairs) + 1))(*[v.encode() for _, v in pairs], None)
    conn = _libpq.PQconnectdbParams(keys, values, 1)
    if _libpq.PQstatus(conn) != _Libpq.CONNECTION_OK:
        failure = _text(_libpq.PQerrorMessage(conn)).strip()
        _libpq.PQfinish(conn)
        raise AssertionError(f"psql failed: connect: {failure}")
    return conn


def _run(conn, script):
    """Every row of every statement of `script` (tuples of text, None for NULL), or the first error's text."""
    rows, failure = [], None
    if not _libpq.PQsendQuery(conn, script.encode()):
        return rows, _text(_libpq.PQerrorMessage(conn)).strip() or "the statement could not be sent"
    while (result := _libpq.PQgetResult(conn)) is not None:
        status = _libpq.PQresultStatus(result)
        if status in (_Libpq.PGRES_TUPLES_OK, _Libpq.PGRES_SINGLE_TUPLE):
            columns = _libpq.PQnfields(result)
            for r in range(_libpq.PQntuples(result)):
                rows.append(tuple(
                    None if _libpq.PQgetisnull(result, r, c)
                    else ctypes.string_at(_libpq.PQgetvalue(result, r, c), _libpq.PQgetlength(result, r, c)).decode()
                    for c in range(columns)))
        elif status in _Libpq.FAILED and failure is None:
            failure = _text(_libpq.PQresultErrorMessage(result)).strip()
        _libpq.PQclear(result)
    if failure is None and _libpq.PQstatus(conn) != _Libpq.CONNECTION_OK:
        failure = _text(_libpq.PQerrorMessage(conn)).strip()
    return rows, failure


def pg_rows(dsn, script):
    """Every row that the statements of `script` return, each a tuple of texts (None for NULL).

    The statements go as one text, the way psql -c sends them: a failure
    stops the rest and undoes what the text did without its own COMMIT. Each
    script starts in a session as a new connection would find it."""
    with _connections_lock:
        conn = _connections.pop(dsn, None)
    if conn is None or _libpq.PQstatus(conn) != _Libpq.CONNECTION_OK:
        if conn is not None:
            _libpq.PQfinish(conn)
        conn = _connect(dsn)
    try:
        rows, failure = _run(conn, script)
        if _libpq.PQstatus(conn) == _Libpq.CONNECTION_OK:
            # What a session's end would undo: an open transaction, settings, locks, prepared statements.
            reset = ("" if _libpq.PQtransactionStatus(conn) == _Libpq.PQTRANS_IDLE else "ROLLBACK;") + "DISCARD ALL"
            if _run(conn, reset)[1] is None:
                with _connections_lock:
                    conn, _connections[dsn] = _connections.get(dsn), conn
    finally:
        if conn is not None:
            _libpq.PQfinish(conn)
    if failure is not None:
        raise AssertionError(f"psql failed: {failure}\n{script}")
    return rows


def pg_forget(database=None, user=None):
    """Closes this process's connections to `database`, or as `user`, before it is dropped or renamed."""
    def matches(dsn):
        parts = urllib.parse.urlsplit(dsn)
        return parts.path == f"/{database}" or (user is not None and urllib.parse.unquote(parts.username or "") == user)
    with _connections_lock:
        conns = [_connections.pop(dsn) for dsn in [d for d in _connections if matches(d)]]
    for conn in conns:
        _libpq.PQfinish(conn)


def psql(dsn, script):
    """The rows of `script` in psql's unaligned, tuples-only form: fields joined by "|", NULL as "", a line each."""
    return "".join("|".join("" if v is None else v for v in row) + "\n" for row in pg_rows(dsn, script))


def dsn_with(dsn, database=None, user=None, password=None, query=None):
    parts = urllib.parse.urlsplit(dsn)
    netloc = parts.netloc
    if user is not None:
        host = netloc.rsplit("@", 1)[-1]
        netloc = f"{urllib.parse.quote(user)}:{urllib.parse.quote(password)}@{host}"
    path = f"/{database}" if database is not None else parts.path
    new_query = parts.query if query is None else "&".join(filter(None, [parts.query, query]))
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc, path=path, query=new_query))


def series_digest(dialect="postgres"):
    """A digest of the dialect's migration files: a template's name carries it."""
    digest = hashlib.sha256()
    for path in sorted((MIGRATIONS / dialect / "vistrel").iterdir()):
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
    pg_forget(building)
    psql(PG_DSN, f"ALTER DATABASE {building} RENAME TO {wanted}")
    psql(PG_DSN, f"ALTER DATABASE {wanted} WITH ALLOW_CONNECTIONS false IS_TEMPLATE true")


class _CloneWorker:
    """Makes and drops this process's clones beside the tests: the next test's clone is made while this one runs,
    and a finished test's clone is dropped (which waits for the server to end its sessions) while the next runs."""

    def __init__(self):
        self.executor = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="pg-clones")
        self.spare = None
        self.failures = []
        atexit.register(self.finish)

    @staticmethod
    def create():
        name = f"vistrel_engine_{uuid.uuid4().hex[:12]}"
        # As the C++ tests clone theirs (pg_test_support.hpp): the template copied as files rather than page by
        # page through shared buffers and the log, about half of the server's CPU for a clone and its drop.
        psql(PG_DSN, f"CREATE DATABASE {name} TEMPLATE {migrated_template()} STRATEGY FILE_COPY")
        return name

    def drop(self, name):
        try:
            psql(PG_DSN, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
        except AssertionError as e:
            self.failures.append(str(e))

    def take(self):
        if self.failures:
            raise AssertionError("dropping an earlier test's database: " + self.failures[0])
        spare, self.spare = self.spare, self.executor.submit(self.create)
        return spare.result() if spare else self.create()

    def give_back(self, name):
        pg_forget(name)
        self.executor.submit(self.drop, name)

    def finish(self):
        # At exit the pool has run what it was given; the spare is still the process's to drop.
        self.executor.shutdown(wait=True)
        if self.spare is not None and self.spare.exception() is None:
            self.drop(self.spare.result())
        for failure in self.failures:
            print(f"engine_support: {failure}", file=sys.stderr)


_clone_worker = None


@contextlib.contextmanager
def pg_clone():
    """A database of its own holding the migrated series, dropped afterwards."""
    global _clone_worker
    if _clone_worker is None:
        _clone_worker = _CloneWorker()
    name = _clone_worker.take()
    try:
        yield dsn_with(PG_DSN, database=name)
    finally:
        _clone_worker.give_back(name)


@contextlib.contextmanager
def pg_empty(owner=None):
    """An empty database of its own, dropped afterwards."""
    name = f"vistrel_engine_{uuid.uuid4().hex[:12]}"
    psql(PG_DSN, f"CREATE DATABASE {name}" + (f" OWNER {owner}" if owner else ""))
    try:
        yield name
    finally:
        pg_forget(name)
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
        pg_forget(user=name)
        psql(PG_DSN, f"DROP ROLE IF EXISTS {name}")


# --- SQLite -------------------------------------------------------------------

_sqlite_template = None


def schema_tool(*arguments):
    """Runs the schema tests' tool (daskor/store/tools/schema_tool.cpp, built beside the modules) and
    returns what it printed; its failure text becomes a RuntimeError."""
    import daskor
    tool = Path(daskor.__file__).resolve().parent / "daskor_schema_tool"
    ran = subprocess.run([str(tool), *map(str, arguments)], capture_output=True, text=True)
    if ran.returncode != 0:
        raise RuntimeError(ran.stderr.strip())
    return ran.stdout.strip()


def migrate_to_version(dsn, last_version=None):
    """Brings the database of `dsn` to `last_version` of the embedded series (all of it without one) with
    the store's own runner; the versions applied, joined with ","."""
    return schema_tool("migrate", dsn, *([] if last_version is None else [last_version]))


def memory_store_copy(path):
    """Writes to `path` a copy of a store opened, and so migrated, on "sqlite::memory:"."""
    schema_tool("memory-copy", path)


def sqlite_template():
    """The path of a SQLite file that holds the whole migrated series, built on first use."""
    global _sqlite_template
    if _sqlite_template:
        return _sqlite_template
    folder = Path(os.environ.get("VISTREL_TEST_TEMPLATE_DIR") or SESSION_DATA)
    wanted = folder / f"engine-sqlite-{series_digest('sqlite')}.db"
    with open(folder / "engine-sqlite-template.lock", "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not wanted.exists():
            building = wanted.with_suffix(".building")
            for leftover in (building, Path(f"{building}-wal"), Path(f"{building}-shm")):
                leftover.unlink(missing_ok=True)
            migrate_to_version(f"sqlite:///{building}")  # the store's own runner, as an engine's open applies it
            # The last connection's close folded the log into the file: the file alone is the database.
            assert not Path(f"{building}-wal").exists(), "the template's write-ahead log outlived its connection"
            # Moved only when complete, so that a half-built template is never used.
            os.replace(building, wanted)
    _sqlite_template = wanted
    return wanted


def sqlite_migrated(path):
    """The DSN of a new SQLite file at `path` holding the migrated series, as an engine's first open leaves it."""
    shutil.copyfile(sqlite_template(), path)
    return f"sqlite:///{path}"


_sqlite_sessions = {}


def sqlite_session(path, timeout=10):
    """A connection to the SQLite file at `path`, in autocommit mode (it holds no lock between statements), kept
    until the test ends (close_sqlite_sessions): a new connection reads the whole schema first, some 5
    CPU-milliseconds for the migrated series, which a test reading rows beside the engine after every step paid at
    each read. A file replaced since the connection opened (another inode) gets a new one."""
    key = str(path)
    inode = os.stat(key).st_ino
    kept = _sqlite_sessions.get(key)
    if kept is not None and kept[0] == inode:
        return kept[1]
    if kept is not None:
        kept[1].close()
    conn = sqlite3.connect(key, timeout=timeout, isolation_level=None)
    _sqlite_sessions[key] = (inode, conn)
    return conn


def close_sqlite_sessions():
    for _, conn in _sqlite_sessions.values():
        conn.close()
    _sqlite_sessions.clear()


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

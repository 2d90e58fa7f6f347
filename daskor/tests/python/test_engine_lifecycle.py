"""The engine's life in a process: construction on each store, the process
singleton and its fingerprint, close, reset, fork, a second process sharing a
SQLite file, the bootstrap lock and the platform signer's retries."""

import fcntl
import json
import os
import socket
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import daskor
import engine_support
from engine_support import PG_DSN, in_child, run_python, start_python

MIGRATIONS = Path(__file__).resolve().parents[2] / "migrations"
SQLITE_SERIES = len(list((MIGRATIONS / "sqlite" / "vistrel").iterdir()))
POSTGRES_SERIES = len(list((MIGRATIONS / "postgres" / "vistrel").iterdir()))
# The newest version of the series ("V075__..." is 75).
LATEST_VERSION = max(int(p.name[1:4]) for p in (MIGRATIONS / "sqlite" / "vistrel").iterdir())
# A version may exist in one dialect only, so each series has its own latest.
POSTGRES_LATEST_VERSION = max(int(p.name[1:4]) for p in (MIGRATIONS / "postgres" / "vistrel").iterdir())

# Methods that check the handle first, with arguments they would accept.
CHECKED = [
    ("engine_handle", ()),
    ("register_consumer", ("n", ["vistrel"])),
    ("deregister_consumer", ("n",)),
    ("list_consumers", ()),
    ("substrate_owner", ("vistrel",)),
    ("subscribe", ("vistrel", print)),
    ("publish_change", ("vistrel", "{}")),
]
# Methods (and properties) that answer on any handle.
UNCHECKED = [
    ("unsubscribe", (1,)),
    ("list_subscriptions", ()),
    ("keyring_signer_capsule", ()),
    ("runtime_handle_capsule", ()),
    ("executor_capsule", ()),
    ("close", ()),
]


@pytest.fixture
def timing_log(tmp_path, monkeypatch):
    """The migration timing lines this process writes, read back."""
    path = tmp_path / "timing-{pid}.jsonl"
    monkeypatch.setenv("DASKOR_MIGRATION_TIMING_LOG", str(path))

    def lines():
        written = Path(str(path).replace("{pid}", str(os.getpid())))
        return [json.loads(line) for line in written.read_text().splitlines()] if written.exists() else []
    return lines


def history_rows(db_path):
    with sqlite3.connect(db_path) as conn:
        return conn.execute("SELECT count(*), max(version) FROM daskor_schema_history").fetchone()


# --- construction --------------------------------------------------------------

def test_fresh_sqlite_file_is_created_and_migrated(tmp_path, timing_log):
    engine = daskor.Engine(f"sqlite:///{tmp_path}/x.db", "k")
    assert engine.is_closed is False
    assert (tmp_path / "x.db").exists()
    assert history_rows(tmp_path / "x.db") == (SQLITE_SERIES, LATEST_VERSION)
    [line] = timing_log()
    assert line["backend"] == "sqlite"
    assert line["applied_count"] == SQLITE_SERIES
    engine.close()
    assert engine.is_closed is True


def test_reopening_a_migrated_file_applies_nothing(tmp_path, timing_log):
    daskor.Engine(f"sqlite:///{tmp_path}/x.db", "k").close()
    daskor.Engine(f"sqlite:///{tmp_path}/x.db", "k").close()
    assert [line["applied_count"] for line in timing_log()] == [SQLITE_SERIES, 0]
    assert timing_log()[1]["applied_versions"] == ""


@pytest.mark.parametrize("dsn", ["sqlite::memory:", "sqlite://:memory:", "sqlite:///:memory:"])
def test_memory_forms_open_a_fresh_database_each_time(dsn, tmp_path, timing_log, monkeypatch):
    monkeypatch.chdir(tmp_path)
    daskor.Engine(dsn, "k").close()
    daskor.Engine(dsn, "k").close()
    assert [line["applied_count"] for line in timing_log()] == [SQLITE_SERIES, SQLITE_SERIES]
    assert list(tmp_path.glob("*memory*")) == [], "no file named after the memory form"


def test_each_store_constructs_answers_and_closes(any_dsn):
    engine = daskor.Engine(any_dsn, "k")
    assert engine.is_closed is False
    assert engine.consumer_count == 0 and engine.subscription_count == 0
    assert engine.list_consumers() == "{}"
    engine.close()
    assert engine.is_closed is True


def test_fresh_postgres_database_is_migrated(timing_log):
    if not PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_empty() as name:
        daskor.Engine(engine_support.dsn_with(PG_DSN, database=name), "k").close()
        assert [line["applied_count"] for line in timing_log()] == [POSTGRES_SERIES]
        rows = engine_support.psql(engine_support.dsn_with(PG_DSN, database=name),
                                   "SELECT count(*), max(version) FROM daskor_schema_history")
        assert rows.strip() == f"{POSTGRES_SERIES}|{POSTGRES_LATEST_VERSION}"


def test_constructor_lets_other_threads_run_while_it_waits(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELM_DATA_DIR", str(tmp_path / "data"))
    (tmp_path / "data").mkdir()
    lock_file = open(tmp_path / "data" / ".daskor-bootstrap.lock", "a+")
    os.chmod(lock_file.name, 0o600)
    fcntl.flock(lock_file, fcntl.LOCK_EX)
    made = []
    # The first waits for the bootstrap lock, the second for the process slot
    # that the first holds; neither may hold the interpreter lock meanwhile.
    threads = [threading.Thread(target=lambda: made.append(daskor.Engine("sqlite::memory:", "k"))) for _ in range(2)]
    for t in threads:
        t.start()
    ticks = 0
    deadline = time.monotonic() + 0.5
    while time.monotonic() < deadline:
        ticks += 1
    assert not made
    assert ticks > 1000, "Python code ran while both constructors waited"
    fcntl.flock(lock_file, fcntl.LOCK_UN)
    lock_file.close()
    for t in threads:
        t.join(timeout=60)
    assert len(made) == 2
    made[0].register_consumer("shared")
    assert made[1].consumer_count == 1, "both are handles on one engine"
    made[0].close(force=True)


# --- the singleton ------------------------------------------------------------

# Under an address-space limit (a small container's, `ulimit -v`) the engine's threads may find no room for their
# stacks, or its database for its memory: from a limit too tight for the runtime's first workers to one it opens under.
ADDRESS_SPACE_LIMITS_GIB = [0.25, 0.5, 1, 1.5, 2, 3, 4, 6]

OPEN_UNDER_A_LIMIT = """
import resource, daskor
limit = int({gib} * (1 << 30))
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
try:
    engine = daskor.Engine("sqlite:///{path}", "platform")
except Exception as e:
    print("raised", type(e).__name__, str(e))
else:
    engine.close()
    print("opened")
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer maps terabytes of shadow memory: no process of it starts under such a limit")
@pytest.mark.parametrize("gib", ADDRESS_SPACE_LIMITS_GIB)
def test_an_engine_opens_or_fails_with_why_under_an_address_space_limit(gib, tmp_path):
    """Never hangs (the run's time-out fails it) and never dies: either the engine opens, or the constructor raises
    with the cause, the runtime having ended the threads it did start."""
    ran = run_python(OPEN_UNDER_A_LIMIT.format(gib=gib, path=tmp_path / "engine.db"))
    assert ran.returncode == 0, ran.stderr[-3000:]
    [said] = ran.stdout.splitlines()[-1:]
    assert said == "opened" or said.startswith("raised RuntimeError "), said
    if said != "opened":
        assert len(said) > len("raised RuntimeError "), "the cause is named"


def test_same_fingerprint_attaches_whatever_else_differs(tmp_path):
    (tmp_path / "seed").write_bytes(bytes(32))
    first = daskor.Engine("sqlite::memory:", "k", None, "local", str(tmp_path / "seed"), pqc_sweep_on_init=False)
    # The second's seed path does not exist: attaching reads nothing.
    second = daskor.Engine("sqlite::memory:", "k", object(), "local", str(tmp_path / "missing"),
                           replication_sweeper_enabled=False)
    first.register_consumer("a")
    assert second.consumer_count == 1


def test_handles_share_one_engine():
    first = daskor.Engine("sqlite::memory:", "k")
    second = daskor.Engine("sqlite::memory:", "k", scrubber=object(), pqc_sweep_on_init=False)
    third = first.engine_handle()
    assert type(third) is daskor.Engine
    first.register_consumer("a")
    first.subscribe("vistrel", print)
    assert (second.consumer_count, third.consumer_count) == (1, 1)
    assert (second.subscription_count, third.subscription_count) == (1, 1)
    second.close(force=True)
    assert first.is_closed and third.is_closed


def test_other_configuration_is_refused_until_close_or_reset():
    engine = daskor.Engine("sqlite::memory:", "k")
    with pytest.raises(daskor.EngineConfigMismatch):
        daskor.Engine("sqlite::memory:", "other")
    engine.close()
    other = daskor.Engine("sqlite::memory:", "other")
    daskor.reset_engine()
    assert other.is_closed
    assert engine.is_closed
    daskor.Engine("sqlite::memory:", "third").close()


def test_close_twice_and_reset_any_number_of_times():
    engine = daskor.Engine("sqlite::memory:", "k")
    assert engine.close() is None
    assert engine.close() is None
    assert engine.close(force=True) is None
    daskor.reset_engine()
    daskor.reset_engine()


def test_close_of_an_engine_no_longer_in_the_slot_leaves_the_slot_alone():
    old = daskor.Engine("sqlite::memory:", "k")
    daskor.reset_engine()
    current = daskor.Engine("sqlite::memory:", "other")
    old.close()
    assert not current.is_closed
    with pytest.raises(daskor.EngineConfigMismatch):
        daskor.Engine("sqlite::memory:", "third")


def test_close_with_consumers_is_refused_and_leaves_the_engine_usable():
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.register_consumer("node")
    with pytest.raises(RuntimeError):
        engine.close()
    assert not engine.is_closed
    assert engine.list_consumers().startswith('{"node":')
    engine.close(force=True)
    assert engine.is_closed
    assert engine.consumer_count == 1, "closing does not clear registrations"


@pytest.mark.parametrize("method,args", CHECKED)
def test_closed_engine_refuses_checked_methods(method, args):
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.close()
    with pytest.raises(daskor.EngineClosed):
        getattr(engine, method)(*args)


@pytest.mark.parametrize("method,args", UNCHECKED)
def test_closed_engine_still_answers_unchecked_methods(method, args):
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.close()
    getattr(engine, method)(*args)
    assert engine.is_closed is True


def test_reset_closes_handles_the_host_lost():
    daskor.Engine("sqlite::memory:", "k")  # no handle kept
    daskor.reset_engine()
    daskor.Engine("sqlite::memory:", "other").close()


# --- fork -------------------------------------------------------------------------

@pytest.mark.parametrize("method,args", CHECKED)
def test_forked_child_refuses_checked_methods(method, args):
    engine = daskor.Engine("sqlite::memory:", "k")
    outcome = in_child(lambda: getattr(engine, method)(*args))
    assert outcome.startswith(f"EngineUsedAcrossFork: engine was constructed in pid {os.getpid()} but used in pid ")


def test_forked_child_sees_closed_first():
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.close()
    assert in_child(engine.engine_handle).startswith("EngineClosed: ")


def test_forked_child_constructing_gets_the_inherited_engine_or_a_mismatch():
    daskor.Engine("sqlite::memory:", "k")
    same = in_child(lambda: daskor.Engine("sqlite::memory:", "k").list_consumers())
    assert same.startswith("EngineUsedAcrossFork: ")
    other = in_child(lambda: daskor.Engine("sqlite::memory:", "other"))
    assert other.startswith("EngineConfigMismatch: ")


def test_forked_child_may_close_and_read_properties():
    engine = daskor.Engine("sqlite::memory:", "k")
    assert in_child(lambda: (engine.is_closed, engine.consumer_count, engine.close(), engine.is_closed)) == \
        "(False, 0, None, True)"
    assert engine.is_closed is False, "the child's close is the child's"


def test_forked_child_exits_through_the_interpreter_without_touching_the_parents_engine(tmp_path):
    # A child that ends normally runs the exit hook and tears down its copy
    # of the interpreter; neither may wait for the parent's runtime threads
    # or close the parent's connection.
    child = run_python(f"""
        import os, sys
        import daskor
        engine = daskor.Engine('sqlite:///{tmp_path}/x.db', 'k')
        handle = engine.engine_handle()
        pid = os.fork()
        if pid == 0:
            sys.exit(0)
        _, status = os.waitpid(pid, 0)
        engine.register_consumer('after-the-child')
        print(os.waitstatus_to_exitcode(status), engine.consumer_count, handle.is_closed)
    """, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.split() == ["0", "1", "False"]


# --- a second process ----------------------------------------------------------------

def wait_for_flock_waiter(pid, path, seconds=30):
    """Whether process `pid` comes to wait, within `seconds`, for the flock on `path` that another holds.

    The kernel lists a blocked request in /proc/locks with "->" before it."""
    inode = os.stat(path).st_ino
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for line in Path("/proc/locks").read_text().splitlines():
            fields = line.split()
            if "->" in fields[:2] and "FLOCK" in fields:
                rest = fields[fields.index("FLOCK") + 3:]
                if rest[0] == str(pid) and rest[1].rsplit(":", 1)[-1] == str(inode):
                    return True
        time.sleep(0.01)
    return False


def test_second_process_waits_on_the_bootstrap_lock_then_shares_the_schema(tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    env = {"QUELM_DATA_DIR": str(data), "DASKOR_MIGRATION_TIMING_LOG": str(tmp_path / "timing-{pid}.jsonl"),
           "VISTREL_LOG": "warn"}
    db = tmp_path / "shared.db"
    first = run_python(f"import daskor; daskor.Engine('sqlite:///{db}', 'k').close()", env=env)
    assert first.returncode == 0, first.stderr

    lock_file = open(data / ".daskor-bootstrap.lock", "a+")
    fcntl.flock(lock_file, fcntl.LOCK_EX)
    second = start_python(f"""
        import daskor
        engine = daskor.Engine('sqlite:///{db}', 'k')
        print('constructed', engine.is_closed)
        engine.close()
    """, env=env)
    try:
        assert wait_for_flock_waiter(second.pid, data / ".daskor-bootstrap.lock"), "the second process never asked"
        assert second.poll() is None, "the second process waits while the lock is held"
    finally:
        fcntl.flock(lock_file, fcntl.LOCK_UN)
        lock_file.close()
    out, err = second.communicate(timeout=60)
    assert second.returncode == 0, err
    assert out.strip() == "constructed False"
    lines = sorted(tmp_path.glob("timing-*.jsonl"))
    applied = sorted(json.loads(p.read_text())["applied_count"] for p in lines)
    assert applied == [0, SQLITE_SERIES], "the second process applied nothing"
    assert history_rows(db) == (SQLITE_SERIES, LATEST_VERSION)


def test_processes_started_together_on_a_fresh_file_both_open_it(tmp_path):
    env = {"QUELM_DATA_DIR": str(tmp_path / "data")}
    db = tmp_path / "fresh.db"
    code = f"import daskor; daskor.Engine('sqlite:///{db}', 'k').close(); print('ok')"
    children = [start_python(code, env=env) for _ in range(3)]
    for child in children:
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        assert out.strip() == "ok"
    assert history_rows(db) == (SQLITE_SERIES, LATEST_VERSION)


# --- the bootstrap lock ---------------------------------------------------------------

def test_bootstrap_lock_file_is_owner_only(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELM_DATA_DIR", str(tmp_path / "fresh" / "data"))
    daskor.Engine("sqlite::memory:", "k").close()
    lock = tmp_path / "fresh" / "data" / ".daskor-bootstrap.lock"
    assert lock.stat().st_mode & 0o777 == 0o600


def test_files_the_engine_creates_are_private_whatever_the_umask(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELM_DATA_DIR", str(tmp_path / "fresh" / "data"))
    previous = os.umask(0)
    try:
        engine = daskor.Engine(f"sqlite:///{tmp_path / 'engine.db'}", "k")
    finally:
        os.umask(previous)
    try:
        for name in ("engine.db", "engine.db-wal", "engine.db-shm"):
            assert (tmp_path / name).stat().st_mode & 0o777 == 0o600, name
        for folder in (tmp_path / "fresh", tmp_path / "fresh" / "data"):
            assert folder.stat().st_mode & 0o777 == 0o700, folder
        assert (tmp_path / "fresh" / "data" / "k.p256.key").stat().st_mode & 0o777 == 0o600
    finally:
        engine.close()


def threads():
    return len(os.listdir("/proc/self/task"))


def open_files_under(folder):
    found = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(folder)):
            found.append(target)
    return found


@pytest.mark.parametrize("store", ["sqlite-file", "postgres"])
def test_close_releases_threads_and_database_handles_at_once(store, tmp_path, request):
    # Another handle keeps the engine object alive: what close() must let go
    # of does not wait for it to be collected.
    dsn = f"sqlite:///{tmp_path / 'engine.db'}" if store == "sqlite-file" else request.getfixturevalue("pg_database")
    before = threads()
    engine = daskor.Engine(dsn, "k")
    other_handle = engine.engine_handle()
    assert engine.count_traces("{}") == 0
    assert threads() > before
    engine.close()
    assert threads() == before
    assert other_handle.is_closed
    if store == "sqlite-file":
        assert open_files_under(tmp_path) == []
        for name in ("engine.db", "engine.db-wal", "engine.db-shm"):
            if (tmp_path / name).exists():
                (tmp_path / name).unlink()
        again = daskor.Engine(dsn, "k")
        assert again.count_traces("{}") == 0
        again.close()
    else:
        # Every connection of the pool is closed; the server's backends end
        # a moment after their client has gone.
        others = "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()"
        for _ in range(50):
            if engine_support.psql(dsn, others).strip() == "0":
                break
            time.sleep(0.1)
        assert engine_support.psql(dsn, others).strip() == "0"


def test_symbolic_link_at_the_lock_path_is_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELM_DATA_DIR", str(tmp_path))
    target = tmp_path / "elsewhere"
    (tmp_path / ".daskor-bootstrap.lock").symlink_to(target)
    with pytest.raises(RuntimeError) as info:
        daskor.Engine("sqlite::memory:", "k")
    assert info.value.args == (f"bootstrap lock: {tmp_path}/.daskor-bootstrap.lock is a symbolic link; refusing to "
                               "follow it",)
    assert not target.exists()


@pytest.mark.skipif(os.geteuid() != 0, reason="giving the file to another user needs root")
def test_lock_file_of_another_user_is_refused(tmp_path, monkeypatch):
    monkeypatch.setenv("QUELM_DATA_DIR", str(tmp_path))
    lock = tmp_path / ".daskor-bootstrap.lock"
    lock.touch(mode=0o600)
    os.chown(lock, 65534, 65534)
    with pytest.raises(RuntimeError) as info:
        daskor.Engine("sqlite::memory:", "k")
    assert info.value.args == (f"bootstrap lock: {lock} is owned by uid 65534, not by this process's uid 0; refusing "
                               "to use it",)


def test_unusable_data_dir_warns_and_the_signer_is_retried(tmp_path):
    blocker = tmp_path / "not-a-dir"
    blocker.write_text("x")
    child = run_python("""
        import daskor, time
        started = time.monotonic()
        try:
            daskor.Engine("sqlite::memory:", "k")
        except RuntimeError as e:
            print(repr(e.args))
        print(round(time.monotonic() - started, 1))
    """, env={"QUELM_DATA_DIR": str(blocker / "sub"), "VISTREL_LOG": "daskor::ffi::python=info"})
    assert child.returncode == 0, child.stderr
    args_line, seconds = child.stdout.strip().splitlines()
    assert args_line.startswith("('quelm-keyring: Storage failed: ")
    assert float(seconds) >= 1.7, "three pauses: 200 ms, 500 ms and 1 s"
    log = child.stderr.splitlines()
    assert any("bootstrap lock dir creation failed — proceeding without advisory lock" in l for l in log)
    retries = [l for l in log if "daskor: signer init transient failure, retrying" in l]
    assert [l.split("attempt=")[1].split()[0] for l in retries] == ["1", "2", "3"]
    assert all(" WARN daskor::ffi::python: " in l and 'error="Storage failed: ' in l for l in retries)
    assert not any("signer recovered" in l or "signer initialised" in l for l in log)


def test_postgres_database_owner_without_superuser_migrates():
    if not PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_role() as (role, password), engine_support.pg_empty(owner=role) as name:
        engine = daskor.Engine(engine_support.dsn_with(PG_DSN, database=name, user=role, password=password), "k")
        engine.close()
        rows = engine_support.psql(engine_support.dsn_with(PG_DSN, database=name),
                                   "SELECT count(*) FROM daskor_schema_history")
        assert rows.strip() == str(POSTGRES_SERIES)


def test_postgres_sslmode_is_honoured():
    if not PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() as dsn:
        # The test server speaks plain text: "disable" and libpq's default work, "require" is refused.
        for mode in ("disable", "prefer"):
            daskor.Engine(engine_support.dsn_with(dsn, query=f"sslmode={mode}"), f"k-{mode}").close()
        with pytest.raises(RuntimeError, match=r"^migrations: dedicated connect: .*SSL"):
            daskor.Engine(engine_support.dsn_with(dsn, query="sslmode=require"), "k")


def test_ctrl_c_while_connecting_installs_nothing_and_a_later_engine_opens(tmp_path):
    # A server that takes the connection and never answers: libpq waits for its first message until the
    # connect time-out (10 s unless the DSN says otherwise).
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        child = start_python(f"""
            import os, signal, threading, time
            import daskor
            threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
            started = time.monotonic()
            try:
                daskor.Engine("postgresql://nobody@127.0.0.1:{port}/nowhere", "k")
                print("constructed", flush=True)
            except KeyboardInterrupt:
                print("interrupted", time.monotonic() - started, flush=True)
            engine = daskor.Engine("sqlite:///{tmp_path}/later.db", "k")
            print("later", engine.is_closed, engine.count_traces("{{}}"))
            engine.close()
        """)
        interrupted = child.stdout.readline().strip()
    # The connect given up on waits for the server still; the exit waits for it, which the listening
    # socket's close (resetting the connection it queued) ends at once.
    rest, errors = child.communicate(timeout=120)
    assert child.returncode == 0, errors
    assert interrupted.startswith("interrupted "), errors
    # Before the connect time-out, which is what a connect left to run out would take.
    assert float(interrupted.split()[1]) < 8
    assert rest.splitlines() == ["later False 0"]


def signer_warnings(env):
    """The WARN lines of an engine's start-up with a hybrid local identity, its key registered and
    completed, and its own record stored again, until its close, and of a second engine opened after it in
    the same process, as the README's examples open one after another."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import json, os, sys
        import daskor
        folder = sys.argv[1]
        for name in ("ed", "pqc"):
            with open(os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
                f.write(os.urandom(32))
        engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "k", local_key_id="me", local_key_path=f"{folder}/ed",
                               local_pqc_key_id="me-pqc", local_pqc_key_path=f"{folder}/pqc")
        engine.register_federation_key("agent", "agent-1")
        engine.run_pqc_sweep()
        engine.put_public_key(json.dumps({"record": json.loads(engine.lookup_public_key("me"))}))
        engine.close()
        daskor.Engine(f"sqlite:///{folder}/engine.db", "k").close()
    """), str(env["folder"])], env=env["environ"], capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    return [line for line in child.stderr.splitlines() if " WARN " in line or " ERROR " in line]


@pytest.mark.skipif(os.path.exists("/dev/tpm0") or os.path.exists("/dev/tpmrm0"),
                    reason="a TPM device node makes the platform signer a hardware one")
def test_start_up_warns_once_and_only_where_the_operator_has_something_to_do(tmp_path):
    keys = tmp_path / "keys"  # under /tmp: a seed path that looks ephemeral
    environ = {k: v for k, v in os.environ.items() if k not in ("DASKOR_KEYRING_PATH_OK", "VISTREL_LOG")}
    environ["QUELM_DATA_DIR"] = str(keys)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    warned = signer_warnings({"folder": tmp_path / "a", "environ": environ})
    assert len(warned) == 1, warned  # once for the process, not once per Engine(...)
    assert "daskor: SoftwareSigner seed path looks ephemeral." in warned[0]
    assert "QUELM_DATA_DIR" in warned[0] and "DASKOR_KEYRING_PATH_OK=1" in warned[0]
    # Acknowledged: nothing left to say.
    assert signer_warnings({"folder": tmp_path / "b", "environ": dict(environ, DASKOR_KEYRING_PATH_OK="1")}) == []

"""The schema of both dialects, as the engine's migration runner builds it.

Every database here is migrated by the engine's own runner: an Engine opened
on a fresh SQLite file, a store opened on ":memory:" as an Engine opens it
(copied out by the schema tool to be read) and on PostgreSQL (a database of
its own per test, cloned from a template that an Engine migrated, see
engine_support.py). Databases that must stop at an earlier version (rules
that held before a reshaping migration, rows written before one) are brought
there by the same runner with the series cut at that version
(engine_support.migrate_to_version, through the schema tool). The PostgreSQL cases need
VISTREL_TEST_PG_DSN (a superuser DSN).

What is checked:
- the series: which versions exist in which dialect, and the name shape;
- the history table each store ends with: every version, its bare name and
  its checksum (computed here independently of the runner);
- opening a migrated store again changes nothing, and a history row whose
  checksum differs makes the open fail with the runner's text;
- the migrated schema against tests/schema/expected_*.tsv (columns with their
  declared types and NOT NULL) and expected_*_objects.tsv (indexes, triggers
  and PostgreSQL constraints with their definitions);
- both dialects describe the same logical tables, column for column;
- the rules that guard data (schema_rule_cases.py);
- rows written before a reshaping migration survive it;
- PostgreSQL as a superuser and as a database owner without CREATEROLE.
"""

import contextlib
import os
import re
import sqlite3
import subprocess
import uuid
from dataclasses import dataclass
from datetime import datetime
from pathlib import Path

import pytest

import daskor
import engine_support
import schema_rule_cases as rules

DASKOR = Path(__file__).resolve().parents[2]
MIGRATIONS = DASKOR / "migrations"
EXPECTED = DASKOR / "tests" / "schema"
NAME_SHAPE = re.compile(r"^V(\d{3})__([a-z0-9]+(?:_[a-z0-9]+)*)\.sql$")
HISTORY = "daskor_schema_history"
SIGNING_KEY = "schema-tests"

PG_DSN = os.environ.get("VISTREL_TEST_PG_DSN")
needs_pg = pytest.mark.skipif(not PG_DSN, reason="VISTREL_TEST_PG_DSN is not set")

# Tables of schema vistrel that carry the prefix vistrel_ on SQLite; every
# other vistrel table keeps its bare name there.
PREFIXED_ON_SQLITE = {
    "audit_log", "audit_archives", "incident_records", "tasks", "thoughts", "service_correlations",
    "scheduled_tasks", "tickets", "deferral_reports", "maintenance_locks", "creation_ceremonies",
    "continuity_awareness", "feedback_mappings", "wa_cert", "revoked_service_tokens", "identity_sequences",
    "occurrence_registry",
}
PG_SCHEMAS = ("vistrel", "vistrel_derived", "vistrel_secrets", "halvick", "brakkel")
# Found through the search path on PostgreSQL, wherever it landed.
UNQUALIFIED = "vistrel_pseudonyms"


def sqlite_table(pg_table):
    """The SQLite name of a table given by its PostgreSQL name."""
    if "." not in pg_table:
        return pg_table
    schema, table = pg_table.split(".")
    if schema == "vistrel":
        return "vistrel_" + table if table in PREFIXED_ON_SQLITE else table
    return f"{schema}_{table}"


@dataclass(frozen=True)
class Migration:
    version: int
    bare_name: str
    text: bytes

    @property
    def label(self):
        return f"V{self.version}__{self.bare_name}"

    @property
    def sql(self):
        return self.text.decode("utf-8")


def load_series(dialect):
    migrations = []
    for path in sorted((MIGRATIONS / dialect / "vistrel").iterdir()):
        shape = NAME_SHAPE.match(path.name)
        assert shape, f"{path.name} does not have the migration name shape"
        migrations.append(Migration(int(shape.group(1)), shape.group(2), path.read_bytes()))
    return sorted(migrations, key=lambda m: m.version)


SQLITE_SERIES = load_series("sqlite")
PG_SERIES = load_series("postgres")


# --- The checksum the runner records --------------------------------------

MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def siphash13(data, k0=0, k1=0):
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]

    def rounds(n):
        for _ in range(n):
            v[0] = (v[0] + v[1]) & MASK; v[1] = _rotl(v[1], 13) ^ v[0]; v[0] = _rotl(v[0], 32)  # noqa: E702
            v[2] = (v[2] + v[3]) & MASK; v[3] = _rotl(v[3], 16) ^ v[2]  # noqa: E702
            v[0] = (v[0] + v[3]) & MASK; v[3] = _rotl(v[3], 21) ^ v[0]  # noqa: E702
            v[2] = (v[2] + v[1]) & MASK; v[1] = _rotl(v[1], 17) ^ v[2]; v[2] = _rotl(v[2], 32)  # noqa: E702

    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        rounds(1)
        v[0] ^= m
    last = int.from_bytes(data[whole:], "little") | ((len(data) & 0xFF) << 56)
    v[3] ^= last
    rounds(1)
    v[0] ^= last
    v[2] ^= 0xFF
    rounds(3)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


def checksum(m):
    return siphash13(m.bare_name.encode() + b"\xff" + m.version.to_bytes(4, "little") + m.text + b"\xff")


def expected_history(series):
    return [(str(m.version), m.bare_name, str(checksum(m))) for m in series]


def test_checksum_matches_the_value_the_runner_pins():
    # The same input and value as the runner's own checksum test, so that a
    # history mismatch below is the history's fault, not this function's.
    m = Migration(1, "trace_events", b"CREATE TABLE t (x INTEGER);\n")
    assert checksum(m) == 7056155959433394949


# --- PostgreSQL plumbing --------------------------------------------------

def run_psql(dsn, script, *options, stop_on_error=True):
    return subprocess.run(
        ["psql", "-X", "-q", "-A", "-t", "-v", f"ON_ERROR_STOP={int(stop_on_error)}", *options, "-f", "-", "-d", dsn],
        input=script, capture_output=True, text=True, timeout=120, env=engine_support.psql_env())


def psql(dsn, script, *options):
    proc = run_psql(dsn, script, *options)
    if proc.returncode != 0:
        raise AssertionError(f"psql failed: {proc.stderr.strip()}\n{script}")
    return proc.stdout


def rows(dsn, query):
    # Values may span lines (constraint definitions): separate by control characters.
    out = psql(dsn, query, "-F", "\x1f", "-R", "\x1e")
    return [record.split("\x1f") for record in out.rstrip("\n").split("\x1e") if record]


dsn_with = engine_support.dsn_with


# --- Migrating through the engine -----------------------------------------

def engine_opens(dsn):
    """Opens (and so migrates) the store of `dsn` with an Engine, then closes it."""
    daskor.reset_engine()
    try:
        daskor.Engine(dsn, SIGNING_KEY).close()
    finally:
        daskor.reset_engine()


def read_only(path):
    return sqlite3.connect(f"file:{path}?mode=ro", uri=True, isolation_level=None)


def sqlite_history(conn):
    return conn.execute(f"SELECT version, name, applied_on, checksum FROM {HISTORY} ORDER BY version").fetchall()


def pg_history(dsn):
    return rows(dsn, f"SELECT version, name, applied_on, checksum FROM {HISTORY} ORDER BY version")


@pytest.fixture(scope="module")
def sqlite_stores(tmp_path_factory):
    """SQLite databases by (kind, version): kind "file" is a file an Engine
    migrated, "memory" a copy of a store opened in memory as an Engine opens one; a version
    other than None stops the series there (file only)."""
    folder = tmp_path_factory.mktemp("sqlite-stores")
    cache = {}

    def get(version=None, kind="file"):
        if (kind, version) not in cache:
            path = folder / f"{kind}-{version}.db"
            if kind == "memory":
                engine_support.memory_store_copy(path)
            elif version is None:
                engine_opens(f"sqlite:///{path}")
            else:
                engine_support.migrate_to_version(f"sqlite:///{path}", version)
            cache[(kind, version)] = read_only(path)
        return cache[(kind, version)]
    yield get
    for conn in cache.values():
        conn.close()


@pytest.fixture(scope="module")
def pg_databases():
    """PostgreSQL databases by version: the newest is a clone of the template
    an Engine migrated; an earlier one is a fresh database brought there by
    the runner."""
    if not PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    stack = contextlib.ExitStack()
    cache = {}

    def get(version=None):
        if version not in cache:
            if version is None:
                cache[version] = stack.enter_context(engine_support.pg_clone())
            else:
                dsn = dsn_with(PG_DSN, database=stack.enter_context(engine_support.pg_empty()))
                engine_support.migrate_to_version(dsn, version)
                cache[version] = dsn
        return cache[version]
    with stack:
        yield get


# --- The series ---------------------------------------------------------------

ALL_VERSIONS = (set(range(1, 77)) - {2}) | {78, 80, 81, 83, 84, 85, 86, 87, 90, 92, 96, 98, 100, 101, 102, 103, 104, 105,
                                           106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 124, 125, 126, 127, 128,
                                           129}


def test_sqlite_series_is_the_series_without_the_postgres_only_versions():
    versions = [m.version for m in SQLITE_SERIES]
    assert len(versions) == 98
    assert set(versions) == ALL_VERSIONS - {5, 8, 9, 18, 78, 86, 92, 103, 110, 127, 129}


def test_postgres_series_is_the_series_without_the_sqlite_only_versions():
    versions = [m.version for m in PG_SERIES]
    assert len(versions) == 102
    assert set(versions) == ALL_VERSIONS - {23, 40, 83, 84, 85, 100, 105}


def test_shared_versions_carry_the_same_name_in_both_dialects():
    sqlite_names = {m.version: m.bare_name for m in SQLITE_SERIES}
    pg_names = {m.version: m.bare_name for m in PG_SERIES}
    shared = sqlite_names.keys() & pg_names.keys()
    assert {v: sqlite_names[v] for v in shared} == {v: pg_names[v] for v in shared}
    assert sqlite_names[41] == sqlite_names[42] == "trace_events_analytics_indexes"


@pytest.mark.parametrize("migration", SQLITE_SERIES + PG_SERIES, ids=lambda m: m.label)
def test_texts_hold_no_transaction_statements(migration):
    # The runner wraps every text in its own transaction; a COMMIT inside
    # would commit the schema change apart from its history row.
    # Trigger bodies and DO blocks open with a BEGIN that no semicolon follows.
    without_comments = re.sub(r"--[^\n]*", "", migration.sql)
    assert not re.search(r"\b(BEGIN|COMMIT|ROLLBACK|START\s+TRANSACTION|END\s+TRANSACTION)\s*;",
                         without_comments, re.I)


def test_no_sqlite_text_relies_on_a_modifier_this_sqlite_lacks():
    # 'subsec' yields NULL on SQLite 3.40, which a NOT NULL default turns into
    # a refused insert.
    for m in SQLITE_SERIES:
        assert "subsec" not in m.sql, m.label


# --- The history each store ends with -------------------------------------

def assert_full_history(found, series):
    """`found`: (version, name, applied_on, checksum) rows in version order."""
    assert [(str(v), n, str(c)) for v, n, _, c in found] == expected_history(series)
    applied = [datetime.fromisoformat(str(a).replace("Z", "+00:00")) for _, _, a, _ in found]
    assert all(a.utcoffset().total_seconds() == 0 for a in applied), "applied_on is UTC"
    assert applied == sorted(applied)


@pytest.mark.parametrize("kind", ["file", "memory"])
def test_fresh_sqlite_store_records_the_whole_series(sqlite_stores, kind):
    assert_full_history(sqlite_history(sqlite_stores(kind=kind)), SQLITE_SERIES)


@needs_pg
def test_fresh_postgres_database_records_the_whole_series():
    with engine_support.pg_empty() as name:
        dsn = dsn_with(PG_DSN, database=name)
        engine_opens(dsn)
        assert_full_history(pg_history(dsn), PG_SERIES)
        # In the connection's default schema, not in schema vistrel.
        assert rows(dsn, f"SELECT to_regclass('public.{HISTORY}') IS NOT NULL, "
                         f"to_regclass('vistrel.{HISTORY}') IS NULL") == [["t", "t"]]


def test_cloned_postgres_database_records_the_whole_series(pg_databases):
    # The clone every other PostgreSQL case here runs on: the template an
    # Engine migrated, opened once more by an Engine.
    dsn = pg_databases()
    engine_opens(dsn)
    assert_full_history(pg_history(dsn), PG_SERIES)


def sqlite_snapshot(path):
    with read_only(path) as conn:
        return (sqlite_history(conn),
                conn.execute("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name").fetchall())


def pg_snapshot(dsn):
    return pg_history(dsn), pg_columns(dsn), pg_objects(dsn)


@pytest.fixture(params=["sqlite", pytest.param("postgres", marks=needs_pg)])
def migrated_store(request, tmp_path):
    """(dsn, snapshot function) of a store of its own that an Engine migrated."""
    if request.param == "sqlite":
        path = tmp_path / "store.db"
        engine_opens(f"sqlite:///{path}")
        yield f"sqlite:///{path}", lambda: sqlite_snapshot(path)
    else:
        with engine_support.pg_clone() as dsn:
            yield dsn, lambda: pg_snapshot(dsn)


def test_opening_a_migrated_store_again_changes_nothing(migrated_store):
    dsn, snapshot = migrated_store
    before = snapshot()
    engine_opens(dsn)
    assert snapshot() == before


def test_a_differing_stored_checksum_fails_the_open_and_changes_nothing(migrated_store):
    dsn, snapshot = migrated_store
    update = f"UPDATE {HISTORY} SET checksum = '1' || checksum WHERE version = 44"
    if dsn.startswith("sqlite"):
        with sqlite3.connect(dsn.removeprefix("sqlite:///"), isolation_level=None) as conn:
            conn.execute(update)
    else:
        psql(dsn, update)
    before = snapshot()
    with pytest.raises(RuntimeError) as failure:
        engine_opens(dsn)
    label = "V44__trace_events_verification_source"
    assert failure.value.args == (
        f"migrations: applied migration {label} is different than filesystem one {label}",)
    assert snapshot() == before


# --- The migrated schema against the expectation tables -------------------

def read_tsv(name):
    lines = (EXPECTED / name).read_text(encoding="utf-8").splitlines()
    return [line.split("\t") for line in lines[1:] if line]


def sqlite_columns(conn):
    tables = [r[0] for r in conn.execute(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        f"AND name <> '{HISTORY}' ORDER BY name")]
    columns = {}
    for table in tables:
        columns[table] = [(name, decl, str(notnull))
                          for _, name, decl, notnull, _, _ in conn.execute(f"PRAGMA table_info('{table}')")]
    return columns


def sqlite_objects(conn):
    return sorted([kind, name, table, re.sub(r"\s+", " ", sql)] for kind, name, table, sql in conn.execute(
        "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE type IN ('index', 'trigger') AND sql IS NOT NULL"))


OUR_TABLE = f"""(n.nspname IN ({", ".join(f"'{s}'" for s in PG_SCHEMAS)}) OR c.oid = to_regclass('{UNQUALIFIED}'))"""
PG_TABLES_QUERY = f"""
SELECT CASE WHEN c.relname = '{UNQUALIFIED}' THEN c.relname ELSE n.nspname || '.' || c.relname END
  FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
 WHERE c.relkind IN ('r', 'p') AND {OUR_TABLE}
"""


def pg_columns(dsn):
    columns = {}
    for table, column, decl, notnull in rows(dsn, f"""
        SELECT t.name, a.attname, format_type(a.atttypid, a.atttypmod), CASE WHEN a.attnotnull THEN 1 ELSE 0 END
          FROM ({PG_TABLES_QUERY}) AS t(name)
          JOIN pg_attribute a ON a.attrelid = (CASE WHEN t.name LIKE '%.%' THEN t.name ELSE '{UNQUALIFIED}' END)::regclass
         WHERE a.attnum > 0 AND NOT a.attisdropped
         ORDER BY t.name, a.attnum"""):
        columns.setdefault(table, []).append((column, decl, notnull))
    return columns


def pg_objects(dsn):
    def table_name(schema, table):
        return table if table == UNQUALIFIED else f"{schema}.{table}"
    found = []
    for schema, table, name, definition in rows(dsn, f"""
        SELECT n.nspname, t.relname, i.relname, pg_get_indexdef(i.oid)
          FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid JOIN pg_class t ON t.oid = x.indrelid
          JOIN pg_namespace n ON n.oid = t.relnamespace
         WHERE t.oid IN (SELECT c.oid FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
                          WHERE {OUR_TABLE})"""):
        definition = re.sub(r" ON \w+\.", " ON ", definition)
        # pg_get_indexdef lays CASE expressions out over several lines.
        found.append(["index", name, table_name(schema, table), re.sub(r"\s+", " ", definition)])
    for schema, table, name, definition in rows(dsn, f"""
        SELECT n.nspname, c.relname, k.conname, pg_get_constraintdef(k.oid)
          FROM pg_constraint k JOIN pg_class c ON c.oid = k.conrelid JOIN pg_namespace n ON n.oid = c.relnamespace
         WHERE {OUR_TABLE}"""):
        found.append(["constraint", name, table_name(schema, table), re.sub(r"\s+", " ", definition)])
    return sorted(found)


def expected_columns(name):
    columns = {}
    for table, column, decl, notnull in read_tsv(name):
        columns.setdefault(table, []).append((column, decl, notnull))
    return columns


EXPECTED_SQLITE_COLUMNS = expected_columns("expected_sqlite.tsv")
EXPECTED_PG_COLUMNS = expected_columns("expected_postgres.tsv")


@pytest.fixture(scope="module", params=["file", "memory"])
def sqlite_schema(sqlite_stores, request):
    conn = sqlite_stores(kind=request.param)
    return sqlite_columns(conn), sqlite_objects(conn)


@pytest.fixture(scope="module")
def pg_schema(pg_databases):
    dsn = pg_databases()
    return pg_columns(dsn), pg_objects(dsn)


def test_sqlite_has_exactly_the_expected_tables(sqlite_schema):
    assert sorted(sqlite_schema[0]) == sorted(EXPECTED_SQLITE_COLUMNS)


@pytest.mark.parametrize("table", sorted(EXPECTED_SQLITE_COLUMNS))
def test_sqlite_table_columns(sqlite_schema, table):
    assert sqlite_schema[0].get(table) == EXPECTED_SQLITE_COLUMNS[table]


def test_sqlite_indexes_and_triggers(sqlite_schema):
    assert sqlite_schema[1] == sorted(read_tsv("expected_sqlite_objects.tsv"))


@needs_pg
def test_postgres_has_exactly_the_expected_tables(pg_schema):
    assert sorted(pg_schema[0]) == sorted(EXPECTED_PG_COLUMNS)


@needs_pg
@pytest.mark.parametrize("table", sorted(EXPECTED_PG_COLUMNS))
def test_postgres_table_columns(pg_schema, table):
    assert pg_schema[0].get(table) == EXPECTED_PG_COLUMNS[table]


@needs_pg
def test_postgres_indexes_and_constraints(pg_schema):
    assert pg_schema[1] == sorted(read_tsv("expected_postgres_objects.tsv"))


# The declared SQLite type of each PostgreSQL type under the translation rules.
TYPE_TRANSLATION = {
    "text": "TEXT", "timestamp with time zone": "TEXT", "jsonb": "TEXT", "json": "TEXT", "uuid": "TEXT", "text[]": "TEXT",
    "uuid[]": "TEXT", "bytea": "BLOB", "boolean": "INTEGER", "integer": "INTEGER", "bigint": "INTEGER",
    "smallint": "INTEGER", "double precision": "REAL", "real": "REAL", "numeric": "REAL",
}


@pytest.mark.parametrize("pg_table", sorted(EXPECTED_PG_COLUMNS))
def test_both_dialects_describe_the_same_table(pg_table):
    # Taken from the expectation tables, which the tests above hold to the
    # migrated databases: same columns, same order, translated types, same
    # NOT NULL (an SQLite integer key is never NULL without saying so).
    sqlite_cols = EXPECTED_SQLITE_COLUMNS[sqlite_table(pg_table)]
    pg_cols = EXPECTED_PG_COLUMNS[pg_table]
    assert [c[0] for c in sqlite_cols] == [c[0] for c in pg_cols]
    for (name, sqlite_decl, sqlite_nn), (_, pg_decl, pg_nn) in zip(sqlite_cols, pg_cols):
        assert sqlite_decl == TYPE_TRANSLATION[pg_decl], name
        rowid_key = sqlite_decl == "INTEGER" and pg_nn == "1" and sqlite_nn == "0"
        assert sqlite_nn == pg_nn or rowid_key, name


def test_every_sqlite_table_has_its_postgres_counterpart():
    assert sorted(sqlite_table(t) for t in EXPECTED_PG_COLUMNS) == sorted(EXPECTED_SQLITE_COLUMNS)


# --- Rules that guard data ------------------------------------------------

KIND_TEXT = {
    "check": {"pg": "violates check constraint", "sqlite": "CHECK constraint failed"},
    "unique": {"pg": "duplicate key value violates unique constraint", "sqlite": "UNIQUE constraint failed"},
    "fk": {"pg": "violates foreign key constraint", "sqlite": "FOREIGN KEY constraint failed"},
    "notnull": {"pg": "violates not-null constraint", "sqlite": "NOT NULL constraint failed"},
    "type": {"pg": "invalid input syntax for type"},
}

PLACEHOLDER = re.compile(r"\{((?:vistrel|vistrel_derived|vistrel_secrets|halvick|brakkel)\.\w+|vistrel_pseudonyms"
                         r"|bytes:\d+(?::[0-9a-f]{2})?|arr:[^}]*)\}")


def render(sql, dialect):
    def one(match):
        token = match.group(1)
        if token.startswith("bytes:"):
            parts = token.split(":")
            hex_text = (parts[2] if len(parts) > 2 else "ab") * int(parts[1])
            return f"'\\x{hex_text}'::bytea" if dialect == "pg" else f"x'{hex_text}'"
        if token.startswith("arr:"):
            items = [i for i in token[4:].split(",") if i]
            if dialect == "pg":
                return "'{" + ",".join(items) + "}'"
            return "'[" + ",".join(f'"{i}"' for i in items) + "]'"
        return token if dialect == "pg" else sqlite_table(token)
    return PLACEHOLDER.sub(one, sql)


def case_params():
    params = []
    for group, cases in rules.GROUPS.items():
        for case in cases:
            for dialect in ("sqlite", "pg"):
                expect = case.expect.get(dialect) if isinstance(case.expect, dict) else case.expect
                if expect is None:
                    continue
                marks = [needs_pg] if dialect == "pg" else []
                params.append(pytest.param(dialect, case, expect, id=f"{dialect}-{group}-{case.name}", marks=marks))
    return params


def value_query(case, dialect):
    value = case.value
    if isinstance(value, dict):
        value = value.get(dialect)
    return value


def run_case_sqlite(template, case):
    conn = sqlite3.connect(":memory:", isolation_level=None)
    template.backup(conn)
    conn.execute("PRAGMA foreign_keys = ON")
    try:
        for statement in case.setup:
            conn.executescript("BEGIN;\n" + render(statement, "sqlite") + ";\nCOMMIT;")
        try:
            conn.executescript("BEGIN;\n" + ";\n".join(render(s, "sqlite") for s in case.statements) + ";\nCOMMIT;")
        except sqlite3.Error as exc:
            if conn.in_transaction:
                conn.execute("ROLLBACK")
            return str(exc), None
        value = value_query(case, "sqlite")
        result = None
        if value:
            found = conn.execute(render(value[0], "sqlite")).fetchone()
            result = None if found is None or found[0] is None else str(found[0])
        return None, result
    finally:
        conn.close()


def run_cases_pg(dsn, cases):
    """Runs cases in one psql session, each in a transaction rolled back at
    its end; returns {case index: (error, value)}.

    psql keeps going after an error; the first error of a case, echoed with
    its phase, is its outcome (later statements of the case only repeat that
    the transaction is aborted)."""
    def step(sql, phase):
        return [sql + ";", rf"\if :ERROR \echo @@error {phase} :'LAST_ERROR_MESSAGE' \endif"]
    lines = []
    for index, case in enumerate(cases):
        value = value_query(case, "pg")
        lines += [rf"\echo @@case {index}", "BEGIN;"]
        for statement in case.setup:
            lines += step(render(statement, "pg"), "setup")
        # Setup rows are checked here, so a deferred failure is not taken for
        # the outcome of the statements under test.
        lines += step("SET CONSTRAINTS ALL IMMEDIATE", "setup") + ["SET CONSTRAINTS ALL DEFERRED;"]
        for statement in case.statements:
            lines += step(render(statement, "pg"), "run")
        lines += step("SET CONSTRAINTS ALL IMMEDIATE", "run")
        if value:
            lines += [r"\echo @@value", render(value[0], "pg") + ";"]
        lines += ["ROLLBACK;"]
    lines.append(r"\echo @@case end")
    proc = run_psql(dsn, "\n".join(lines), stop_on_error=False)
    assert "@@case end" in proc.stdout, proc.stderr
    outcomes = {}
    for chunk in proc.stdout.split("@@case ")[1:-1]:
        index, _, body = chunk.partition("\n")
        errors = re.findall(r"^@@error (setup|run) (.*)$", body, re.M)
        assert not errors or errors[0][0] == "run", f"setup failed: {errors[0][1]}"
        if errors:
            outcomes[int(index)] = (errors[0][1], None)
        else:
            value = body.split("@@value\n", 1)[1].strip() if "@@value\n" in body else None
            outcomes[int(index)] = (None, value)
    return outcomes


def judge(dialect, case, expect, error, result):
    if expect == "ok":
        assert error is None, f"refused: {error}"
        value = value_query(case, dialect)
        if value:
            assert result == value[1]
        return
    assert error is not None, "accepted, should have been refused"
    kind, _, detail = expect.partition(":")
    if kind == "raise":
        assert detail in error
        return
    assert KIND_TEXT[kind][dialect] in error
    if detail and dialect == "pg":
        assert f'"{detail}"' in error


@pytest.fixture(scope="module")
def pg_case_results(pg_databases):
    """Runs every PostgreSQL case up front, one session per target version."""
    by_version = {}
    for cases in rules.GROUPS.values():
        for case in cases:
            if not isinstance(case.expect, dict) or "pg" in case.expect:
                by_version.setdefault(case.upto, []).append(case)
    results = {}
    for version, cases in by_version.items():
        for index, outcome in run_cases_pg(pg_databases(version), cases).items():
            results[id(cases[index])] = outcome
    return results


@pytest.mark.parametrize("dialect,case,expect", case_params())
def test_rule(dialect, case, expect, request):
    if dialect == "sqlite":
        error, result = run_case_sqlite(request.getfixturevalue("sqlite_stores")(case.upto), case)
    else:
        error, result = request.getfixturevalue("pg_case_results")[id(case)]
    judge(dialect, case, expect, error, result)


# --- Rows written before a reshaping migration ----------------------------

def carried_checks(dialect):
    for carry in rules.CARRIED:
        for check in carry.checks:
            check = check.get(dialect) if isinstance(check, dict) else check
            if check:
                yield carry, check


def carried_in_order():
    return sorted(rules.CARRIED, key=lambda c: c.before)


def test_rows_survive_later_migrations_sqlite(tmp_path):
    path = tmp_path / "carried.db"
    for carry in carried_in_order():
        engine_support.migrate_to_version(f"sqlite:///{path}", carry.before - 1)
        with sqlite3.connect(path, isolation_level=None) as conn:
            conn.execute("PRAGMA foreign_keys = ON")
            conn.executescript("BEGIN;\n" + ";\n".join(render(s, "sqlite") for s in carry.setup) + ";\nCOMMIT;")
    engine_opens(f"sqlite:///{path}")
    with read_only(path) as conn:
        for carry, (query, expected) in carried_checks("sqlite"):
            found = conn.execute(render(query, "sqlite")).fetchone()
            assert (found and str(found[0])) == expected, carry.name


@needs_pg
def test_rows_survive_later_migrations_postgres():
    with engine_support.pg_empty() as name:
        dsn = dsn_with(PG_DSN, database=name)
        for carry in carried_in_order():
            engine_support.migrate_to_version(dsn, carry.before - 1)
            psql(dsn, "BEGIN;\n" + ";\n".join(render(s, "pg") for s in carry.setup) + ";\nCOMMIT;")
        engine_opens(dsn)
        for carry, (query, expected) in carried_checks("pg"):
            assert psql(dsn, render(query, "pg") + ";").strip() == expected, carry.name


# --- PostgreSQL roles ------------------------------------------------------

READER = "vistrel_reader"


def reader_privileges(dsn, role=READER):
    checks = {
        "vistrel usage": f"has_schema_privilege('{role}', 'vistrel', 'USAGE')",
        "select, table of the role migration": f"has_table_privilege('{role}', 'vistrel.trace_events', 'SELECT')",
        "select, table created later": f"has_table_privilege('{role}', 'vistrel.federation_partner_records', 'SELECT')",
        "insert": f"has_table_privilege('{role}', 'vistrel.trace_events', 'INSERT')",
        "update": f"has_table_privilege('{role}', 'vistrel.goals', 'UPDATE')",
        "derived usage": f"has_schema_privilege('{role}', 'vistrel_derived', 'USAGE')",
        "secrets usage": f"has_schema_privilege('{role}', 'vistrel_secrets', 'USAGE')",
        "halvick usage": f"has_schema_privilege('{role}', 'halvick', 'USAGE')",
        "brakkel usage": f"has_schema_privilege('{role}', 'brakkel', 'USAGE')",
        "sequence usage": f"has_sequence_privilege('{role}', 'vistrel.trace_events_event_id_seq', 'USAGE')",
        "content master": f"has_table_privilege('{role}', 'vistrel.federation_content_master', 'SELECT')",
        "content key pair": f"has_table_privilege('{role}', 'vistrel.federation_content_kem_identity', 'SELECT')",
    }
    values = rows(dsn, "SELECT " + ", ".join(f"CASE WHEN {c} THEN 'yes' ELSE 'no' END" for c in checks.values()))[0]
    return dict(zip(checks, values))


READ_ONLY = {
    "vistrel usage": "yes", "select, table of the role migration": "yes", "select, table created later": "yes",
    "insert": "no", "update": "no", "derived usage": "no", "secrets usage": "no", "halvick usage": "no",
    "brakkel usage": "no", "sequence usage": "no", "content master": "no", "content key pair": "yes",
}


@needs_pg
def test_superuser_migration_leaves_a_read_only_role(pg_databases):
    dsn = pg_databases()
    assert rows(dsn, f"SELECT rolcanlogin FROM pg_roles WHERE rolname = '{READER}'") == [["f"]]
    assert reader_privileges(dsn) == READ_ONLY


@needs_pg
def test_role_migration_runs_again_where_the_role_exists(pg_databases):
    # Roles belong to the cluster: a second database finds the role there.
    pg_databases()
    with engine_support.pg_empty() as name:
        dsn = dsn_with(PG_DSN, database=name)
        engine_opens(dsn)
        assert reader_privileges(dsn) == READ_ONLY


def apply_texts_by_hand(dsn, migrations, rename):
    """Applies each text with its history row in one transaction through psql,
    after replacing text per `rename`; returns psql's error text or None.

    Only for a text aimed at names of the test's own, which the embedded
    series (and so the runner) cannot carry."""
    parts = [f"CREATE TABLE IF NOT EXISTS {HISTORY} (version int4 PRIMARY KEY, name VARCHAR(255), "
             "applied_on VARCHAR(255), checksum VARCHAR(255));"]
    for m in migrations:
        text = m.sql
        for old, new in rename.items():
            text = text.replace(old, new)
        parts.append(f"BEGIN;\n{text}\n;\nINSERT INTO {HISTORY} VALUES ({m.version}, '{m.bare_name}', "
                     f"now()::text, '');\nCOMMIT;")
    proc = run_psql(dsn, "\n".join(parts))
    return proc.stderr.strip() if proc.returncode != 0 else None


@needs_pg
def test_owner_without_createrole_is_told_what_it_lacks():
    # Aimed at a role name of its own, so the outcome does not depend on
    # whether the cluster already has the reader role.
    missing = f"vistrel_reader_{uuid.uuid4().hex[:10]}"
    with engine_support.pg_role() as (owner, password), engine_support.pg_empty(owner) as name:
        dsn = dsn_with(PG_DSN, database=name, user=owner, password=password)
        error = apply_texts_by_hand(dsn, [m for m in PG_SERIES if m.version <= 5], rename={READER: missing})
        assert (f"creating role {missing} needs the CREATEROLE privilege; create the role beforehand "
                "or migrate as a role that has it") in error
        assert rows(dsn, f"SELECT version FROM {HISTORY} ORDER BY version") == [["1"], ["3"], ["4"]]
        assert rows(PG_DSN, f"SELECT count(*) FROM pg_roles WHERE rolname = '{missing}'") == [["0"]]


def reader_role_exists():
    psql(PG_DSN, f"""DO $$ BEGIN
        IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = '{READER}') THEN CREATE ROLE {READER} NOLOGIN; END IF;
    EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$;""")


@needs_pg
def test_owner_without_createrole_migrates_when_the_role_exists():
    reader_role_exists()
    with engine_support.pg_role() as (owner, password), engine_support.pg_empty(owner) as name:
        dsn = dsn_with(PG_DSN, database=name, user=owner, password=password)
        engine_opens(dsn)
        assert_full_history(pg_history(dsn), PG_SERIES)
        assert reader_privileges(dsn) == READ_ONLY
        assert rows(dsn, "SELECT DISTINCT pg_get_userbyid(relowner) FROM pg_class c JOIN pg_namespace n "
                         "ON n.oid = c.relnamespace WHERE n.nspname = 'vistrel'") == [[owner]]
        # The schema the owner sees is the one the superuser sees.
        assert pg_columns(dsn) == EXPECTED_PG_COLUMNS


@needs_pg
def test_a_user_who_owns_no_database_is_told_which_grant_it_lacks_as_the_readme_says():
    """Each of the two grants the README names for a user that does not own the database, missing, fails the first
    open with the text the README gives for it, and installs nothing."""
    reader_role_exists()
    readme = " ".join((DASKOR.parent / "README.md").read_text().split())
    for grants, refusal in ((["DATABASE {db}"], "permission denied for schema public"),
                            (["SCHEMA public"], "permission denied for database {db}")):
        with engine_support.pg_role() as (user, password), engine_support.pg_empty() as name:
            for grant in grants:
                psql(dsn_with(PG_DSN, database=name), f"GRANT CREATE ON {grant.format(db=name)} TO {user}")
            with pytest.raises(RuntimeError, match=re.escape(refusal.format(db=name))):
                engine_opens(dsn_with(PG_DSN, database=name, user=user, password=password))
            assert rows(dsn_with(PG_DSN, database=name),
                        "SELECT count(*) FROM pg_namespace WHERE nspname = 'vistrel'") == [["0"]]
        assert f'"{refusal.format(db="<db>")}"' in readme, refusal


@needs_pg
def test_a_user_who_may_create_schemas_but_owns_no_database_also_needs_public():
    # The history table goes to the first schema of the search path, public:
    # from PostgreSQL 15 on only the database's owner may create there.
    reader_role_exists()
    with engine_support.pg_role() as (user, password), engine_support.pg_empty() as name:
        psql(PG_DSN, f"GRANT CREATE ON DATABASE {name} TO {user}")
        dsn = dsn_with(PG_DSN, database=name, user=user, password=password)
        with pytest.raises(RuntimeError, match="permission denied for schema public"):
            engine_opens(dsn)
        assert rows(dsn_with(PG_DSN, database=name), "SELECT count(*) FROM pg_namespace WHERE nspname = 'vistrel'") \
            == [["0"]]
        psql(dsn_with(PG_DSN, database=name), f"GRANT CREATE ON SCHEMA public TO {user}")
        engine_opens(dsn)
        assert_full_history(pg_history(dsn), PG_SERIES)
        assert rows(dsn, f"SELECT to_regclass('public.{HISTORY}') IS NOT NULL") == [["t"]]

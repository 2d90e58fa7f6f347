"""Maintenance from Python on a SQLite file and on PostgreSQL: a store seeded
with rows past their retention and rows that must stay goes through
maintain(), the archive with custom windows, the vacuum and the audit-chain
prune; the texts and exception classes of their failures are pinned.
"""

import json
import sqlite3
from datetime import datetime, timedelta, timezone

import pytest

import daskor
import engine_support

DAY = timedelta(days=1)


def ago(age):
    """An instant `age` before now as RFC 3339 text (negative: in the future)."""
    return (datetime.now(timezone.utc) - age).isoformat(timespec="milliseconds").replace("+00:00", "Z")


def uuid(n):
    return f"00000000-0000-4000-8000-{n:012}"


class SqliteStore:
    dialect = "sqlite"
    blob = "X'00'"
    tables = {"brakkel.telemetry_metrics": "brakkel_telemetry_metrics",
              "vistrel_secrets.access_log": "vistrel_secrets_access_log",
              "vistrel.incident_records": "vistrel_incident_records",
              "vistrel.": ""}

    def __init__(self, dsn, path):
        self.dsn = dsn
        self.path = path

    def _form(self, sql):
        for name, local in self.tables.items():
            sql = sql.replace(name, local)
        return sql

    def run(self, sql):
        with sqlite3.connect(self.path, timeout=30) as db:
            db.execute("PRAGMA foreign_keys = ON")
            db.executescript(self._form(sql))
        db.close()

    def column(self, sql):
        with sqlite3.connect(self.path, timeout=30) as db:
            rows = [str(r[0]) for r in db.execute(self._form(sql))]
        db.close()
        return rows


class PostgresStore:
    dialect = "postgres"
    blob = "'\\x00'::bytea"

    def __init__(self, dsn):
        self.dsn = dsn

    def run(self, sql):
        engine_support.psql(self.dsn, sql)

    def column(self, sql):
        return [line for line in engine_support.psql(self.dsn, sql).splitlines() if line]


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    if request.param == "sqlite":
        path = tmp_path / "engine.db"
        yield SqliteStore(engine_support.sqlite_migrated(path), path)
    else:
        if not engine_support.PG_DSN:
            pytest.skip("VISTREL_TEST_PG_DSN is not set")
        with engine_support.pg_clone() as dsn:
            yield PostgresStore(dsn)


@pytest.fixture
def engine(store):
    """The engine over `store`, opened first so that the schema is in place for the seed."""
    e = daskor.Engine(store.dsn, "k", pqc_sweep_on_init=False, replication_sweeper_enabled=False)
    yield e
    e.close()


def seed(store):
    """Rows on each side of each module's default cut-off, and expired keys with and without references."""
    rows = []
    for n, observed, expires in [(1, ago(1000 * DAY), ago(-DAY)), (2, ago(2 * DAY), ago(DAY))]:
        rows.append("INSERT INTO brakkel.telemetry_metrics (metric_id, metric_name, tenant_id, value, observed_at, "
                    f"expires_at) VALUES ('{uuid(n)}', 'cpu', 't1', 1.0, '{observed}', '{expires}');")
    for accessor, created in [("old", ago(31 * DAY)), ("recent", ago(29 * DAY))]:
        rows.append("INSERT INTO vistrel_secrets.access_log (accessor, operation, success, created_at) "
                    f"VALUES ('{accessor}', 'retrieve', TRUE, '{created}');")
    for n, state, last_seen in [(1, "closed", ago(91 * DAY)), (2, "closed", ago(89 * DAY)),
                                (3, "open", ago(200 * DAY)), (4, "resolved", ago(200 * DAY))]:
        rows.append("INSERT INTO vistrel.incident_records (incident_id, tenant_id, severity, category, title, state, "
                    f"first_seen_at, last_seen_at, daskor_row_hash) VALUES ('{uuid(n)}', 't1', 'info', 'c', 'x', "
                    f"'{state}', '{last_seen}', '{last_seen}', 'h');")
    for key_id, until in [("live", None), ("k-referenced", ago(200 * DAY)), ("k-expired", ago(200 * DAY)),
                          ("k-recent", ago(10 * DAY))]:
        valid_until = f"'{until}'" if until else "NULL"
        rows.append("INSERT INTO vistrel.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
                    "identity_ref, valid_from, valid_until, registration_envelope, original_content_hash, "
                    "scrub_signature_classical, scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES "
                    f"('{key_id}', 'pk', 'hybrid', 'node', '{key_id}', '{ago(400 * DAY)}', {valid_until}, '{{}}', "
                    f"{store.blob}, 'sig', '{key_id}', '{ago(400 * DAY)}', 'h');")
    rows.append("INSERT INTO vistrel.federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
                "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
                "scrub_signature_classical, scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES "
                f"('{uuid(1)}', 'live', 'k-referenced', 'vouches', '{ago(DAY)}', '{{}}', {store.blob}, 'sig', "
                f"'live', '{ago(DAY)}', 'h');")
    store.run("\n".join(rows))


def remaining(store, column, table):
    return store.column(f"SELECT CAST({column} AS TEXT) FROM {table} ORDER BY {column}")


MODULES = {"telemetry", "secrets_access_log", "incidents", "federation_keys_expired"}


def test_maintain_vacuums_then_removes_what_is_past_its_retention(store, engine):
    seed(store)
    before = datetime.now(timezone.utc)
    report = json.loads(engine.maintain())
    assert list(report) == ["vacuum", "archive", "started_at", "elapsed_ms"]
    assert list(report["vacuum"]) == ["dialect", "elapsed_ms"]
    assert report["vacuum"]["dialect"] == store.dialect
    assert report["elapsed_ms"] >= report["vacuum"]["elapsed_ms"]
    assert report["started_at"].endswith("Z")
    started = datetime.fromisoformat(report["started_at"].replace("Z", "+00:00"))
    assert before - timedelta(seconds=1) <= started <= datetime.now(timezone.utc)

    archive = report["archive"]
    assert archive["per_module"] == {"telemetry": 1, "secrets_access_log": 1, "incidents": 1,
                                     "federation_keys_expired": 1}
    assert archive["total_removed"] == 4
    assert archive["federation_keys_kept"] == 1

    assert remaining(store, "metric_id", "brakkel.telemetry_metrics") == [uuid(1)]
    assert remaining(store, "accessor", "vistrel_secrets.access_log") == ["recent"]
    assert remaining(store, "incident_id", "vistrel.incident_records") == [uuid(2), uuid(3), uuid(4)]
    assert remaining(store, "key_id", "vistrel.federation_keys") == ["k-recent", "k-referenced", "live"]
    assert remaining(store, "attestation_id", "vistrel.federation_attestations") == [uuid(1)]

    # The referenced key does not make the next run fail; nothing new has aged.
    again = json.loads(engine.maintain())["archive"]
    assert again["total_removed"] == 0
    assert again["federation_keys_kept"] == 1


def test_archive_with_a_window_applies_it_to_every_module(store, engine):
    seed(store)
    report = json.loads(engine.maintenance_archive_expired(window_seconds=3600))
    assert set(report["per_module"]) == MODULES
    # Everything older than an hour, telemetry by its observation time, only closed incidents.
    assert report["per_module"] == {"telemetry": 2, "secrets_access_log": 2, "incidents": 2,
                                    "federation_keys_expired": 2}
    assert report["total_removed"] == 8
    assert remaining(store, "incident_id", "vistrel.incident_records") == [uuid(3), uuid(4)]
    assert remaining(store, "key_id", "vistrel.federation_keys") == ["k-referenced", "live"]


def test_archive_on_an_empty_store_reports_every_module_at_zero(store, engine):
    for window in [None, 0, 2 ** 64 - 1]:
        report = json.loads(engine.maintenance_archive_expired(window))
        assert report == {"per_module": dict.fromkeys(MODULES, 0), "total_removed": 0, "federation_keys_kept": 0}


def test_vacuum_names_its_dialect(store, engine):
    report = json.loads(engine.maintenance_vacuum())
    assert list(report) == ["dialect", "elapsed_ms"]
    assert report["dialect"] == store.dialect
    assert isinstance(report["elapsed_ms"], int) and report["elapsed_ms"] >= 0


def test_a_failed_step_is_transient_with_its_label(store, engine):
    store.run("DROP TABLE vistrel.incident_records;")
    with pytest.raises(daskor.Transient) as info:
        engine.maintain()
    text = str(info.value)
    assert text.startswith("backend: DELETE incidents: "), text
    assert "incident_records" in text
    assert info.value.args == (text,)


# --- arguments and the closed engine -------------------------------------------------------------

@pytest.fixture
def memory_engine():
    return daskor.Engine("sqlite::memory:", "k")


@pytest.mark.parametrize("window, error", [(-1, OverflowError), (2 ** 64, OverflowError), ("60", TypeError),
                                           (1.5, TypeError)])
def test_archive_refuses_a_bad_window_before_the_engine_is_looked_at(memory_engine, window, error):
    memory_engine.close()
    with pytest.raises(error) as info:
        memory_engine.maintenance_archive_expired(window)
    if error is TypeError:
        assert "window_seconds" in str(info.value)


def test_archive_takes_an_index_like_window(memory_engine):
    class Seconds:
        def __index__(self):
            return 0

    assert json.loads(memory_engine.maintenance_archive_expired(Seconds()))["total_removed"] == 0


PRUNED = '{"entries_removed":0,"new_anchor_id":null}'


@pytest.mark.parametrize("before", ["2025-01-01T00:00:00Z", "2025-01-01 00:00:00+02:00", "2025-01-01t00:00:00.5z",
                                    "2999-12-31T23:59:59.123456789-05:30"])
def test_prune_accepts_rfc3339_and_removes_nothing(memory_engine, before):
    assert memory_engine.maintenance_prune_audit_chain("t1", before) == PRUNED
    assert memory_engine.maintenance_prune_audit_chain(tenant="", before=before) == PRUNED


@pytest.mark.parametrize("before, fault", [
    ("2025-01-01", "premature end of input"),
    ("2025-01-01T00:00:00", "premature end of input"),
    ("2025-01-01T00:00:00Zjunk", "trailing input"),
    ("2025-13-01T00:00:00Z", "input is out of range"),
    ("yesterday", "input contains invalid characters"),
])
def test_prune_refuses_a_cutoff_that_is_not_rfc3339(memory_engine, before, fault):
    with pytest.raises(ValueError) as info:
        memory_engine.maintenance_prune_audit_chain("t1", before)
    assert str(info.value) == f"maintenance_prune_audit_chain: `before` must be RFC 3339: {fault}"


def test_prune_needs_text_arguments(memory_engine):
    with pytest.raises(TypeError) as info:
        memory_engine.maintenance_prune_audit_chain("t1", 20250101)
    assert "before" in str(info.value)
    with pytest.raises(TypeError):
        memory_engine.maintenance_prune_audit_chain("t1")


@pytest.mark.parametrize("call", [
    lambda e: e.maintain(),
    lambda e: e.maintenance_vacuum(),
    lambda e: e.maintenance_archive_expired(),
    lambda e: e.maintenance_archive_expired(0),
    lambda e: e.maintenance_prune_audit_chain("t1", "not a time"),
])
def test_maintenance_on_a_closed_engine_raises_engine_closed(memory_engine, call):
    memory_engine.close()
    with pytest.raises(daskor.EngineClosed):
        call(memory_engine)

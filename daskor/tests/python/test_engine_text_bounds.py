"""Text arguments on both backends: a NUL, an identifier or free text past its
bound is refused before the database with one text, whichever the backend,
and nothing is stored; text at the bound is stored on both."""

import base64
import sqlite3

import pytest

import daskor
import engine_support

IDENTIFIER_BOUND = 1024


def count(dialect, dsn, path, table):
    if dialect == "sqlite":
        with sqlite3.connect(path) as db:
            return db.execute(f"SELECT count(*) FROM {table}").fetchone()[0]
    return int(engine_support.psql(dsn, f"SELECT count(*) FROM vistrel.{table}").strip())


@pytest.fixture
def setup(dialect_store):
    dialect, dsn, path = dialect_store
    engine = daskor.Engine(dsn, "k")
    yield engine, lambda table: count(dialect, dsn, path, table)
    engine.close(force=True)


def put_chunk(engine, stream_id):
    return engine.put_blob_chunk(stream_id, 0, base64.b64encode(b"chunk").decode(), 0)


REFUSED = [
    ("a NUL", "stream\x00x", "stream_id holds a NUL byte"),
    ("one byte past the bound", "s" * (IDENTIFIER_BOUND + 1),
     f"stream_id is {IDENTIFIER_BOUND + 1} bytes, above the {IDENTIFIER_BOUND} bytes an identifier may hold"),
    ("10 MB", "s" * 10_000_000, f"stream_id is 10000000 bytes, above the {IDENTIFIER_BOUND} bytes an identifier may hold"),
    ("a NUL at the bound", "s" * (IDENTIFIER_BOUND - 1) + "\x00", "stream_id holds a NUL byte"),
]


@pytest.mark.parametrize("value,text", [(v, t) for _, v, t in REFUSED], ids=[n for n, _, _ in REFUSED])
def test_an_identifier_that_one_backend_cannot_hold_is_refused_by_both(setup, value, text):
    engine, rows = setup
    with pytest.raises(ValueError) as raised:
        put_chunk(engine, value)
    assert raised.value.args == (text,)
    assert rows("federation_stream_chunks") == 0
    # A read is held to the same bounds.
    with pytest.raises(ValueError, match="^stream_id "):
        engine.list_delivery_receipts_for(value, 10)


def test_an_identifier_at_the_bound_is_stored_on_both(setup):
    engine, rows = setup
    put_chunk(engine, "s" * IDENTIFIER_BOUND)
    put_chunk(engine, "\u00e9" * (IDENTIFIER_BOUND // 2))  # the bound counts UTF-8 bytes
    assert rows("federation_stream_chunks") == 2
    with pytest.raises(ValueError, match=f"is {IDENTIFIER_BOUND + 2} bytes"):
        put_chunk(engine, "\u00e9" * (IDENTIFIER_BOUND // 2 + 1))

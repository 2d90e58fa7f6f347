"""Rows of the key directory and its attestations written straight into a
test's store (SQLite file or PostgreSQL database), signed as a host signs
them: Ed25519 over the engine's canonical JSON of the envelope, whose SHA-256
is the row's original_content_hash."""

import base64
import hashlib
import json
import sqlite3
import uuid

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import engine_support

WHEN = "2026-01-01T00:00:00+00:00"


def canonical(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True).encode()


def jcs(value):
    """RFC 8785 bytes of the ASCII-only values the tests sign."""
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()


class Signer:
    def __init__(self, seed_byte):
        self.key = Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
        self.pub_b64 = base64.b64encode(self.key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)).decode()

    def sign_b64(self, data):
        return base64.b64encode(self.key.sign(data)).decode()


def quote(text):
    return "'" + text.replace("'", "''") + "'"


class Store:
    """One test database; `dialect` is "sqlite" or "postgres"."""

    def __init__(self, dialect, dsn, path=None):
        self.dialect = dialect
        self.dsn = dsn
        self.path = path

    def table(self, name):
        return name if self.dialect == "sqlite" else f"vistrel.{name}"

    def blob(self, hex_text):
        return f"X'{hex_text}'" if self.dialect == "sqlite" else f"decode('{hex_text}', 'hex')"

    def run(self, statements, unchecked=False):
        """Runs the statements in one transaction; unchecked leaves foreign keys unchecked."""
        if self.dialect == "sqlite":
            with sqlite3.connect(self.path, timeout=30) as db:
                db.executescript("BEGIN;" + ";".join(statements) + ";COMMIT;")
            return
        prefix = "SET session_replication_role = replica;" if unchecked else ""
        engine_support.psql(self.dsn, prefix + "BEGIN;" + ";".join(statements) + ";COMMIT;")

    def key_row(self, key_id, own, signer_id, signer, identity_type="agent", envelope=None, content_hash=None):
        """A federation_keys insert: `own` holds the row's key, `signer` signs it as `signer_id`."""
        envelope = {"key_id": key_id, "purpose": "registration"} if envelope is None else envelope
        signed = canonical(envelope)
        content_hash = hashlib.sha256(signed).hexdigest() if content_hash is None else content_hash
        return (
            f"INSERT INTO {self.table('federation_keys')} (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
            "identity_ref, valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
            "scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES ("
            f"{quote(key_id)}, {quote(own.pub_b64)}, 'hybrid', {quote(identity_type)}, {quote('ref-' + key_id)}, "
            f"'{WHEN}', {quote(json.dumps(envelope))}, {self.blob(content_hash)}, "
            f"{quote(signer.sign_b64(signed))}, {quote(signer_id)}, '{WHEN}', 'row-hash')")

    def attestation_row(self, attesting, attested, kind, asserted_at, envelope=None, weight=None):
        envelope = {} if envelope is None else envelope
        weight_sql = "NULL" if weight is None else repr(weight)
        return (
            f"INSERT INTO {self.table('federation_attestations')} (attestation_id, attesting_key_id, "
            "attested_key_id, attestation_type, weight, asserted_at, attestation_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, daskor_row_hash) VALUES ("
            f"'{uuid.uuid4()}', {quote(attesting)}, {quote(attested)}, {quote(kind)}, {weight_sql}, "
            f"'{asserted_at}', {quote(json.dumps(envelope))}, {self.blob('00' * 32)}, 'c2ln', "
            f"{quote(attesting)}, '{WHEN}', 'row-hash')")


@pytest.fixture
def store(dialect_store):
    """A Store of each dialect, fresh for the test."""
    return Store(*dialect_store)

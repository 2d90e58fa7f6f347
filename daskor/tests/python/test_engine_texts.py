"""Every Python-visible text and code of the engine's construction, lifecycle,
registries, capsules and error mappings, pinned in tables.

The mappings of the domains whose methods arrive later (blob, read, derived,
outbound, federation, maintenance) and the method frame's fault containment
are reached through _daskor_probe, the same binding code built with test hooks;
its classes carry the daskor names but are objects of their own, so they are
compared by name.
"""

import os
import re

import pytest

import _daskor_probe as probe
import daskor
import engine_support

UNRECOGNIZED = ("unrecognized dsn scheme: {} (expected `postgresql://…`, `postgres://…`, `sqlite:///…`, or "
                "`sqlite::memory:`)")
MISMATCH = ("Engine already constructed in this process with a different config (DSN / signing-key-id). A process "
            "hosts exactly one daskor engine — attach to the existing one, or close() it before constructing a "
            "differently-configured engine.")
CLOSED = "engine has been closed — construct a new Engine(...)"
KNOWN = '["vistrel", "vistrel_secrets", "vistrel_derived", "brakkel", "halvick"]'


@pytest.mark.parametrize("dsn", ["mysql://db", "sqlite:memory:", "sqlite:/x.db", "", "SQLITE::memory:",
                                 "sqlite::memory: ", "Postgres://h/db", "file:///x.db"])
def test_unrecognized_dsn(dsn):
    with pytest.raises(ValueError) as info:
        daskor.Engine(dsn, "k")
    assert type(info.value) is ValueError
    assert info.value.args == (UNRECOGNIZED.format(dsn),)


def seed(path, length, mode=0o600):
    path.write_bytes(bytes(range(1, length + 1)))
    path.chmod(mode)
    return str(path)


def fifo(path):
    os.mkfifo(path, 0o600)
    return str(path)


def link(path):
    os.symlink(seed(path.with_name(path.name + ".target"), 32), path)
    return str(path)


# (name, constructor keyword arguments given paths in tmp_path, class, text)
CONSTRUCTION_FAILURES = [
    ("key_id_alone", lambda d: {"local_key_id": "lk"}, ValueError,
     "local_key_id and local_key_path must both be provided or both omitted"),
    ("path_alone", lambda d: {"local_key_path": seed(d / "s", 32)}, ValueError,
     "local_key_id and local_key_path must both be provided or both omitted"),
    ("empty_key_id_counts_as_given", lambda d: {"local_key_id": ""}, ValueError,
     "local_key_id and local_key_path must both be provided or both omitted"),
    ("pqc_id_alone", lambda d: {"local_pqc_key_id": "p"}, ValueError,
     "local_pqc_key_* requires local_key_id + local_key_path"),
    ("pqc_path_alone", lambda d: {"local_pqc_key_path": str(d / "p")}, ValueError,
     "local_pqc_key_* requires local_key_id + local_key_path"),
    ("seed_with_newline", lambda d: {"local_key_id": "lk", "local_key_path": seed(d / "s", 33)}, ValueError,
     "seed wrong length: got 33 bytes from {d}/s, expected 32"),
    ("missing_seed", lambda d: {"local_key_id": "lk", "local_key_path": str(d / "none")}, RuntimeError,
     "seed read ({d}/none): No such file or directory"),
    ("pqc_unpaired", lambda d: {"local_key_id": "lk", "local_key_path": seed(d / "s", 32),
                                "local_pqc_key_path": str(d / "p")}, ValueError,
     "pqc_key_id and pqc_key_path must both be provided or both omitted"),
    ("short_pqc_seed", lambda d: {"local_key_id": "lk", "local_key_path": seed(d / "s", 32),
                                  "local_pqc_key_id": "p", "local_pqc_key_path": seed(d / "p", 31)}, RuntimeError,
     "ML-DSA-65 local seed load ({d}/p): Invalid key: ML-DSA-65 seed must be 32 bytes, got 31"),
    ("missing_pqc_seed", lambda d: {"local_key_id": "lk", "local_key_path": seed(d / "s", 32),
                                    "local_pqc_key_id": "p", "local_pqc_key_path": str(d / "p")}, RuntimeError,
     "ML-DSA-65 local seed load ({d}/p): Operation failed: reading ML-DSA-65 seed from {d}/p: No such file or "
     "directory"),
    # Seeds are read as OpenSSH reads a private key; a FIFO must not hang the constructor.
    ("seed_readable_by_others", lambda d: {"local_key_id": "lk", "local_key_path": seed(d / "s", 32, 0o644)},
     RuntimeError,
     "seed read ({d}/s): {d}/s is accessible by group or others (mode 0644); it must be owner-only (chmod 600)"),
    ("seed_fifo", lambda d: {"local_key_id": "lk", "local_key_path": fifo(d / "s")}, RuntimeError,
     "seed read ({d}/s): {d}/s is not a regular file"),
    ("seed_symbolic_link", lambda d: {"local_key_id": "lk", "local_key_path": link(d / "s")}, RuntimeError,
     "seed read ({d}/s): {d}/s is a symbolic link; refusing to follow it"),
    ("pqc_seed_writable_by_group", lambda d: {"local_key_id": "lk", "local_key_path": seed(d / "s", 32),
                                              "local_pqc_key_id": "p", "local_pqc_key_path": seed(d / "p", 32, 0o620)},
     RuntimeError,
     "ML-DSA-65 local seed load ({d}/p): Operation failed: reading ML-DSA-65 seed from {d}/p: {d}/p is accessible "
     "by group or others (mode 0620); it must be owner-only (chmod 600)"),
]


@pytest.mark.parametrize("name,kwargs,cls,text", CONSTRUCTION_FAILURES, ids=[c[0] for c in CONSTRUCTION_FAILURES])
def test_construction_failures(tmp_path, name, kwargs, cls, text):
    with pytest.raises(cls) as info:
        daskor.Engine("sqlite::memory:", "k", **kwargs(tmp_path))
    assert type(info.value) is cls
    assert info.value.args == (text.format(d=tmp_path),)
    # The slot stayed empty: the next construction may use any configuration.
    daskor.Engine("sqlite::memory:", "other-key").close()


def test_sqlite_dsn_with_a_query_part_is_refused(tmp_path):
    dsn = f"sqlite:///{tmp_path}/x.db?mode=ro"
    with pytest.raises(ValueError) as info:
        daskor.Engine(dsn, "k")
    assert info.value.args == (f'sqlite dsn "{dsn}" has a query part: its options are not supported; name the '
                               "database file alone (`sqlite:///path/to/file.db`)",)
    assert not any("?" in p.name for p in tmp_path.iterdir())


def test_refusal_of_a_dsn_hides_its_password_and_cuts_a_flood():
    with pytest.raises(ValueError) as info:
        daskor.Engine("mysql://u:p@db/x", "k")
    assert info.value.args == (UNRECOGNIZED.format("mysql://u:[redacted]@db/x"),)
    with pytest.raises(ValueError) as info:
        daskor.Engine("x" * 1_000_000, "k")
    assert info.value.args == (UNRECOGNIZED.format("x" * 256 + "… (1000000 bytes)"),)


def test_sqlite_open_failure(tmp_path):
    with pytest.raises(RuntimeError) as info:
        daskor.Engine(f"sqlite:///{tmp_path}/no/such/dir/x.db", "k")
    assert info.value.args == (f'sqlite open: "{tmp_path}/no/such/dir/x.db": unable to open database file',)


def test_a_database_a_newer_release_migrated_is_refused_saying_so(tmp_path):
    """An older release opening a file a newer one migrated: the history names a migration newer than every one this
    release holds, and the open says so in those words, leaving the file as it was."""
    import sqlite3
    path = tmp_path / "engine.db"
    daskor.Engine(f"sqlite:///{path}", "k").close()
    daskor.reset_engine()
    with sqlite3.connect(path) as db:
        newest = db.execute("SELECT max(version) FROM daskor_schema_history").fetchone()[0]
        db.execute("INSERT INTO daskor_schema_history VALUES (?, 'from_a_later_release', '2030-01-01T00:00:00Z', '1')",
                   (newest + 100,))
    with pytest.raises(RuntimeError) as info:
        daskor.Engine(f"sqlite:///{path}", "k")
    [text] = info.value.args
    assert text.startswith(f"migrations: this database was migrated by a newer release: its migration "
                           f"V{newest + 100}__from_a_later_release is newer than the newest this release knows (V"
                           f"{newest}__"), text
    assert text.endswith("); open it with that release or a later one, or restore the copy made before the upgrade "
                         "(docs/upgrades.md)"), text
    with sqlite3.connect(path) as db:
        assert db.execute("SELECT max(version) FROM daskor_schema_history").fetchone()[0] == newest + 100


def test_config_mismatch():
    daskor.Engine("sqlite::memory:", "k")
    for args in (("sqlite::memory:", "other"), ("sqlite://:memory:", "k"),
                 ("sqlite::memory:", "k", None, "local")):
        with pytest.raises(daskor.EngineConfigMismatch) as info:
            daskor.Engine(*args)
        assert info.value.args == (MISMATCH,)


def test_closed_engine():
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.close()
    with pytest.raises(daskor.EngineClosed) as info:
        engine.engine_handle()
    assert info.value.args == (CLOSED,)


def test_close_refused_while_consumers_remain():
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.register_consumer("zeta")
    engine.register_consumer("alpha")
    with pytest.raises(RuntimeError) as info:
        engine.close()
    assert info.value.args == ("close() refused — 2 consumer(s) still registered: [alpha, zeta]. Each adapter must "
                               "deregister_consumer() on teardown, or pass force=True to close anyway.",)
    engine.close(force=True)


REGISTRY_FAILURES = [
    ("register_consumer", ("",), ValueError, "consumer name must be non-empty"),
    ("register_consumer", ("x" * 257,), ValueError, "consumer name too long (257 bytes, max 256)"),
    ("register_consumer", ("n", ["vistrel", "Vistrel"]), ValueError,
     f'unknown substrate family "Vistrel" — must be one of {KNOWN}'),
    ("subscribe", ("nope", print), ValueError, f'unknown substrate family "nope" — must be one of {KNOWN}'),
    ("subscribe", ("brakkel", 42), ValueError, "callback must be callable"),
    ("publish_change", ("VISTREL", "{}"), ValueError, f'unknown substrate family "VISTREL" — must be one of {KNOWN}'),
]


@pytest.mark.parametrize("method,args,cls,text", REGISTRY_FAILURES)
def test_registry_failures(method, args, cls, text):
    engine = daskor.Engine("sqlite::memory:", "k")
    with pytest.raises(cls) as info:
        getattr(engine, method)(*args)
    assert type(info.value) is cls
    assert info.value.args == (text,)


def test_registry_full_texts():
    engine = daskor.Engine("sqlite::memory:", "k")
    for i in range(64):
        engine.register_consumer(f"c{i}")
    with pytest.raises(RuntimeError) as info:
        engine.register_consumer("c64")
    assert info.value.args == ("consumer registry full (64) — a consumer is likely leaking registrations without "
                               "deregister_consumer()",)
    for i in range(256):
        engine.subscribe("halvick", print)
    with pytest.raises(RuntimeError) as info:
        engine.subscribe("halvick", print)
    assert info.value.args == ("subscription registry full (256) — a consumer is likely leaking subscriptions "
                               "without unsubscribe()",)
    engine.close(force=True)


def test_register_on_closed_engine_texts():
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.close()
    with pytest.raises(daskor.EngineClosed) as info:
        engine.register_consumer("late")
    assert info.value.args == (CLOSED,)


ARGUMENT_ERRORS = [
    ("close", (), {"force": 1}, TypeError, "argument 'force': 'int' object is not an instance of 'bool'"),
    ("close", (True, True), {}, TypeError, "Engine.close() takes from 0 to 1 positional arguments but 2 were given"),
    ("register_consumer", (), {}, TypeError,
     "Engine.register_consumer() missing 1 required positional argument: 'name'"),
    ("register_consumer", ("n", "vistrel"), {}, TypeError, "argument 'substrates': Can't extract `str` to `Vec`"),
    ("register_consumer", ("n", [1]), {}, TypeError, "argument 'substrates': 'int' object is not an instance of 'str'"),
    ("register_consumer", (b"n",), {}, TypeError, "argument 'name': 'bytes' object is not an instance of 'str'"),
    ("deregister_consumer", (None,), {}, TypeError, "argument 'name': 'None' is not an instance of 'str'"),
    ("substrate_owner", (), {"family": "x"}, TypeError,
     "Engine.substrate_owner() got an unexpected keyword argument 'family'"),
    ("subscribe", ("brakkel",), {}, TypeError, "Engine.subscribe() missing 1 required positional argument: 'callback'"),
    ("unsubscribe", (-1,), {}, OverflowError, None),
    ("unsubscribe", (2 ** 64,), {}, OverflowError, None),
    ("unsubscribe", ("1",), {}, TypeError, "argument 'subscription_id': 'str' object is not an instance of 'int'"),
    ("publish_change", ("brakkel",), {"substrate": "x"}, TypeError,
     "Engine.publish_change() got multiple values for argument 'substrate'"),
    ("publish_change", ("brakkel", {}), {}, TypeError,
     "argument 'event_json': 'dict' object is not an instance of 'str'"),
    ("list_consumers", (1,), {}, TypeError, "Engine.list_consumers() takes 0 positional arguments but 1 was given"),
    ("engine_handle", (1,), {}, TypeError, "Engine.engine_handle() takes 0 positional arguments but 1 was given"),
    ("executor_capsule", (1,), {}, TypeError, "Engine.executor_capsule() takes 0 positional arguments but 1 was given"),
]


@pytest.mark.parametrize("method,args,kwargs,cls,text", ARGUMENT_ERRORS)
def test_argument_errors_come_before_the_usability_check(method, args, kwargs, cls, text):
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.close()  # a closed engine: argument errors still come first
    with pytest.raises(cls) as info:
        getattr(engine, method)(*args, **kwargs)
    assert type(info.value) is cls
    if text is not None:
        assert info.value.args == (text,)


METHOD_SIGNATURES = {
    "close": "(self, /, force=False)",
    "engine_handle": "(self, /)",
    "register_consumer": "(self, /, name, substrates=None)",
    "deregister_consumer": "(self, /, name)",
    "list_consumers": "(self, /)",
    "substrate_owner": "(self, /, substrate)",
    "subscribe": "(self, /, substrate, callback)",
    "unsubscribe": "(self, /, subscription_id)",
    "publish_change": "(self, /, substrate, event_json)",
    "list_subscriptions": "(self, /)",
    "keyring_signer_capsule": "(self, /)",
    "local_signer_capsule": "(self, /)",
    "runtime_handle_capsule": "(self, /)",
    "executor_capsule": "(self, /)",
}


@pytest.mark.parametrize("method,signature", METHOD_SIGNATURES.items())
def test_method_signatures(method, signature):
    import inspect
    assert str(inspect.signature(getattr(daskor.Engine, method))) == signature


def test_properties_are_read_only():
    engine = daskor.Engine("sqlite::memory:", "k")
    for name in ("is_closed", "consumer_count", "subscription_count"):
        with pytest.raises(AttributeError):
            setattr(engine, name, 1)


# --- the mappings (through the probe) ------------------------------------------

CODED_DOMAINS = {
    "blob": ("blob storage error", {
        "blob_hash_mismatch": ValueError,
        "blob_inline_size_exceeded": ValueError,
        "blob_invalid_argument": ValueError,
        "blob_attestation_emission_failed": ValueError,
        "blob_trust_below_threshold": ValueError,
        "blob_hash_matched_known_bad": ValueError,
        "blob_range_not_satisfiable": ValueError,
        "blob_range_spans_external_chunk": ValueError,
        "blob_not_granted": ValueError,
        "blob_not_held": ValueError,
        "blob_backend": RuntimeError,
    }),
    "read": ("read error", {
        "read_invalid_argument": ValueError,
        "read_invalid_cursor": ValueError,
        "read_backend": RuntimeError,
        "read_scope_refused": ValueError,
    }),
    "derived": ("derived error", {
        "derived_invalid_argument": ValueError,
        "derived_conflict": ValueError,
        "derived_calibration_version_not_found": ValueError,
        "derived_backend": RuntimeError,
        "derived_not_implemented": RuntimeError,
    }),
    "outbound": ("outbound error", {
        "outbound_invalid_argument": ValueError,
        "outbound_not_found": ValueError,
        "outbound_invalid_transition": ValueError,
        "outbound_backend": RuntimeError,
    }),
    "federation": ("federation error", {
        **{code: ValueError for code in [
            "federation_invalid_argument", "federation_signature_invalid", "federation_conflict",
            "federation_accord_dimension_requires_accord_holder", "federation_dimension_rejected",
            "federation_reserved_prefix_emitter_mismatch", "federation_envelope_schema_violation",
            "federation_accord_holder_requires_attestation_evidence", "federation_hardware_type_not_accepted",
            "federation_attestation_evidence_incomplete", "federation_attestation_evidence_stale",
            "federation_peer_not_found", "federation_hard_remove_with_active_attestations",
            "federation_trust_below_threshold", "federation_cohort_scope_rejected", "federation_region_rejected",
            "federation_revocation_rollback", "federation_device_class_rejected",
            "federation_consensus_protocol_malformed", "federation_write_scope_refused",
            "federation_clock_skew_violation", "federation_payment_processor_identifier",
            "federation_operational_authority", "federation_partner_record_rollback",
            "federation_set_semantics_unsorted", "federation_text_refused"]},
        "federation_rate_limited": RuntimeError,
        "federation_backend": RuntimeError,
    }),
}


def test_every_domain_knows_exactly_its_codes():
    known = {domain: sorted(codes) for domain, codes in probe.domain_codes().items()}
    assert known == {domain: sorted(codes) for domain, (_, codes) in CODED_DOMAINS.items()}


@pytest.mark.parametrize("domain,code,cls", [(d, c, cls) for d, (_, codes) in CODED_DOMAINS.items()
                                             for c, cls in codes.items()])
def test_coded_domains_raise_the_code_with_its_reason(domain, code, cls):
    with pytest.raises(cls) as info:
        probe.raise_coded(domain, code, "the failure's own text")
    assert type(info.value) is cls
    assert info.value.args == (f"{code}: the failure's own text",)


def test_a_long_reason_is_cut_with_its_length():
    with pytest.raises(RuntimeError) as info:
        probe.raise_coded("federation", "federation_backend", "backend: " + "\u00e9" * 3000)
    # 1,024 bytes, cut back to a character's boundary.
    assert info.value.args == ("federation_backend: backend: " + "\u00e9" * 507 + "\u2026 (6009 bytes)",)


def test_coded_domain_logs_the_text_and_the_code():
    child = engine_support.run_python("""
        import _daskor_probe as probe
        try:
            probe.raise_coded("blob", "blob_not_held", "blob abc is not held by this substrate")
        except ValueError:
            pass
    """, env={"VISTREL_LOG": "daskor=warn"})
    assert child.returncode == 0, child.stderr
    line = next(l for l in child.stderr.splitlines() if "blob storage error" in l)
    assert 'WARN daskor::ffi::python: blob storage error error="blob abc is not held by this substrate" ' \
           'kind=blob_not_held' in line


@pytest.mark.parametrize("index,code,reason", [
    (0, "derived_invalid_argument", "invalid argument: bad"),
    (1, "derived_conflict", "conflicts with existing row: dup"),
    (2, "derived_calibration_version_not_found", "calibration version not found: 7"),
    (3, "derived_backend", "backend: down"),
    (4, "derived_not_implemented", "not implemented: op"),
])
def test_derived_cases_have_their_codes(index, code, reason):
    with pytest.raises((ValueError, RuntimeError)) as info:
        probe.raise_derived(index)
    assert info.value.args == (code + ": " + reason,)
    assert type(info.value) is CODED_DOMAINS["derived"][1][code]


FULL_PREFIXES = ["audit", "tasks", "secrets", "tickets", "wa_cert", "incident", "thoughts", "sequence", "halvick",
                 "brakkel", "occurrence", "correlations", "scheduled_tasks", "deferral_reports", "legacy_migration",
                 "maintenance_locks", "feedback_mappings", "creation_ceremonies", "continuity_awareness",
                 "service_token_revocation"]
MAINTENANCE = (
    [(f"{p}_not_found", "NotFound") for p in FULL_PREFIXES]
    + [(f"{p}_conflict", "Conflict") for p in FULL_PREFIXES]
    + [(f"{p}_backend", "Transient") for p in FULL_PREFIXES]
    + [("telemetry_not_found", "NotFound"), ("telemetry_backend", "Transient"), ("telemetry_conflict", "Permanent"),
       ("maintenance_backend", "Transient"), ("maintenance_invalid_argument", "Permanent"),
       ("maintenance_internal", "Permanent"), ("maintenance_not_found", "Permanent"),
       ("maintenance_conflict", "Permanent"), ("blob_backend", "Permanent"), ("audit", "Permanent"),
       ("audit_", "Permanent"), ("auditx_backend", "Permanent"), ("audit_other", "Permanent"), ("", "Permanent"),
       ("AUDIT_backend", "Permanent"), ("tasks_backend_", "Permanent")])


@pytest.mark.parametrize("code,cls", MAINTENANCE)
def test_maintenance_mapping(code, cls):
    with pytest.raises(probe.DaskorError) as info:
        probe.raise_maintenance(code, "invalid argument: window 0")
    assert type(info.value).__name__ == cls
    assert info.value.args == ("invalid argument: window 0",)


@pytest.mark.parametrize("case,cls,text", [
    ("not_configured", ValueError, "PQC local not configured (set pqc_key_id + pqc_key_path)"),
    ("sign", RuntimeError, "PQC sign: Signing failed: no key"),
])
def test_local_signer_operation_failures(case, cls, text):
    with pytest.raises(cls) as info:
        probe.raise_local_signer(case)
    assert type(info.value) is cls
    assert info.value.args == (text,)


def test_fork_message_shape():
    # The full message, with both pids (the fork test checks the pids).
    pattern = (r"^engine was constructed in pid \d+ but used in pid \d+ — .*fork\(\).*; construct the Engine after "
               r"all forking is done, or set the process multiprocessing start method to 'spawn'$")
    engine = daskor.Engine("sqlite::memory:", "k")
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            engine.engine_handle()
            message = "no exception"
        except daskor.EngineUsedAcrossFork as e:
            message = e.args[0]
        except BaseException as e:  # noqa: BLE001
            message = f"{type(e).__name__}: {e}"
        os.write(write, message.encode())
        os._exit(0)
    os.close(write)
    message = os.read(read, 65536).decode()
    os.waitpid(pid, 0)
    assert re.match(pattern, message), message
    assert message.startswith(f"engine was constructed in pid {os.getpid()} but used in pid {pid} — ")


POSTGRES_OPEN_FAILURES = [
    ("postgresql://h/db?sslmode=bogus", 'connect: backend: dsn parse: invalid sslmode value: "bogus"'),
    ("postgresql://h/db?nonsense=1", 'connect: backend: dsn parse: invalid URI query parameter: "nonsense"'),
    ("postgres://127.0.0.1:1/db?connect_timeout=2",
     'migrations: dedicated connect: connection to server at "127.0.0.1", port 1 failed: Connection '
     'refused\n\tIs the server running on that host and accepting TCP/IP connections?'),
]


@pytest.mark.parametrize("dsn,text", POSTGRES_OPEN_FAILURES)
def test_postgres_open_failures(dsn, text):
    with pytest.raises(RuntimeError) as info:
        daskor.Engine(dsn, "k")
    assert type(info.value) is RuntimeError
    assert info.value.args == (text,)
    daskor.Engine("sqlite::memory:", "other").close()  # nothing was left in the slot

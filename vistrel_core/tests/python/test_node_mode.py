"""Node mode on loopback over a SQLite engine: the read API read page by page
by an authorised urllib client, refusals of callers without a valid token or
outside the peer ACL, start failures on ports that cannot be bound, and a
shutdown that frees both ports."""

import base64
import gc
import http.client
import json
import os
import socket
import sqlite3
import time
import urllib.error
import urllib.request
import uuid

import pytest

import daskor
import engine_support
from free_ports import free_port, free_ports, started_on_free_ports
import vistrel_core
import wendril

READER = "reader-1"
STRANGER = "stranger-1"  # in the directory, not in the ACL
ROOT = "/vistrel/api/v1"
N_EVENTS = 1103  # more than any one read of the engine returns
BASE_TS = 1_767_225_600  # 2026-01-01T00:00:00Z


class StandInWendril:
    """For the checks that come before any engine exists (a real Wendril
    object needs one): the node checks only the type of its first argument,
    so these tests give a subclass of a stand-in the name `wendril.Wendril` is
    pointed at."""

    closed = False  # as a running Wendril object says of itself


@pytest.fixture
def stand_in(monkeypatch):
    monkeypatch.setattr(wendril, "Wendril", StandInWendril)
    return StandInWendril()


@pytest.fixture
def wendril_object(node_engine):
    """The process's running Wendril object over the node's engine (HTTPS on
    a free port, no mesh), closed before the engine."""
    engine, _ = node_engine
    w = started_on_free_ports(lambda port: wendril.init_wendril_runtime(
        engine, identity_path="/nonexistent", disable_telvane=True, https_listen_addr=f"127.0.0.1:{port}",
        https_dev_self_signed=True, https_mtls_required=True))
    try:
        yield w
    finally:
        wendril._close_all()


def free_port_pair():
    """A port p such that p and p + 1 are free right now."""
    return free_ports(2)


def started_node(wendril_object, **options):
    """A node on the first of two free consecutive ports (its API, then its feed), and that port."""
    return started_on_free_ports(lambda port: (start_node(wendril_object, port, **options), port), count=2)


def ts_text(seconds, nanos=0):
    t = time.gmtime(seconds)
    head = time.strftime("%Y-%m-%dT%H:%M:%S", t)
    if nanos == 0:
        return head + "+00:00"
    return f"{head}.{nanos // 1_000_000:03d}+00:00"


def add_key(db, key_id, pubkey):
    with sqlite3.connect(db) as conn:
        conn.execute(
            "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
            "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
            "scrub_timestamp, daskor_row_hash) VALUES (?, ?, 'hybrid', 'agent', 'ref', '2025-01-01T00:00:00Z', "
            "'{}', X'00', 'sig', ?, '2025-01-01T00:00:00Z', 'hash')", (key_id, pubkey, key_id))


def add_events(db):
    """N_EVENTS events: pairs share a ts (the keyset must order them by id),
    severities and variants cycle, two detectors, three traces."""
    severities = ["info", "warning", "critical"]
    variants = ["numeric", "indeterminate", "unavailable"]
    rows = []
    for i in range(N_EVENTS):
        rows.append((str(uuid.UUID(int=(i * 7919) % (1 << 64) + (i << 64))), f"trace-{i % 3}", bytes(32),
                     "manifold_conformity" if i % 2 else "drift", severities[i % 3], "{}", variants[(i // 3) % 3],
                     '{"n":%d}' % i, "0.4.0", 2, b"x", bytes(64), bytes(3309), "agent-1",
                     ts_text(BASE_TS + i // 2, 500_000_000 if i % 4 == 0 else 0)))
    with sqlite3.connect(db) as conn:
        conn.executemany("INSERT INTO vistrel_derived_detection_events VALUES "
                         "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def token(engine, kid, lifetime=120, issued=None):
    now = int(time.time()) if issued is None else issued
    header = b64url(json.dumps({"alg": "EdDSA", "typ": "JWT", "kid": kid}).encode())
    payload = b64url(json.dumps({"iss": kid, "sub": kid, "iat": now, "exp": now + lifetime}).encode())
    signature = engine.local_sign(f"{header}.{payload}".encode())
    return f"{header}.{payload}.{b64url(signature)}"


class Client:
    def __init__(self, port, bearer):
        self.base = f"http://127.0.0.1:{port}"
        self.bearer = bearer

    def get(self, path, method="GET"):
        request = urllib.request.Request(self.base + path, method=method)
        if self.bearer:
            request.add_header("Authorization", "Bearer " + self.bearer)
        try:
            with urllib.request.urlopen(request, timeout=10) as response:
                return response.status, response.headers.get("Content-Type"), response.read()
        except urllib.error.HTTPError as e:
            return e.code, e.headers.get("Content-Type"), e.read()

    def json(self, path):
        status, _, body = self.get(path)
        assert status == 200, (path, status, body)
        return json.loads(body)

    def pages(self, path, page_size):
        """Every item of a list route, following next_cursor to the end."""
        items, cursor, pages = [], None, 0
        while True:
            sep = "&" if "?" in path else "?"
            url = f"{path}{sep}page_size={page_size}" + (f"&cursor={cursor}" if cursor else "")
            page = self.json(url)
            pages += 1
            assert len(page["items"]) <= page_size
            items += page["items"]
            cursor = page["next_cursor"]
            if cursor is None:
                return items, pages
            assert cursor == page["items"][-1]["detection_id"]


@pytest.fixture
def node_engine(tmp_path, monkeypatch):
    (tmp_path / "agent.key").write_bytes(bytes(range(32)))
    seeds = tmp_path / "node-seed"
    seeds.mkdir(mode=0o700)
    (seeds / "ed25519.seed").write_bytes(bytes(range(40, 72)))
    monkeypatch.setenv("VISTREL_NODE_SEED_DIR", str(seeds))
    monkeypatch.setenv("VISTREL_NODE_KEY_ID", "node-key")
    db = tmp_path / "engine.db"
    engine = daskor.Engine(engine_support.sqlite_migrated(db), "engine-key", local_key_id="agent-1",
                           local_key_path=str(tmp_path / "agent.key"))
    for key in (READER, STRANGER):
        add_key(db, key, engine.local_public_key_b64())
    add_events(db)
    try:
        yield engine, db
    finally:
        engine.close()
        daskor.reset_engine()


def start_node(wendril_object, port, acl=(READER,), version=3):
    return vistrel_core.install_node(wendril_object, f"127.0.0.1:{port}", vistrel_core.PeerAcl(list(acl)), [],
                                     None, vistrel_core.ScoringConfig(orvel_calibration_version=version),
                                     vistrel_core.UxConfig())


def all_events(db):
    with sqlite3.connect(db) as conn:
        return conn.execute("SELECT detection_id, trace_id, detector, severity, conformity_variant, ts "
                            "FROM vistrel_derived_detection_events ORDER BY ts DESC, detection_id DESC").fetchall()


def test_an_authorised_client_reads_every_route_to_the_end(node_engine, wendril_object):
    engine, db = node_engine
    node, port = started_node(wendril_object)
    try:
        assert node.listen_addresses() == (f"127.0.0.1:{port}", f"127.0.0.1:{port + 1}")
        client = Client(port, token(engine, READER))
        stored = all_events(db)

        items, pages = client.pages(f"{ROOT}/detection_events", 500)
        assert (len(items), pages) == (N_EVENTS, 3)
        assert [i["detection_id"] for i in items] == [row[0] for row in stored]
        first = items[0]
        assert list(first) == ["detection_id", "trace_id", "detector", "severity", "conformity_variant",
                               "conformity_payload", "orvel_calibration_version", "vistrel_core_version", "ts"]
        assert first["ts"].endswith("Z")

        # A page holds at most 1000 whatever is asked; paging still reaches every event.
        items, pages = client.pages(f"{ROOT}/scores", 5000)
        assert (len(items), pages) == (N_EVENTS, 2)

        warning_up, _ = client.pages(f"{ROOT}/detection_events?severity=warning&detector=drift", 97)
        assert [i["detection_id"] for i in warning_up] == [
            r[0] for r in stored if r[3] in ("warning", "critical") and r[2] == "drift"]

        trace, _ = client.pages(f"{ROOT}/scores/trace-1", 101)
        assert [i["detection_id"] for i in trace] == [r[0] for r in stored if r[1] == "trace-1"]

        # The oldest event, far beyond the 1000 newest, is found by its id in any accepted form.
        oldest = stored[-1][0]
        for form in (oldest, oldest.upper(), "{" + oldest + "}", oldest.replace("-", "")):
            assert client.json(f"{ROOT}/detection_events/{form}")["detection_id"] == oldest

        window = client.json(f"{ROOT}/manifold_conformity_aggregate?window_start=2025-12-31T00:00:00Z"
                             f"&window_end=2030-01-01T00:00:00Z")
        assert window["traces_scored"] == N_EVENTS
        assert window["detector_fire_counts"] == {
            "drift": sum(1 for r in stored if r[2] == "drift"),
            "manifold_conformity": sum(1 for r in stored if r[2] == "manifold_conformity")}
        assert window["severity_info"] + window["severity_warning"] + window["severity_critical"] == N_EVENTS
        assert window["conformity_unavailable"] == sum(1 for r in stored if r[4] == "unavailable")

        assert client.json(f"{ROOT}/calibration_bundles") == [
            {"version": v, "registered_at": None, "is_current": v == 3} for v in (1, 2, 3)]
        assert client.json(f"{ROOT}/calibration_bundles/+2") == {"version": 2, "registered_at": None,
                                                                 "is_current": False}
    finally:
        node.shutdown()


@pytest.mark.parametrize("path, status, error", [
    (f"{ROOT}/scores/no-such-trace", 404, "not_found"),
    (f"{ROOT}/detection_events/not-a-uuid", 400, "invalid_detection_id"),
    (f"{ROOT}/detection_events/{uuid.UUID(int=5)}", 404, "not_found"),
    (f"{ROOT}/detection_events?severity=Warning", 400, "invalid_severity"),
    (f"{ROOT}/detection_events?cursor={uuid.UUID(int=5)}", 400, "invalid_cursor"),
    (f"{ROOT}/scores?cursor=nope", 400, "invalid_cursor"),
    (f"{ROOT}/calibration_bundles/x", 400, "invalid_version"),
    (f"{ROOT}/calibration_bundles/0", 404, "not_found"),
    (f"{ROOT}/calibration_bundles/+8", 404, "not_found"),
])
def test_refusals_answer_an_error_body(node_engine, wendril_object, path, status, error):
    engine, _ = node_engine
    node, port = started_node(wendril_object)
    try:
        got, content_type, body = Client(port, token(engine, READER)).get(path)
        assert (got, content_type) == (status, "application/json")
        assert json.loads(body)["error"] == error
    finally:
        node.shutdown()


def test_paths_methods_and_queries_the_router_refuses(node_engine, wendril_object):
    engine, _ = node_engine
    node, port = started_node(wendril_object)
    try:
        client = Client(port, token(engine, READER))
        assert client.get("/calibration_bundles")[0] == 404
        assert client.get(f"{ROOT}/nowhere")[::2] == (404, b"")
        assert client.get(f"{ROOT}/calibration_bundles", method="POST")[0] == 405
        status, _, body = client.get(f"{ROOT}/calibration_bundles", method="HEAD")
        assert (status, body) == (200, b"")
        # HEAD answers the headers GET would, its Content-Length included, and no body: the same connection
        # then reads the next answer from its start.
        _, _, got = client.get(f"{ROOT}/calibration_bundles")
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            for method in ("HEAD", "GET"):
                connection.request(method, f"{ROOT}/calibration_bundles",
                                   headers={"Authorization": "Bearer " + client.bearer})
                answer = connection.getresponse()
                assert (answer.status, answer.getheader("Content-Length")) == (200, str(len(got))), method
                assert answer.read() == (got if method == "GET" else b""), method
        finally:
            connection.close()
        for query in ("page_size=10&page_size=20", "page_size=-1", "page_size=4294967296", "page_size=+7",
                      "since="):
            status, content_type, body = client.get(f"{ROOT}/detection_events?{query}")
            assert (status, content_type) == (400, "text/plain; charset=utf-8"), query
            assert body.startswith(b"Failed to deserialize query string: "), query
        assert len(client.json(f"{ROOT}/detection_events?page_size=%2B7")["items"]) == 7
        assert len(client.json(f"{ROOT}/detection_events?unknown=1")["items"]) == 100
        # No agent is stored with an event: a filter by one cannot be honoured.
        assert client.get(f"{ROOT}/scores?agent_id_hash=abc")[0] == 400
        # A NUL is no text either store can compare: refused, not a store's failure.
        assert client.get(f"{ROOT}/scores/%00")[::2] == (400, b"path segment holds a NUL byte")
        # Requests too long for the server are answered, so the client can tell why.
        assert client.get(f"{ROOT}/scores?" + "&".join(["a=1"] * 10000))[0] == 414
        assert client.get(f"{ROOT}/scores?q=" + "x" * 60000)[0] == 414
    finally:
        node.shutdown()


@pytest.mark.parametrize("who, status", [
    ("none", 401),
    ("expired", 401),
    ("stranger", 403),
    ("unknown key", 401),
    ("empty acl", 403),
])
def test_callers_without_an_admitted_key_get_no_data(node_engine, wendril_object, who, status):
    engine, _ = node_engine
    acl = {"empty acl": (), "unknown key": (READER, "nobody-knows")}.get(who, (READER,))
    node, port = started_node(wendril_object, acl=acl)
    try:
        bearer = {
            "none": None,
            "expired": token(engine, READER, lifetime=60, issued=int(time.time()) - 600),
            "stranger": token(engine, STRANGER),
            "unknown key": token(engine, "nobody-knows"),
            "empty acl": token(engine, READER),
        }[who]
        got, content_type, body = Client(port, bearer).get(f"{ROOT}/detection_events")
        assert (got, content_type) == (status, "application/json")
        assert set(json.loads(body)) == {"error", "detail"}
    finally:
        node.shutdown()


def connect_refused(port):
    with socket.socket() as s:
        s.settimeout(5)
        return s.connect_ex(("127.0.0.1", port)) != 0


def test_shutdown_stops_both_listeners_and_frees_the_ports(node_engine, wendril_object):
    node, port = started_node(wendril_object)
    assert not connect_refused(port) and not connect_refused(port + 1)
    assert node.shutdown() is None
    assert connect_refused(port) and connect_refused(port + 1)
    assert node.shutdown() is None
    assert node.listen_addresses() is None
    assert repr(node) == "VistrelNode(<running>)"
    # The same ports serve a new node.
    start_node(wendril_object, port).shutdown()


@pytest.mark.parametrize("busy, text", [
    ("api", "node mode: read API listener: "),
    ("relay", "node mode: relay: wendril transport: "),
])
def test_a_node_that_cannot_listen_does_not_start(node_engine, wendril_object, busy, text):
    port = free_port_pair()
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", port if busy == "api" else port + 1))
        taken.listen()
        with pytest.raises(RuntimeError) as raised:
            start_node(wendril_object, port)
        assert str(raised.value).startswith(text), str(raised.value)
    # Nothing was left listening on the other port.
    other = port + 1 if busy == "api" else port
    assert connect_refused(other)


def test_the_last_port_leaves_no_room_for_the_relay(node_engine, wendril_object):
    with pytest.raises(RuntimeError, match="^node mode: relay: wendril transport: listen port 65535"):
        start_node(wendril_object, 65535)


def test_a_missing_seed_fails_the_start(node_engine, wendril_object, monkeypatch, tmp_path):
    monkeypatch.setenv("VISTREL_NODE_SEED_DIR", str(tmp_path / "no-seeds"))
    with pytest.raises(RuntimeError, match="^node mode: relay: load relay signer: "):
        start_node(wendril_object, free_port_pair())
    assert (tmp_path / "no-seeds").is_dir()
    assert (tmp_path / "no-seeds").stat().st_mode & 0o077 == 0


def test_argument_checks_come_first(stand_in):
    wendril_object = stand_in
    acl, scoring, ux = vistrel_core.PeerAcl(), vistrel_core.ScoringConfig(), vistrel_core.UxConfig()
    with pytest.raises(TypeError, match="engine"):
        vistrel_core.install_node(object(), "127.0.0.1:1", acl, [], None, scoring, ux)
    with pytest.raises(TypeError, match="upstream"):
        vistrel_core.install_node(wendril_object, "127.0.0.1:1", acl, "a", None, scoring, ux)
    with pytest.raises(TypeError, match="peer_acl"):
        vistrel_core.install_node(wendril_object, "127.0.0.1:1", None, [], None, scoring, ux)
    # No engine yet: that is said before the address is looked at.
    with pytest.raises(RuntimeError, match="^daskor Engine not initialized"):
        vistrel_core.install_node(wendril_object, "localhost:80", acl, [], None, scoring, ux)


def test_a_host_name_is_no_listen_address(node_engine, wendril_object):
    with pytest.raises(ValueError, match='^invalid listen_addr "localhost:8080": '):
        vistrel_core.install_node(wendril_object, "localhost:8080", vistrel_core.PeerAcl(), [], None,
                                  vistrel_core.ScoringConfig(), vistrel_core.UxConfig())


@pytest.mark.skipif(not os.environ.get("VISTREL_TEST_PG_DSN"), reason="needs PostgreSQL")
def test_a_postgres_engine_is_refused_before_anything_binds(stand_in, tmp_path):
    port = free_port_pair()
    with engine_support.pg_clone() as dsn:
        engine = daskor.Engine(dsn, "engine-key")
        try:
            with pytest.raises(RuntimeError) as raised:
                start_node(stand_in, port)
            assert str(raised.value) == ("node mode: relay: relay mode requires a SQLite-backed Engine; "
                                         "this Engine is Postgres-backed")
            assert connect_refused(port) and connect_refused(port + 1)
        finally:
            engine.close()
            daskor.reset_engine()


def test_install_relay_attaches_to_the_running_wendril_object(wendril_object):
    assert vistrel_core.install_relay(wendril_object) is None
    # A second handler would silently take the first one's place.
    with pytest.raises(RuntimeError, match="^attach vistrel-core relay handler: wendril: a handler for "
                                           "AccordEventsBatch is already registered on this Wendril object$"):
        vistrel_core.install_relay(wendril_object)
    wendril_object.close()
    with pytest.raises(RuntimeError, match="^attach vistrel-core relay handler: wendril: this Wendril object is "
                                           "closed$"):
        vistrel_core.install_relay(wendril_object)


def test_install_relay_needs_a_running_wendril_object(node_engine, stand_in):
    # Every object an earlier test ran is closed and gone: nothing to attach the handler to.
    gc.collect()
    with pytest.raises(RuntimeError, match="^attach vistrel-core relay handler: wendril: no Wendril object"):
        vistrel_core.install_relay(stand_in)


def test_the_read_api_says_when_it_listens_and_when_it_stopped(tmp_path):
    seeds = tmp_path / "node-seed"
    seeds.mkdir(mode=0o700)
    (seeds / "ed25519.seed").write_bytes(bytes(range(40, 72)))
    (tmp_path / "agent.key").write_bytes(bytes(range(32)))
    child = engine_support.run_python(f"""
        import daskor, vistrel_core, wendril
        from free_ports import started_on_free_ports
        engine = daskor.Engine({engine_support.sqlite_migrated(tmp_path / "engine.db")!r}, "engine-key",
                               local_key_id="agent-1", local_key_path={str(tmp_path / "agent.key")!r})
        w = started_on_free_ports(lambda port: wendril.init_wendril_runtime(
            engine, identity_path="/nonexistent", disable_telvane=True, https_listen_addr=f"127.0.0.1:{{port}}",
            https_dev_self_signed=True))
        node, port = started_on_free_ports(lambda port: (vistrel_core.install_node(
            w, f"127.0.0.1:{{port}}", vistrel_core.PeerAcl([]), [], None, vistrel_core.ScoringConfig(),
            vistrel_core.UxConfig()), port), count=2)
        print(port, flush=True)
        node.shutdown()
        node.shutdown()
        w.close()
        engine.close()
    """, env={"VISTREL_NODE_SEED_DIR": str(seeds), "VISTREL_NODE_KEY_ID": "node-key",
              "VISTREL_LOG": "vistrel_core::role::node=info"})
    assert child.returncode == 0, child.stderr
    port = child.stdout.strip()
    records = [line.split(" vistrel_core::role::node: ", 1)[1] for line in child.stderr.splitlines()
               if " vistrel_core::role::node: " in line]
    assert records == [f"node read API listening listen_addr=127.0.0.1:{port}",
                       f"node read API stopped listen_addr=127.0.0.1:{port}"], child.stderr
    assert all(" INFO vistrel_core::role::node: " in line for line in child.stderr.splitlines()
               if " vistrel_core::role::node: " in line)


def test_help_names_the_first_argument_for_what_it_is():
    import inspect
    assert list(inspect.signature(vistrel_core.install_node).parameters) == [
        "engine", "listen_addr", "peer_acl", "upstream", "_retention", "scoring", "ux"]
    doc = vistrel_core.install_node.__doc__
    assert "engine: the Wendril object that wendril.init_wendril_runtime returned" in doc
    assert "$VISTREL_NODE_SEED_DIR" in doc


def test_closing_the_engine_shuts_a_running_node_down_first(node_engine, wendril_object):
    engine, _ = node_engine
    node, port = started_node(wendril_object)
    engine.close()
    assert node.listen_addresses() is None
    assert connect_refused(port) and connect_refused(port + 1)
    # The close shut it down: the handle's own shutdown has nothing left to do.
    assert node.shutdown() is None
    assert node.shutdown() is None

"""Every Python block of the README, and of docs/node-mode.md, runs as written.

The blocks of one file run in order in one fresh interpreter, as a reader
pasting them would run them, with only their placeholders filled in: a
temporary folder for /var/lib/vistrel, free loopback ports for the addresses,
a PostgreSQL database for the SQLite file on that backend, and, for the peer
the README's transport example talks to, a second deployment in a process of
its own that swaps signed key records with it the way the README says. The
README's blocks run twice, one interpreter after the other on the same
folder and database, as a deployment restarted runs them again.
"""

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import engine_support
from free_ports import free_port, free_ports

ROOT = Path(__file__).resolve().parents[3]
PLACEHOLDER_FOLDER = "/var/lib/vistrel"
README_DSN = "sqlite:////var/lib/vistrel/engine.db"


def python_blocks(path):
    """The ```python blocks of a Markdown file, in order."""
    return re.findall(r"^```python\n(.*?)^```$", path.read_text(), flags=re.S | re.M)


def filled(blocks, replacements):
    """The blocks with each placeholder replaced, the longest first."""
    out = []
    for block in blocks:
        for placeholder in sorted(replacements, key=len, reverse=True):
            block = block.replace(placeholder, replacements[placeholder])
        out.append(block)
    return out


def run_blocks(blocks, epilogue, timeout=240):
    """Runs the blocks one after another in one namespace, then `epilogue`,
    whose last line prints what the test checks; the child's result."""
    program = "_scope = {}\n"
    for n, block in enumerate(blocks):
        program += f"exec(compile({block!r}, 'block {n + 1}', 'exec'), _scope)\n"
    checks = "import json as _json\n" + textwrap.dedent(epilogue)
    program += f"exec(compile({checks!r}, 'checks', 'exec'), {{'_scope': _scope}})\n"
    return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=timeout)


# The deployment the README's transport example calls peer-b: it hands its
# signed key record over as a file in the README's folder, takes the
# README's the same way, and then listens for its texts.
PEER_B = r"""
import json, os, sys, time
import daskor, wendril
folder, exchange, port, peer_port = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
for name in ("ed25519.seed", "ml_dsa_65.seed"):
    with open(os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
        f.write(os.urandom(32))
engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "platform-b", local_key_id="peer-b",
                       local_key_path=f"{folder}/ed25519.seed", local_pqc_key_id="peer-b-pqc",
                       local_pqc_key_path=f"{folder}/ml_dsa_65.seed")
engine.register_federation_key("agent", "peer-b")
engine.run_pqc_sweep()
with open(os.path.join(exchange, "peer-b.record.json.part"), "w") as f:
    f.write(engine.lookup_public_key("peer-b"))
os.rename(os.path.join(exchange, "peer-b.record.json.part"), os.path.join(exchange, "peer-b.record.json"))
print("ready", flush=True)
theirs = os.path.join(exchange, "agent-key.record.json")
deadline = time.monotonic() + 120
while time.monotonic() < deadline:
    try:
        with open(theirs) as f:
            record = json.loads(f.read())
        break
    except (OSError, ValueError):
        time.sleep(0.02)
engine.put_public_key(json.dumps({"record": record}))
received = []
w = wendril.init_wendril_runtime(
    engine, "/nonexistent/identity", disable_telvane=True, https_listen_addr=f"127.0.0.1:{port}",
    https_dev_self_signed=True, https_mtls_required=True,
    canonical_bootstrap_peers=[{"key_id": record["key_id"], "pubkey_ed25519_base64": record["pubkey_ed25519_base64"],
                                "transport_hint": f"https://127.0.0.1:{peer_port}/wendril/inbound"}])
sub = w.register_inline_text_handler(lambda sender, text: received.append([sender, text]))
sys.stdin.read()  # until the README's run is over
print(json.dumps(received), flush=True)
w.close()
engine.close()
"""


# Two records of peer-b's key id, each signed by a key pair of its own, as two
# deployments that both call themselves peer-b would hand them over.
PEER_B_RECORDS = r"""
import json, os, sys
import daskor
records = []
for n in range(2):
    folder = os.path.join(sys.argv[1], str(n))
    os.mkdir(folder, 0o700)
    for name in ("ed25519.seed", "ml_dsa_65.seed"):
        with open(os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(os.urandom(32))
    engine = daskor.Engine("sqlite::memory:", "platform-b", local_key_id="peer-b",
                           local_key_path=f"{folder}/ed25519.seed", local_pqc_key_id="peer-b-pqc",
                           local_pqc_key_path=f"{folder}/ml_dsa_65.seed")
    engine.register_federation_key("agent", "peer-b")
    engine.run_pqc_sweep()
    records.append(json.loads(engine.lookup_public_key("peer-b")))
    engine.close()
    daskor.reset_engine()
print(json.dumps(records))
"""


def test_the_readme_mends_a_peers_key_row(tmp_path):
    made = subprocess.run([sys.executable, "-c", PEER_B_RECORDS, str(tmp_path)], capture_output=True, text=True,
                          timeout=120)
    assert made.returncode == 0, made.stderr
    first, second = json.loads(made.stdout.splitlines()[-1])
    [mend] = [b for b in python_blocks(ROOT / "README.md") if "def mend_peer_row" in b]
    setup = f"""
import json, daskor
engine = daskor.Engine("sqlite:///{tmp_path}/engine.db", "deployment-key")
first, second = {first!r}, {second!r}
# The bare row the transport writes for a peer whose record has not come yet.
engine.add_peer_record_json(json.dumps({{"key_id": "peer-b", "identity_type": "agent",
                                         "pubkey_ed25519_base64": first["pubkey_ed25519_base64"]}}))
peer = first
"""
    child = run_blocks([setup, mend], """
        engine, mend_peer_row = _scope["engine"], _scope["mend_peer_row"]
        keys = lambda: [_json.loads(engine.lookup_public_key("peer-b"))[k]
                        for k in ("pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64")]
        completed = keys()
        mend_peer_row(engine, _scope["second"])   # the first record was the wrong one
        print(_json.dumps({"completed": completed, "replaced": keys()}))
        engine.close()
    """)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == {
        "completed": [first["pubkey_ed25519_base64"], first["pubkey_ml_dsa_65_base64"]],
        "replaced": [second["pubkey_ed25519_base64"], second["pubkey_ml_dsa_65_base64"]]}


@pytest.fixture(params=["sqlite", "postgres"])
def readme_dsn(request, tmp_path):
    if request.param == "sqlite":
        yield None
        return
    if not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() as dsn:
        yield dsn


def test_the_readme_runs_as_written(readme_dsn, tmp_path):
    folder = tmp_path / "vistrel"
    folder.mkdir(mode=0o700)
    (tmp_path / "peer-b").mkdir(mode=0o700)
    # A record of peer-b's key id under other keys, the row that needs mending once texts were exchanged.
    (tmp_path / "others").mkdir(mode=0o700)
    made = subprocess.run([sys.executable, "-c", PEER_B_RECORDS, str(tmp_path / "others")], capture_output=True,
                          text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    other = json.loads(made.stdout.splitlines()[-1])[0]
    port_a, port_b = free_port(), free_port()
    replacements = {
        PLACEHOLDER_FOLDER: str(folder),
        "0.0.0.0:8443": f"127.0.0.1:{port_a}",
        "https://peer-b.example:8443/wendril/inbound": f"https://127.0.0.1:{port_b}/wendril/inbound",
    }
    if readme_dsn:
        replacements[README_DSN] = readme_dsn
    blocks = filled(python_blocks(ROOT / "README.md"), replacements)
    assert len(blocks) == 6, "the README's engine, identity, capture, key exchange, transport and key-row examples"

    peer = subprocess.Popen([sys.executable, "-c", PEER_B, str(tmp_path / "peer-b"), str(folder), str(port_b),
                             str(port_a)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    runs = []
    try:
        assert peer.stdout.readline().strip() == "ready"
        for _ in range(2):  # a first start, then a restart on the same folder and database
            runs.append(run_blocks(blocks, f"""
                engine, mend_peer_row = _scope["engine"], _scope["mend_peer_row"]
                row = _json.loads(engine.lookup_public_key("peer-b"))
                # The texts exchanged name peer-b's row; mending it keeps them, to the wrong row and back.
                queued = lambda: [(r["queue_id"], r["status"]) for r in engine.list_outbound(100, "delivered",
                                                                                              "peer-b")]
                texts = queued()
                mend_peer_row(engine, {other!r})
                wrong = _json.loads(engine.lookup_public_key("peer-b"))["pubkey_ed25519_base64"]
                mended = [queued() == texts, wrong == {other["pubkey_ed25519_base64"]!r}]
                mend_peer_row(engine, _scope["peer"])
                mended += [queued() == texts,
                           _json.loads(engine.lookup_public_key("peer-b"))["daskor_row_hash"] == row["daskor_row_hash"]]
                print(_json.dumps({{"outcome": _scope["outcome"]["outcome"],
                                   "traces": engine.count_traces("{{}}"),
                                   "acknowledged": _scope["acknowledged"], "sas": len(_scope["w"].peer_sas("peer-b")),
                                   "peer_row": row["daskor_row_hash"] == _scope["peer"]["daskor_row_hash"],
                                   "delivered": len(texts), "mended": mended}}))
                _scope["w"].close()
                engine.close()
            """))
            if runs[-1].returncode != 0:
                break
    finally:
        peer.stdin.close()
        received = json.loads(peer.stdout.readline() or "null")
        peer.wait(timeout=60)
    for n, child in enumerate(runs):
        assert child.returncode == 0, f"run {n + 1}: {child.stderr}"
        assert json.loads(child.stdout.splitlines()[-1]) == {"outcome": "sealed_and_persisted", "traces": 1,
                                                             "acknowledged": True, "sas": 5, "peer_row": True,
                                                             "delivered": n + 1, "mended": [True] * 4}, \
            f"run {n + 1}"
        # The engine warns once at start-up, and only where its operator has something to do.
        assert [line for line in child.stderr.splitlines() if " WARN " in line and "DEV_ONLY" not in line] == [], \
            f"run {n + 1}"
    assert len(runs) == 2
    assert received.count(["agent-key", "hello"]) == 2


def test_the_node_mode_page_runs_as_written(tmp_path):
    folder = tmp_path / "vistrel"
    folder.mkdir(mode=0o700)
    api = free_ports(2)
    blocks = filled(python_blocks(ROOT / "docs" / "node-mode.md"), {
        PLACEHOLDER_FOLDER: str(folder), "8443": str(free_port()), "8080": str(api)})
    child = run_blocks(blocks, """
        print(_json.dumps({"bundles": _scope["bundles"], "report": _scope["report"]["traces_processed"],
                           "page": [item["trace_id"] for item in _scope["page"]["items"]],
                           "after": _scope["node"].listen_addresses()}))
        _scope["w"].close()
        _scope["engine"].close()
    """)
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout.splitlines()[-1]) == {
        "bundles": [{"version": 1, "registered_at": None, "is_current": False},
                    {"version": 2, "registered_at": None, "is_current": True}],
        "report": 1, "page": ["t-1"], "after": None}

"""Every example of the README and of docs/*.md runs as written, twice in a
row on one folder, and an example with two sides from both sides at once.

A page's blocks run in order in one fresh interpreter per side, as a reader
pasting them would run them (a section that starts from a deployment made
elsewhere, which says so, runs in a fresh interpreter of its own after the
section that made it ended, so that it must import and open what it uses), with only the names, folders and ports of the
page substituted (each page's table is below; every other character is the
page's). Each block is one step, and the sides of a run meet at every step's
end: no side starts a block before every side finished the one before, as an
operator who reads "Each step runs on both sides before the next starts"
would wait for the other. The sides meet over pipes this test gives them (a
side says it is at a step's end and waits to be told to go on), so nobody
sleeps. After the last step each side answers the checks and closes. The
second run starts new processes on the same folders and databases: a restart.

What runs here:
- README.md: its python blocks, on SQLite and on PostgreSQL, from this
  deployment and from peer-b at once; peer-b runs the same blocks with the
  names agent-key and peer-b, the folder and the two ports swapped (the
  README: "The other side does the same"), and the records go through a
  folder both sides reach, as their operators would hand them over. Its
  key-row block also mends a bare row and a wrong one, and, once texts were
  exchanged, the peer's row to another record of its key id and back, the
  delivered texts kept. Its sh block of the
  modules' import runs as written, with the build's module folder.
- docs/mesh.md: its example's five steps from node-a and node-b at once, the
  names and the ports 4242 and 4243 swapped, on both backends; and its section
  that starts from the README's deployment, in processes of its own: the
  README's blocks run and end first, then each side's fresh interpreter runs
  the section's steps (importing and opening what they use, as the section
  says) and the example's steps that send the texts.
- README.md once more with peer-b's engine made without an ML-DSA-65 key, as
  the README supports it: the one change its operator makes besides is the
  policy its blocks name, "ed25519_fallback" on both sides.
- docs/node-mode.md: its python blocks on SQLite (node mode refuses
  PostgreSQL, as the page says), and its sh block from a shell beside the
  node while it runs, at the end of the step that writes the token.
- docs/python-api.md: its two python examples, in a fresh interpreter of
  their own on the README's deployment once the README's blocks ran and
  their processes ended (the first opens its engine, the sketch captures a
  batch with a local copy and reads the peer's record, as the page says), on
  both backends. Its JSON blocks are the reference that
  test_python_api_page.py keeps equal to the declarations.
- docs/peers.md: each section's blocks in fresh interpreters of their own:
  the start again with a joining or moved peer's record and URL (from a
  deployment that never started with it, as the block left it, and once a
  process that ran it with the peer seeded without the URL ended); the
  revocation of a third deployment's key, its block run on that deployment
  and the next from both README sides at once, with their replication; and
  new seed files over the README's side's kept database, its own record made
  again and put in its row's place on the other side, after which the
  README runs again from both sides.
- docs/upgrades.md: the release's version; on SQLite its backup while the
  engine runs and its restore once the files were lost; on PostgreSQL its
  sh blocks (the dump, a new database and the restore into it), which the
  README's engine then opens.
- docs/transport-https.md: its section on a certificate of the operator's,
  from both sides at once on the README's deployment once its processes
  ended: its sh block from a shell (the key file and the certificate), then
  its python block in a fresh interpreter per side, on both backends.

Every page runs so from fresh interpreters with no block of this test
before its own: each page opens or imports what it uses (beside the whole
README's run, its key-row block also runs alone over rows this test makes).

What does not run here: the sh blocks that are the set-up, the build and CI
themselves (the README's scripts/demo.sh and scripts/test.sh, and
docs/building.md's sanitizer build and scripts/ci-cost.sh): CI runs
scripts/test.sh and so every test, and the others build trees of their own.
The cpp blocks of docs/store.md are excerpts of the store's code, which
compiles with the store; the text block of docs/node-mode.md is a signature,
and its json blocks show the read API's answers, which test_node_mode.py
reads route by route (the member names of the event this test reads are
compared with the page's).
"""

import json
import os
import re
import selectors
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import engine_support
from free_ports import free_port, free_ports

ROOT = Path(__file__).resolve().parents[3]
FOLDER = "/var/lib/vistrel"  # the pages' folder
STEP_SECONDS = 240  # the longest any side may take for one step, on a busy machine


def blocks(page, language="python"):
    """The ```{language} blocks of a Markdown page, in order."""
    return re.findall(rf"^```{language}\n(.*?)^```$", (ROOT / page).read_text(), flags=re.S | re.M)


def sections(page, language="python"):
    """The ```{language} blocks of a Markdown page by the "## " section they stand in, in page order:
    {heading: [block, ...]} (blocks before the first heading under "")."""
    found, heading = {}, ""
    for part in re.split(r"^(## .*)$", (ROOT / page).read_text(), flags=re.M):
        if part.startswith("## "):
            heading = part[3:].strip()
            continue
        code = re.findall(rf"^```{language}\n(.*?)^```$", part, flags=re.S | re.M)
        if code:
            found.setdefault(heading, []).extend(code)
    return found


def substituted(text, table):
    """`text` with every key of `table` replaced by its value in one pass,
    the longest key first where two start at one place (so a swap of two
    names is a swap, and a path is replaced before the folder it names)."""
    if not table:
        return text
    pattern = "|".join(re.escape(key) for key in sorted(table, key=len, reverse=True))
    return re.sub(pattern, lambda found: table[found.group(0)], text)


# Runs in each side's interpreter: the steps, a meeting at each step's end,
# then the checks, which leave their answer in `result`. What the blocks
# print is kept, so that the checks can wait for a line a handler prints.
SIDE = r"""
import json, os, sys, threading
with open(sys.argv[1]) as f:
    side = json.load(f)
report = os.fdopen(int(sys.argv[2]), "w", buffering=1)
go = os.fdopen(int(sys.argv[3]))

class Printed:
    def __init__(self, out):
        self.out, self.lines, self.partial, self.changed = out, [], "", threading.Condition()
    def write(self, text):
        with self.changed:
            self.partial += text
            *done, self.partial = self.partial.split("\n")
            self.lines += done
            self.changed.notify_all()
        return self.out.write(text)
    def flush(self):
        self.out.flush()
    def count(self, line, timeout=120):
        # How often `line` was printed, once it was printed at all (or the time is up).
        with self.changed:
            self.changed.wait_for(lambda: line in self.lines, timeout)
            return self.lines.count(line)

sys.stdout = printed = Printed(sys.stdout)
scope = {}
for n, (name, code) in enumerate(side["steps"]):
    exec(compile(code, name, "exec"), scope)
    report.write(f"step {n + 1}\n")
    if go.readline() != "go\n":
        sys.exit("stopped: another side did not reach the end of this step")
result = {}
exec(compile(side["checks"], "checks", "exec"), {"json": json, "scope": scope, "printed": printed, "result": result})
report.write("result " + json.dumps(result) + "\n")
"""


class Side:
    """One side of a run: its process, and the pipes it meets the others on."""

    def __init__(self, name, steps, checks, folder, env):
        self.name = name
        spec = folder / f"{name}.side.json"
        spec.write_text(json.dumps({"steps": steps, "checks": checks}))
        report_read, report_write = os.pipe()
        go_read, go_write = os.pipe()
        self.stdout, self.stderr = open(folder / f"{name}.stdout", "w+"), open(folder / f"{name}.stderr", "w+")
        self.process = subprocess.Popen(
            [sys.executable, "-c", SIDE, str(spec), str(report_write), str(go_read)], pass_fds=(report_write, go_read),
            stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=self.stderr, env=env)
        os.close(report_write)
        os.close(go_read)
        self.report, self.go, self.pending = report_read, os.fdopen(go_write, "w", buffering=1), b""

    def line(self):
        """A whole line the side reported, or None while it has none yet; "" once it ended."""
        if b"\n" not in self.pending:
            chunk = os.read(self.report, 65536)
            if not chunk:
                return ""
            self.pending += chunk
            if b"\n" not in self.pending:
                return None
        line, self.pending = self.pending.split(b"\n", 1)
        return line.decode()

    def output(self):
        self.stderr.seek(0)
        self.stdout.seek(0)
        return self.stdout.read(), self.stderr.read()


def run_sides(sides, folder, at_step=None):
    """Runs every side's steps at once, meeting at each step's end, then its
    checks; {side: (result, stdout, stderr)}. `sides`: {name: (steps, checks,
    env)}, each step a (name, code) pair. `at_step`: {step number: what the
    test does there while every side waits at that step's end}."""
    started = {name: Side(name, steps, checks, folder, env) for name, (steps, checks, env) in sides.items()}
    count = {len(steps) for steps, _, _ in sides.values()}
    assert len(count) == 1, "every side runs as many steps"
    results = {}
    selector = selectors.DefaultSelector()
    try:
        for side in started.values():
            selector.register(side.report, selectors.EVENT_READ, side)
        for step in range(1, count.pop() + 2):
            waiting, deadline = dict(started), time.monotonic() + STEP_SECONDS
            while waiting:
                ready = selector.select(timeout=max(0.0, deadline - time.monotonic()))
                assert ready, f"step {step}: no word within {STEP_SECONDS} s from {sorted(waiting)}"
                for key, _ in ready:
                    side = key.data
                    while side.name in waiting and (line := side.line()) is not None:
                        assert line, f"step {step}: {side.name} ended: {side.output()[1][-6000:]}"
                        if line.startswith("result "):
                            results[side.name] = json.loads(line.removeprefix("result "))
                        else:
                            assert line == f"step {step}", line
                        del waiting[side.name]
            if len(results) == len(started):
                break
            if at_step and step in at_step:
                at_step[step]()
            for side in started.values():
                side.go.write("go\n")
        out = {}
        for name, side in started.items():
            assert side.process.wait(timeout=120) == 0, f"{name}: {side.output()[1][-6000:]}"
            out[name] = (results[name], *side.output())
        return out
    finally:
        selector.close()
        for side in started.values():
            if side.process.poll() is None:
                side.process.kill()
                side.process.wait()
            side.go.close()
            os.close(side.report)
            side.stdout.close()
            side.stderr.close()


def steps_of(page, table, before=()):
    """The page's python blocks as steps, substituted; `before`: this test's own
    blocks that make what the page takes as given."""
    named = [(f"{page} (given)", code) for code in before]
    return named + [(f"{page} block {n + 1}", substituted(code, table)) for n, code in enumerate(blocks(page))]


def warnings_of(stderr, peer):
    """The WARN lines a side logged, less the development pair's and those of
    an acknowledgement that found `peer` closed already: a receiver
    acknowledges an ephemeral text too, after its handler returned, and the
    text's sender, which waits for no acknowledgement, may have closed by then."""
    gone = f"acknowledgement send failed peer_key_id={peer} "
    return [line for line in stderr.splitlines() if " WARN " in line and "DEV_ONLY" not in line and gone not in line]


KEY_PATH_WARNING = "daskor: SoftwareSigner seed path looks ephemeral."


@pytest.fixture
def ephemeral_keys():
    """Each side's QUELM_DATA_DIR under /tmp, where the engine warns once at
    start-up that its key may not survive a restart."""
    made = []

    def keys_of(side):
        made.append(tempfile.mkdtemp(prefix=f"vistrel-keys-{side}-", dir="/tmp"))
        env = {k: v for k, v in os.environ.items() if k != "DASKOR_KEYRING_PATH_OK"}
        env["QUELM_DATA_DIR"] = made[-1]
        return env

    yield keys_of
    for folder in made:
        shutil.rmtree(folder, ignore_errors=True)


@pytest.fixture(params=["sqlite", "postgres"])
def backend(request):
    """A database per side on PostgreSQL ({side: DSN}), or None for the pages' SQLite files."""
    if request.param == "sqlite":
        yield None
        return
    if not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_support.pg_clone() as first, engine_support.pg_clone() as second:
        yield {"first": first, "second": second}


# --- README.md ------------------------------------------------------------------------------------

README = "README.md"
README_DSN = "sqlite:////var/lib/vistrel/engine.db"


def readme_side(me, peer, folder, exchange, port, peer_port, dsn):
    """The README's substitutions for the side whose key is `me` (agent-key
    on the README's side, peer-b on the other)."""
    table = {
        # The records pass through a folder both sides reach.
        f"{FOLDER}/agent-key.record.json": f"{exchange}/{me}.record.json",
        f"{FOLDER}/peer-b.record.json": f"{exchange}/{peer}.record.json",
        FOLDER: str(folder),
        "agent-key": me,
        "peer-b": peer,
        "0.0.0.0:8443": f"127.0.0.1:{port}",
        "https://peer-b.example:8443/wendril/inbound": f"https://127.0.0.1:{peer_port}/wendril/inbound",
    }
    if dsn:
        table[README_DSN] = dsn
    return table


def readme_pair(tmp_path, backend):
    """The README's two sides: their folders and the one both reach ("exchange"), their HTTPS ports, their
    databases (None: the README's SQLite files)."""
    folders = {name: tmp_path / name for name in ("agent-key", "peer-b", "exchange")}
    for folder in folders.values():
        folder.mkdir(mode=0o700)
    ports = {"agent-key": free_port(), "peer-b": free_port()}
    dsns = {"agent-key": backend and backend["first"], "peer-b": backend and backend["second"]}
    return folders, ports, dsns


# Written from the README's side; the other side's are the same with its table.
README_CHECKS = """
engine, w = scope["engine"], scope["w"]
row = json.loads(engine.lookup_public_key("peer-b"))
result.update(outcome=scope["outcome"]["outcome"], traces=engine.count_traces("{}"),
              acknowledged=scope["acknowledged"], sas=len(w.peer_sas("peer-b")),
              peer_row=row["daskor_row_hash"] == scope["peer"]["daskor_row_hash"],
              printed=[printed.count("peer-b hello"), printed.count("peer-b at once")])
# The texts exchanged name peer-b's row: the key-row block mends it to another record of its key id (peer-b made
# new keys, say) and back, and every delivered text keeps its row.
delivered = lambda: [(r["queue_id"], r["status"]) for r in engine.list_outbound(100, "delivered", "peer-b")]
texts = delivered()
mend_peer_row = scope["mend_peer_row"]
mend_peer_row(engine, OTHER_RECORD)
mended = [delivered() == texts, json.loads(engine.lookup_public_key("peer-b"))["pubkey_ed25519_base64"]
          == OTHER_RECORD["pubkey_ed25519_base64"]]
mend_peer_row(engine, scope["peer"])
mended += [delivered() == texts, json.loads(engine.lookup_public_key("peer-b"))["daskor_row_hash"]
           == row["daskor_row_hash"]]
result.update(delivered=len(texts), mended=mended)
w.close()
engine.close()
"""


def test_the_readme_runs_as_written_from_both_sides(backend, tmp_path, ephemeral_keys, other_records):
    folders, ports, dsns = readme_pair(tmp_path, backend)
    sides = {}
    for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
        table = readme_side(me, peer, folders[me], folders["exchange"], ports[me], ports[peer], dsns[me])
        # Another record of the peer's key id, under keys of its own: the row the checks mend once texts went.
        checks = substituted(README_CHECKS, table).replace("OTHER_RECORD", repr(other_records[peer]))
        sides[me] = (steps_of(README, table), checks, ephemeral_keys(me))
    assert len(sides["agent-key"][0]) == 7, \
        "the README's engine, identity, capture, record, key exchange, transport and key-row examples"

    for run in (1, 2):  # a first start, then a restart on the same folders and databases
        out = run_sides(sides, tmp_path)
        for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
            result, _, stderr = out[me]
            assert result == {"outcome": "sealed_and_persisted", "traces": 1, "acknowledged": True, "sas": 5,
                              "peer_row": True, "printed": [1, 1], "delivered": run, "mended": [True] * 4}, \
                f"run {run}, {me}"
            # The engine warns once at start-up, and only where its operator has something to do: here, that
            # the platform key lies under /tmp.
            warned = warnings_of(stderr, peer)
            assert len(warned) == 1 and KEY_PATH_WARNING in warned[0], f"run {run}, {me}: {warned}"


# The README's engine as its operator writes it without an ML-DSA-65 key, and the policy the README gives a pair
# where one side has none.
README_WITHOUT_PQC = {
    ',\n                       local_pqc_key_id="agent-key-pqc", local_pqc_key_path="/var/lib/vistrel/agent.pqc")': ")"}
README_FALLBACK = {'policy = "strict"': 'policy = "ed25519_fallback"'}

CLASSICAL_CHECKS = """
engine, w = scope["engine"], scope["w"]
row = json.loads(engine.lookup_public_key("peer-b"))
result.update(outcome=scope["outcome"]["outcome"], traces=engine.count_traces("{}"),
              acknowledged=scope["acknowledged"], sas=len(w.peer_sas("peer-b")),
              peer_halves=[name in row for name in ("pubkey_ml_dsa_65_base64", "scrub_signature_pqc")],
              printed=[printed.count("peer-b hello"), printed.count("peer-b at once")])
w.close()
engine.close()
"""


def test_the_readme_runs_as_written_with_a_peer_without_an_ml_dsa_65_key(backend, tmp_path, ephemeral_keys):
    """peer-b's engine has no ML-DSA-65 key (no local_pqc_key_id), a set-up the README supports: its record has no
    half to check, and both sides run the README's blocks with the fallback policy the README names for such a pair."""
    folders, ports, dsns = readme_pair(tmp_path, backend)
    sides = {}
    for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
        table = readme_side(me, peer, folders[me], folders["exchange"], ports[me], ports[peer], dsns[me])
        operator = {**README_FALLBACK, **(README_WITHOUT_PQC if me == "peer-b" else {})}
        steps = []
        for name, code in steps_of(README, {}):
            for old, new in operator.items():
                code = code.replace(old, new)
            steps.append((name, substituted(code, table)))
        assert sum(code.count('policy = "strict"') for _, code in steps_of(README, {})) == 1, "one policy to set"
        assert not any('policy = "strict"' in code for _, code in steps)
        assert me != "peer-b" or not any('local_pqc_key_id="' in code for _, code in steps), "peer-b has no ML-DSA key"
        sides[me] = (steps, substituted(CLASSICAL_CHECKS, table), ephemeral_keys(me))
    for run in (1, 2):
        out = run_sides(sides, tmp_path)
        for me, halves in (("agent-key", [False, False]), ("peer-b", [True, True])):
            result, _, stderr = out[me]
            assert result == {"outcome": "sealed_and_persisted", "traces": 1, "acknowledged": True, "sas": 5,
                              "peer_halves": halves, "printed": [1, 1]}, f"run {run}, {me}: {stderr[-3000:]}"


# Two records of peer-b's key id, each signed by a key pair of its own, as two
# deployments that both call themselves peer-b would hand them over.
PEER_B_RECORDS = r"""
import json, os, sys
import daskor
key_id = sys.argv[2] if len(sys.argv) > 2 else "peer-b"
records = []
for n in range(2):
    folder = os.path.join(sys.argv[1], str(n))
    os.mkdir(folder, 0o700)
    for name in ("ed25519.seed", "ml_dsa_65.seed"):
        with open(os.open(os.path.join(folder, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(os.urandom(32))
    engine = daskor.Engine("sqlite::memory:", "platform-b", local_key_id=key_id,
                           local_key_path=f"{folder}/ed25519.seed", local_pqc_key_id=f"{key_id}-pqc",
                           local_pqc_key_path=f"{folder}/ml_dsa_65.seed")
    engine.register_federation_key("agent", key_id)
    engine.run_pqc_sweep()
    records.append(json.loads(engine.lookup_public_key(key_id)))
    engine.close()
    daskor.reset_engine()
print(json.dumps(records))
"""


def records_of(key_id, folder):
    """Two complete key records of `key_id`, made by two key pairs."""
    made = subprocess.run([sys.executable, "-c", PEER_B_RECORDS, str(folder), key_id], capture_output=True,
                          text=True, timeout=120)
    assert made.returncode == 0, made.stderr
    return json.loads(made.stdout.splitlines()[-1])


@pytest.fixture(scope="module")
def peer_records(tmp_path_factory):
    """Two complete key records of peer-b, made by two key pairs."""
    return records_of("peer-b", tmp_path_factory.mktemp("records"))


@pytest.fixture(scope="module")
def other_records(peer_records, tmp_path_factory):
    """A record of each README side's key id under keys other than the side's own."""
    return {"peer-b": peer_records[0], "agent-key": records_of("agent-key", tmp_path_factory.mktemp("records"))[0]}


def test_the_readme_mends_a_peers_key_row(peer_records, tmp_path):
    first, second = peer_records
    [mend] = [b for b in blocks(README) if "def mend_peer_row" in b]
    given = f"""
import json, daskor
engine = daskor.Engine("sqlite:///{tmp_path}/engine.db", "deployment-key")
first, second = {first!r}, {second!r}
# The bare row the transport writes for a peer whose record has not come yet.
engine.add_peer_record_json(json.dumps({{"key_id": "peer-b", "identity_type": "agent",
                                         "pubkey_ed25519_base64": first["pubkey_ed25519_base64"]}}))
peer = first
"""
    checks = """
engine, mend_peer_row = scope["engine"], scope["mend_peer_row"]
keys = lambda: [json.loads(engine.lookup_public_key("peer-b"))[k] for k in ("pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64")]
completed = keys()
mend_peer_row(engine, scope["second"])   # the first record was the wrong one
result.update(completed=completed, replaced=keys())
engine.close()
"""
    out = run_sides({"mend": ([("given", given), ("README key-row block", mend)], checks, None)}, tmp_path)
    assert out["mend"][0] == {
        "completed": [first["pubkey_ed25519_base64"], first["pubkey_ml_dsa_65_base64"]],
        "replaced": [second["pubkey_ed25519_base64"], second["pubkey_ml_dsa_65_base64"]]}


def test_the_readmes_import_line_runs_as_written():
    import daskor
    [line] = [b for b in blocks(README, "sh") if "import daskor" in b]
    line = substituted(line, {"build/python": str(Path(daskor.__file__).parent), "/usr/bin/python3": sys.executable})
    ran = subprocess.run(["bash", "-c", line], capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr
    assert ran.stdout.split(" ", 1) == [daskor.__version__, f"{daskor.SUPPORTED_SCHEMA_VERSIONS}\n"]


# --- docs/mesh.md ---------------------------------------------------------------------------------

MESH = "docs/mesh.md"

# Written from node-a's side; node-b's are the same with its table.
MESH_CHECKS = """
engine, w = scope["engine"], scope["w"]
result.update(digest=len(scope["digest"]), acknowledged=scope["acknowledged"], received=sorted(scope["received"]))
w.close()
engine.close()
"""


def mesh_side(me, peer, root, port, peer_port, dsn):
    """docs/mesh.md's substitutions for the side whose name is `me`."""
    table = {FOLDER: str(root), "node-a": me, "node-b": peer, "4242": str(port), "4243": str(peer_port)}
    if dsn:
        table[f"sqlite:///{FOLDER}/node-a/engine.db"] = dsn
    return table


# The page's example, and its section that starts from the README's deployment (in processes of its own).
MESH_EXAMPLE = "The order, with an example"
MESH_ROAD = "From the README's deployment to the mesh"


def test_the_mesh_page_runs_as_written_from_both_sides(backend, tmp_path):
    ports = {"node-a": free_port(), "node-b": free_port()}
    dsns = {"node-a": backend and backend["first"], "node-b": backend and backend["second"]}
    example = sections(MESH)[MESH_EXAMPLE]
    assert len(example) == 5, "the page's five steps"
    sides = {}
    for me, peer in (("node-a", "node-b"), ("node-b", "node-a")):
        table = mesh_side(me, peer, tmp_path, ports[me], ports[peer], dsns[me])
        steps = [(f"{MESH} step {n + 1}", substituted(code, table)) for n, code in enumerate(example)]
        sides[me] = (steps, substituted(MESH_CHECKS, table), None)
    for run in (1, 2):
        out = run_sides(sides, tmp_path)
        for me, peer in (("node-a", "node-b"), ("node-b", "node-a")):
            result, _, stderr = out[me]
            assert result == {"digest": 64, "acknowledged": True,
                              "received": [[peer, "and once, durably"], [peer, "hello over the mesh"],
                                           [peer, f"{peer} is up"]]}, \
                f"run {run}, {me}"
            # Both sides start and stop at their own moments, the normal course: nothing of it at WARN.
            assert warnings_of(stderr, peer) == [], f"run {run}, {me}"


# What ends the README's processes before the mesh page's section starts from their deployment.
README_ENDS = """
scope["w"].close()
scope["engine"].close()
"""


def test_the_mesh_pages_road_from_the_readmes_deployment_runs_as_written_from_both_sides(
        backend, tmp_path, ephemeral_keys):
    """Two deployments set up as the README shows (keys registered as "agent", texts over HTTPS), their processes
    ended, take the page's road to the mesh, each side in a fresh process of its own: each opens its engine, makes
    its row a steward's and hands that record over, stores the other's in its old row's place, and starts the mesh
    beside HTTPS; both root, and the texts of the example's steps 4 and 5 go both ways over it. Twice, the second
    run a restart on the same folders and databases."""
    folders, https, dsns = readme_pair(tmp_path, backend)
    mesh = {"agent-key": free_port(), "peer-b": free_port()}
    road, example = sections(MESH)[MESH_ROAD], sections(MESH)[MESH_EXAMPLE]
    assert len(road) == 3, "its own row, the peer's, the transport"
    readme, roads = {}, {}
    for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
        table = readme_side(me, peer, folders[me], folders["exchange"], https[me], https[peer], dsns[me])
        table.update({"0.0.0.0:4242": f"127.0.0.1:{mesh[me]}", "198.51.100.7:4242": f"127.0.0.1:{mesh[peer]}"})
        env = ephemeral_keys(me)
        readme[me] = (steps_of(README, table), README_ENDS, env)
        steps = [(f"{MESH} road step {n + 1}", substituted(code, table)) for n, code in enumerate(road)]
        texts = {"node-a": me, "node-b": peer}
        steps += [(f"{MESH} step {n}", substituted(example[n - 1], texts)) for n in (4, 5)]
        roads[me] = (steps, substituted(MESH_CHECKS, texts), env)
    for run in (1, 2):
        run_sides(readme, tmp_path)
        out = run_sides(roads, tmp_path)
        for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
            result, _, stderr = out[me]
            assert result == {"digest": 64, "acknowledged": True,
                              "received": sorted([[peer, "and once, durably"], [peer, "hello over the mesh"],
                                                  [peer, f"{peer} is up"]])}, f"run {run}, {me}: {stderr[-3000:]}"
            assert "announce rejected" not in stderr, f"run {run}, {me}"


# --- docs/node-mode.md ----------------------------------------------------------------------------

NODE_MODE = "docs/node-mode.md"

NODE_CHECKS = """
result.update(bundles=scope["bundles"], report=scope["report"]["traces_processed"],
              page=[item["trace_id"] for item in scope["page"]["items"]],
              window=scope["window"]["traces_scored"],
              members=sorted(scope["page"]["items"][0]), after=scope["node"].listen_addresses())
scope["w"].close()
scope["engine"].close()
"""


def test_the_node_mode_page_runs_as_written(tmp_path):
    folder = tmp_path / "vistrel"
    folder.mkdir(mode=0o700)
    api = free_ports(2)  # the read API's port and the relay's after it
    table = {FOLDER: str(folder), "8443": str(free_port()), "8080": str(api)}
    steps = steps_of(NODE_MODE, table)
    [shell] = [substituted(b, table) for b in blocks(NODE_MODE, "sh")]
    [token_step] = [n + 1 for n, (_, code) in enumerate(steps) if "reader.token" in code]
    [event_example] = [json.loads(b) for b in blocks(NODE_MODE, "json") if '"detection_id"' in b]
    read = []

    def curl_beside_the_node():
        # The shell and curl are the system's programs: a sanitizer runtime this interpreter preloads stays here.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        ran = subprocess.run(["bash", "-c", shell], capture_output=True, text=True, timeout=120, env=env)
        assert ran.returncode == 0, ran.stderr
        assert ran.stderr == "", "the answer alone, no progress meter beside it"
        read.append(json.loads(ran.stdout))

    if not shutil.which("curl"):
        pytest.fail("curl is not installed (scripts/deps.sh installs it)")
    for run in (1, 2):
        out = run_sides({"node": (steps, NODE_CHECKS, None)}, tmp_path, at_step={token_step: curl_beside_the_node})
        # Each run scores the batch its client wrote and stores one more detection event, at its batch's time,
        # which the window over that time finds.
        assert out["node"][0] == {
            "bundles": [{"version": 1, "registered_at": None, "is_current": False},
                        {"version": 2, "registered_at": None, "is_current": True}],
            "report": 1, "page": ["t-1"] * run, "window": run, "members": sorted(event_example),
            "after": None}, f"run {run}"
        assert sorted(os.listdir(folder / "batches")) == [f"vistrel-batch-{n:08d}.json" for n in range(run)]
        # The shell reads before this run's event is stored.
        assert [item["trace_id"] for item in read[-1]["items"]] == ["t-1"] * (run - 1)
        assert read[-1]["next_cursor"] is None


# --- docs/python-api.md ---------------------------------------------------------------------------

PYTHON_API = "docs/python-api.md"

PYTHON_API_CHECKS = """
engine = scope["engine"]
result.update(traces=[s["trace_id"] for s in json.loads(engine.list_trace_summaries("{}", None))["items"]],
              gaps=scope["gaps"], events=scope["events"],
              peer=json.loads(engine.lookup_public_key(json.loads(scope["peer_record_text"])["key_id"])))
engine.close()
"""


def test_the_python_api_pages_examples_run_as_written_on_the_readmes_deployment(backend, tmp_path, ephemeral_keys):
    """The page's examples run in a fresh process of their own on the README's deployment once the README's
    processes ended, opening its engine and reading its peer's record as the page says; twice, the second run a
    restart of both on the same folders and databases."""
    folders, ports, dsns = readme_pair(tmp_path, backend)
    readme, envs = {}, {}
    for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
        table = readme_side(me, peer, folders[me], folders["exchange"], ports[me], ports[peer], dsns[me])
        envs[me] = ephemeral_keys(me)
        readme[me] = (steps_of(README, table), README_ENDS, envs[me])
    table = readme_side("agent-key", "peer-b", folders["agent-key"], folders["exchange"], ports["agent-key"],
                        ports["peer-b"], dsns["agent-key"])
    steps = steps_of(PYTHON_API, table)
    assert len(steps) == 2, "the page's listing and its sketch"
    for run in (1, 2):
        run_sides(readme, tmp_path)
        peer_record = json.loads((folders["exchange"] / "peer-b.record.json").read_text())
        out = run_sides({"python-api": (steps, PYTHON_API_CHECKS, envs["agent-key"])}, tmp_path)
        result, stdout, _ = out["python-api"]
        assert result == {"traces": ["t-2", "t-1"], "gaps": [], "events": [], "peer": peer_record}, f"run {run}"
        # The listing runs before the sketch captures t-2 (again, on the second run).
        listed = ["t-1", "2026-01-02T03:04:05.100Z"]
        if run == 2:
            listed = ["t-2", "2026-01-02T03:04:06.100Z"] + listed
        assert stdout.split() == listed, f"run {run}: the listing's print"


# --- docs/peers.md --------------------------------------------------------------------------------

PEERS = "docs/peers.md"

# An open engine with its local identity registered, as the README makes it.
GIVEN_ENGINE = """
import json, os, daskor
for seed in ("/var/lib/vistrel/agent.key", "/var/lib/vistrel/agent.pqc"):
    if not os.path.exists(seed):
        with open(os.open(seed, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "wb") as f:
            f.write(os.urandom(32))
engine = daskor.Engine("sqlite:////var/lib/vistrel/engine.db", "deployment-key",
                       local_key_id="agent-key", local_key_path="/var/lib/vistrel/agent.key",
                       local_pqc_key_id="agent-key-pqc", local_pqc_key_path="/var/lib/vistrel/agent.pqc")
if engine.lookup_public_key("agent-key") is None:
    engine.register_federation_key("agent", "agent-1")
"""

# The deployment as it ran before the page's restart, on the README's order (the peer's record stored first): its
# transport with an entry for peer-c seeded without its URL.
PEERS_SEEDED_WITHOUT_URL = GIVEN_ENGINE + """
import wendril
peer_c = PEER_C
if engine.lookup_public_key("peer-c") is None:
    engine.put_public_key(json.dumps({"record": peer_c}))
held = engine.peer_metadata_for_json("peer-c")
if held is not None and json.loads(held).get("transport_identity") is not None:
    engine.remove_peer_record("peer-c", False)  # the entry as an earlier start had it, without its URL
w = wendril.init_wendril_runtime(
    engine, "/var/lib/vistrel/mesh.identity", disable_telvane=True,
    https_listen_addr="0.0.0.0:8443", https_dev_self_signed=True, https_mtls_required=True,
    canonical_bootstrap_peers=[{"key_id": "peer-c", "pubkey_ed25519_base64": peer_c["pubkey_ed25519_base64"]}])
"""

# The same deployment before its first start with any peer: its engine alone.
PEERS_NOT_SEEDED = GIVEN_ENGINE + """
w = None
"""

PEERS_ENDS = """
if scope["w"] is not None:
    scope["w"].close()
scope["engine"].close()
"""

PEERS_CHECKS = """
engine = scope["engine"]
row = json.loads(engine.lookup_public_key("peer-c"))
result.update(url=json.loads(engine.peer_metadata_for_json("peer-c"))["transport_identity"],
              record=row["daskor_row_hash"] == scope["peer_c"]["daskor_row_hash"])
scope["w"].close()
engine.close()
"""

PEERS_URL = "A peer's URL"
PEERS_REVOKING = "Revoking a key"
PEERS_NEW_SEEDS = "This engine's own key row: new seed files"


def test_the_peers_pages_start_with_a_joining_or_moved_peer_runs_as_written(backend, tmp_path):
    """The page's block starts the transport again with a peer's record and URL in a fresh process of its own, from
    a deployment that never started with the peer, then once more as the block left it, then once the process that
    ran it before (with the peer's entry seeded without that URL, its record stored first) ended: it stores the
    record where none is held, lets an entry of another URL go, and starts with the peer's row its record."""
    folder = tmp_path / "vistrel"
    folder.mkdir(mode=0o700)
    (tmp_path / "records").mkdir()
    [peer_c] = records_of("peer-c", tmp_path / "records")[:1]
    (folder / "peer-c.record.json").write_text(json.dumps(peer_c))  # from peer-c's operator
    port = free_port()
    table = {FOLDER: str(folder), "0.0.0.0:8443": f"127.0.0.1:{port}"}
    if backend:
        table[README_DSN] = backend["first"]
    steps = [(f"{PEERS} block", substituted(code, table)) for code in sections(PEERS)[PEERS_URL]]
    assert len(steps) == 1, "the page's start again with a peer's record and URL"
    for run, before in (("never started with the peer", PEERS_NOT_SEEDED), ("as the block left it", None),
                        ("seeded without the URL", PEERS_SEEDED_WITHOUT_URL)):
        if before:
            given = substituted(before, {**table, "PEER_C": repr(peer_c)})
            run_sides({"before": ([("the deployment as it ran before", given)], PEERS_ENDS, None)}, tmp_path)
        out = run_sides({"peers": (steps, PEERS_CHECKS, None)}, tmp_path)
        assert out["peers"][0] == {"url": "https://peer-c.example:8443/wendril/inbound", "record": True}, run


# peer-c's deployment, made as the README makes its own, whose record the README's deployments store.
PEER_C_DEPLOYMENT = substituted(GIVEN_ENGINE, {"agent-key": "peer-c", "agent.key": "peer-c.key",
                                               "agent.pqc": "peer-c.pqc", "agent-1": "agent-c"}) + """
engine.run_pqc_sweep()
with open("/var/lib/vistrel/peer-c.record.json", "w") as f:
    f.write(engine.lookup_public_key("peer-c"))
engine.close()
"""

# What the README's deployments hold of peer-c before the page's revocation: its record, stored as the page's
# joining peer stores it.
PEER_C_HELD = GIVEN_ENGINE + """
with open("/var/lib/vistrel/peer-c.record.json") as f:
    if engine.lookup_public_key("peer-c") is None:
        engine.put_public_key(json.dumps({"record": json.load(f)}))
engine.close()
"""

REVOCATION_CHECKS = """
engine, w = scope["engine"], scope["w"]
listed = json.loads(engine.list_revocations('{"revoked_key_id": "peer-c"}', None, 10, None))["items"]
revoked = json.loads(engine.list_federation_keys('{"revoked": true}', None, 10, None))["items"]
result.update(revocations=[(r["revoked_key_id"], r["revoking_key_id"], r["reason"]) for r in listed],
              revoked=[k["key_id"] for k in revoked], pairs=scope["rounds"].registered_count())
scope["rounds"].stop()
w.close()
engine.close()
"""


def test_the_peers_pages_revocation_reaches_both_deployments_as_written(backend, tmp_path, ephemeral_keys):
    """Two deployments set up as the README shows, their processes ended, hold the record of a third, peer-c; peer-c's
    operator revokes peer-c's key with the page's block on its own deployment and hands the revocation over; each
    side then runs the page's block in a fresh process, from both sides at once: it puts the revocation, which
    counts, and replicates revocations with the other, no frame refused. Twice, the second run a restart."""
    folders, ports, dsns = readme_pair(tmp_path, backend)
    c_folder = tmp_path / "peer-c"
    c_folder.mkdir(mode=0o700)
    peer_c_table = {FOLDER: str(c_folder)}
    section = sections(PEERS)[PEERS_REVOKING]
    assert len(section) == 2, "peer-c's revocation, and each deployment's"
    revoke_c, replicate = section
    readme, given, sides = {}, {}, {}
    for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
        table = readme_side(me, peer, folders[me], folders["exchange"], ports[me], ports[peer], dsns[me])
        env = ephemeral_keys(me)
        readme[me] = (steps_of(README, table), README_ENDS, env)
        given[me] = ([("peer-c's record held", substituted(PEER_C_HELD, table))], "", env)
        sides[me] = ([(f"{PEERS} revocation block", substituted(replicate, table))], REVOCATION_CHECKS, env)
    c_env = ephemeral_keys("peer-c")
    for run in (1, 2):
        run_sides(readme, tmp_path)
        run_sides({"peer-c": ([("peer-c's deployment", substituted(PEER_C_DEPLOYMENT, peer_c_table))], "", c_env)},
                  tmp_path)
        for me in ("agent-key", "peer-b"):  # from peer-c's operator
            shutil.copy(c_folder / "peer-c.record.json", folders[me] / "peer-c.record.json")
        run_sides(given, tmp_path)
        run_sides({"peer-c": ([(f"{PEERS} peer-c's block", substituted(revoke_c, peer_c_table))], "", c_env)},
                  tmp_path)
        for me in ("agent-key", "peer-b"):  # from peer-c's operator
            shutil.copy(c_folder / "peer-c.revocation.json", folders[me] / "peer-c.revocation.json")
        out = run_sides(sides, tmp_path)
        for me in ("agent-key", "peer-b"):
            result, _, stderr = out[me]
            assert result == {"revocations": [["peer-c", "peer-c", "its seed files leaked"]], "revoked": ["peer-c"],
                              "pairs": 1}, f"run {run}, {me}: {stderr[-3000:]}"
            assert "no registered pair" not in stderr, f"run {run}, {me}"


NEW_SEEDS_CHECKS = """
engine = scope["engine"]
row = json.loads(engine.lookup_public_key("peer-b"))
with open(PEER_RECORD) as f:
    record = json.load(f)
result.update(keys=[row.get(k) == record.get(k) for k in ("pubkey_ed25519_base64", "pubkey_ml_dsa_65_base64")],
              verified=engine.verify_signed_key_record(json.dumps({"record": row}), "strict")["outcome"])
engine.close()
"""
OWN_CHECKS = """
scope["engine"].close()
"""
ACKNOWLEDGED_CHECKS = """
result.update(acknowledged=scope["acknowledged"])
scope["w"].close()
scope["engine"].close()
"""


def test_the_peers_pages_new_seed_files_are_mended_on_both_sides_as_written(backend, tmp_path, ephemeral_keys):
    """The README's side, its seed files made anew over its kept database, makes its record again with the page's
    block, and the other side puts it in its row's place with the page's next block, each in a fresh process once
    the README's processes ended; then the README runs again from both sides, its durable texts acknowledged under
    the new keys. Twice, new seed files each time."""
    folders, ports, dsns = readme_pair(tmp_path, backend)
    own, peers_side = sections(PEERS)[PEERS_NEW_SEEDS]
    readme, sides = {}, {}
    for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
        table = readme_side(me, peer, folders[me], folders["exchange"], ports[me], ports[peer], dsns[me])
        env = ephemeral_keys(me)
        readme[me] = (steps_of(README, table), ACKNOWLEDGED_CHECKS, env)
        if me == "agent-key":
            steps = [(f"{PEERS} own record", substituted(own, table)), ("the other side mends", "None")]
            checks = OWN_CHECKS
        else:
            steps = [("the other side makes its record", "None"), (f"{PEERS} peer's side", substituted(peers_side, table))]
            record = folders["exchange"] / f"{peer}.record.json"
            checks = substituted(NEW_SEEDS_CHECKS, table).replace("PEER_RECORD", repr(str(record)))
        sides[me] = (steps, checks, env)
    run_sides(readme, tmp_path)
    for run in (1, 2):
        for seed in ("agent.key", "agent.pqc"):  # lost, and made anew
            (folders["agent-key"] / seed).write_bytes(os.urandom(32))
        out = run_sides(sides, tmp_path)
        assert out["peer-b"][0] == {"keys": [True, True], "verified": "hybrid_verified"}, f"run {run}"
        told = [line for line in out["agent-key"][2].splitlines()
                if "this engine's own key row does not hold the keys of its seed files" in line]
        assert len(told) == 1 and " WARN " in told[0], f"run {run}: {told}"
        out = run_sides(readme, tmp_path)
        for me in readme:
            assert out[me][0] == {"acknowledged": True}, f"run {run}, {me}: {out[me][2][-3000:]}"


# --- docs/transport-https.md ----------------------------------------------------------------------

HTTPS_PAGE = "docs/transport-https.md"
OWN_CERTIFICATE = "A certificate of its operator's"

OWN_CERTIFICATE_CHECKS = """
result.update(acknowledged=scope["acknowledged"], printed=printed.count("peer-b under its operator's certificate"))
scope["w"].close()
scope["engine"].close()
"""


def test_the_https_pages_own_certificate_runs_as_written_from_both_sides(backend, tmp_path, ephemeral_keys):
    """Two deployments set up as the README shows, their processes ended, each make the key file and the certificate
    of their federation key with the page's shell block and start the transport with it in fresh processes, from
    both sides at once: the durable texts go both ways and are acknowledged, and no DEV_ONLY line is logged.
    Twice, the second run a restart on the same folders and databases (the shell block made again)."""
    folders, ports, dsns = readme_pair(tmp_path, backend)
    [shell] = sections(HTTPS_PAGE, "sh")[OWN_CERTIFICATE]
    [start] = sections(HTTPS_PAGE)[OWN_CERTIFICATE]
    readme, own, shells = {}, {}, {}
    for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
        table = readme_side(me, peer, folders[me], folders["exchange"], ports[me], ports[peer], dsns[me])
        env = ephemeral_keys(me)
        readme[me] = (steps_of(README, table), README_ENDS, env)
        shells[me] = substituted(shell, table)
        own[me] = ([(f"{HTTPS_PAGE} block", substituted(start, table))], substituted(OWN_CERTIFICATE_CHECKS, table),
                   env)
    # The shell and openssl are the system's programs: a sanitizer runtime this interpreter preloads stays here.
    shell_env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    for run in (1, 2):
        run_sides(readme, tmp_path)
        for me in shells:
            made = subprocess.run(["bash", "-c", shells[me]], capture_output=True, text=True, timeout=120,
                                  env=shell_env)
            assert made.returncode == 0, f"run {run}, {me}: {made.stderr}"
        out = run_sides(own, tmp_path)
        for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
            result, _, stderr = out[me]
            assert result == {"acknowledged": True, "printed": 1}, f"run {run}, {me}: {stderr[-3000:]}"
            assert "DEV_ONLY" not in stderr, f"run {run}, {me}"
            warned = warnings_of(stderr, peer)
            assert len(warned) == 1 and KEY_PATH_WARNING in warned[0], f"run {run}, {me}: {warned}"


# --- docs/upgrades.md ----------------------------------------------------------------------------

UPGRADES = "docs/upgrades.md"
UPGRADES_RELEASE, UPGRADES_COPY, UPGRADES_RESTORE = "Which release", "What to copy", "Restoring"
PG_EXAMPLE = "postgresql://vistrel@db.example"

VERSION_CHECKS = """
result.update(version=scope["daskor"].__version__)
"""
BACKUP_CHECKS = """
scope["engine"].close()
"""
RESTORED_CHECKS = """
result.update(traces=scope["engine"].count_traces("{}"))
scope["engine"].close()
"""


def test_the_upgrades_pages_examples_run_as_written(backend, tmp_path, ephemeral_keys):
    """On the README's deployment once its processes ended, each block in a fresh process: the release's version;
    on SQLite a backup while the engine runs, then, the database and seed files lost, the restore, which opens what
    was copied; on PostgreSQL the dump and its restore into a new database, which the README's engine opens. Twice,
    the second run after the README ran again on the restored deployment."""
    import daskor
    folders, ports, dsns = readme_pair(tmp_path, backend)
    readme, env = {}, ephemeral_keys("agent-key")
    for me, peer in (("agent-key", "peer-b"), ("peer-b", "agent-key")):
        table = readme_side(me, peer, folders[me], folders["exchange"], ports[me], ports[peer], dsns[me])
        readme[me] = (steps_of(README, table), README_ENDS, env if me == "agent-key" else ephemeral_keys(me))
    table = readme_side("agent-key", "peer-b", folders["agent-key"], folders["exchange"], ports["agent-key"],
                        ports["peer-b"], None)
    page = sections(UPGRADES)
    [version] = page[UPGRADES_RELEASE]
    [backup] = page[UPGRADES_COPY]
    [restore] = page[UPGRADES_RESTORE]
    dump, restore_dump = (substituted(b, table) for b in blocks(UPGRADES, "sh"))
    for run in (1, 2):
        run_sides(readme, tmp_path)
        out = run_sides({"version": ([("version", version)], VERSION_CHECKS, env)}, tmp_path)
        assert out["version"][0] == {"version": daskor.__version__}
        if backend is None:
            run_sides({"backup": ([("backup", substituted(backup, table))], BACKUP_CHECKS, env)}, tmp_path)
            kept = folders["agent-key"] / "backup"
            assert sorted(p.name for p in kept.iterdir()) == sorted(
                ["agent.key", "agent.pqc", "engine.db", "deployment-key.p256.key"]), run
            assert all(p.stat().st_mode & 0o077 == 0 for p in kept.iterdir()), "owner-only"
            for lost in ("engine.db", "agent.key", "agent.pqc"):  # a disk gone: what the restore brings back
                (folders["agent-key"] / lost).unlink()
            out = run_sides({"restore": ([("restore", substituted(restore, table))], RESTORED_CHECKS, env)}, tmp_path)
            assert out["restore"][0] == {"traces": 1}, run
            continue
        if not shutil.which("pg_dump"):
            pytest.fail("pg_dump is not installed (PostgreSQL's client programs)")
        restored_name = f"vistrel_restored_{os.getpid()}_{run}"
        restored = engine_support.dsn_with(engine_support.PG_DSN, database=restored_name)
        pg = {f"{PG_EXAMPLE}/vistrel_restored": restored, f"{PG_EXAMPLE}/postgres": engine_support.PG_DSN,
              f"{PG_EXAMPLE}/vistrel": dsns["agent-key"], "vistrel_restored": restored_name}
        (folders["agent-key"] / "backup").mkdir(mode=0o700, exist_ok=True)
        try:
            for shell in (dump, restore_dump):
                ran = subprocess.run(["bash", "-c", substituted(shell, pg)], capture_output=True, text=True,
                                     timeout=300, env=engine_support.psql_env())
                assert ran.returncode == 0, f"run {run}: {ran.stderr}"
            opened = substituted(restore.split("import daskor\n", 1)[1], {**table, README_DSN: restored})
            out = run_sides({"restored": ([("the restored database", "import daskor\n" + opened)], RESTORED_CHECKS,
                                          env)}, tmp_path)
            assert out["restored"][0] == {"traces": 1}, run
        finally:
            engine_support.pg_forget(restored_name)
            engine_support.psql(engine_support.PG_DSN, f"DROP DATABASE IF EXISTS {restored_name} WITH (FORCE)")


def test_every_page_with_python_blocks_runs_here():
    """A page that gains its first python block needs a test here too, and a section of mesh.md with python blocks
    the choice of how it runs: on from the example in one process, or in a fresh one from a deployment made
    elsewhere, as its road from the README's deployment runs."""
    pages = [README] + [f"docs/{page.name}" for page in sorted((ROOT / "docs").glob("*.md"))]
    assert [page for page in pages if blocks(page)] == [README, MESH, NODE_MODE, PEERS, PYTHON_API, HTTPS_PAGE,
                                                         UPGRADES]
    assert list(sections(MESH)) == [MESH_EXAMPLE, MESH_ROAD]
    assert list(sections(PEERS)) == [PEERS_URL, PEERS_REVOKING, PEERS_NEW_SEEDS]

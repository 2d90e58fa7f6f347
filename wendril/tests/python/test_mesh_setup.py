"""docs/mesh.md runs as written: its example's steps, on two deployments in two processes joined only by the mesh on
loopback TCP (HTTPS off), node-b running node-a's blocks with the names and ports swapped, each step on both sides
before the next; and the set-up the page warns against (own keys registered as "agent") logs what the page says."""

import json
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

from free_ports import free_port

ROOT = Path(__file__).resolve().parents[3]
PAGE = ROOT / "docs" / "mesh.md"

# Runs each block it is sent (a JSON line {"code": ...}) in one namespace and answers {"ok": value of "answer"} or
# {"error": ...}, as an operator's interpreter would run the page's steps one after the other.
DRIVER = r"""
import json, sys, traceback
scope = {}
for line in sys.stdin:
    request = json.loads(line)
    try:
        scope.pop("answer", None)
        exec(compile(request["code"], request["name"], "exec"), scope)
        print(json.dumps({"ok": scope.get("answer")}, default=repr), flush=True)
    except BaseException as e:  # noqa: BLE001
        print(json.dumps({"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()}), flush=True)
"""


def python_blocks(path):
    return re.findall(r"^```python\n(.*?)^```$", path.read_text(), flags=re.S | re.M)


def swapped(text, pairs):
    """`text` with each pair's two words exchanged."""
    for n, (one, other) in enumerate(pairs):
        text = text.replace(one, f"\0{n}\0").replace(other, one).replace(f"\0{n}\0", other)
    return text


class Side:
    """One deployment's interpreter; its standard error is kept line by line."""

    def __init__(self, name):
        self.name = name
        self.proc = subprocess.Popen([sys.executable, "-c", DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=dict(os.environ, VISTREL_LOG="warn"))
        self.log, self.lock = [], threading.Lock()
        threading.Thread(target=self._drain, daemon=True).start()

    def _drain(self):
        for line in self.proc.stderr:
            with self.lock:
                self.log.append(line)

    def run(self, code, name="check"):
        self.proc.stdin.write(json.dumps({"code": code, "name": f"{self.name} {name}"}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        assert "error" not in answer, f"{self.name} {name}: {answer['error']}\n{answer.get('trace', '')}"
        return answer["ok"]

    def logged(self, part, timeout=60.0):
        """Waits for a line of standard error holding `part`; the line, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for line in self.log:
                    if part in line:
                        return line
            time.sleep(0.05)
        return None

    def stop(self):
        """Closes what the steps opened, as far as they got."""
        if self.proc.poll() is None:
            self.proc.stdin.write(json.dumps({"code": "for name in ('w', 'engine'):\n"
                                                      "    if name in globals(): globals()[name].close()",
                                              "name": "close"}) + "\n")
            self.proc.stdin.close()
        self.proc.wait(timeout=60)


def started_pair(tmp_path, blocks):
    """The two sides, node-a's blocks filled in and node-b's swapped from them."""
    (tmp_path / "exchange").mkdir()
    port_a, port_b = free_port(), free_port()
    a_blocks = [b.replace("/var/lib/vistrel", str(tmp_path)).replace("127.0.0.1:4242", f"127.0.0.1:{port_a}")
                .replace("127.0.0.1:4243", f"127.0.0.1:{port_b}") for b in blocks]
    b_blocks = [swapped(b, [("node-a", "node-b"), (f"127.0.0.1:{port_a}", f"127.0.0.1:{port_b}")]) for b in a_blocks]
    return (Side("node-a"), a_blocks), (Side("node-b"), b_blocks)


def run_steps(sides, count):
    """The first `count` steps, each on both sides before the next."""
    for step in range(count):
        for side, side_blocks in sides:
            side.run(side_blocks[step], f"step {step + 1}")


# The page's example: its first five blocks (the road from the README's deployment follows them).
EXAMPLE_BLOCKS = 5


def test_the_mesh_page_runs_as_written(tmp_path):
    blocks = python_blocks(PAGE)[:EXAMPLE_BLOCKS]
    sides = started_pair(tmp_path, blocks)
    (a, _), (b, _) = sides
    try:
        run_steps(sides, 5)
        for side, peer in ((a, "node-b"), (b, "node-a")):
            outcome = side.run('answer = {"digest": digest, "acknowledged": acknowledged, "received": received}')
            assert re.fullmatch("[0-9a-f]{64}", outcome["digest"]), outcome
            assert outcome["acknowledged"] is True
            # Each side's handler had the other's three texts, each once (the durable one perhaps a moment after
            # its acknowledgement left). Nothing orders them: a text is attested once its receiver's dispatch took
            # it, which may be before its handler has it, and the next text may then reach the handler first.
            assert sorted(side.run("""
until = time.monotonic() + 60
while len(received) < 3 and time.monotonic() < until:
    time.sleep(0.02)
answer = received
""")) == sorted([[peer, f"{peer} is up"], [peer, "hello over the mesh"], [peer, "and once, durably"]])
            # Reached over the mesh, once its attestations came back.
            reach = side.run(f'answer = w.peer_reachability("{peer}")')
            assert list(reach) == ["telvane"] and reach["telvane"]["last_ok_ts"] > 0, reach
        # Nothing was refused on the way: no announce, no text.
        for side in (a, b):
            assert not [line for line in side.log if "announce rejected" in line or "deferred" in line], side.log
    finally:
        for side in (a, b):
            side.stop()


def test_keys_registered_as_agents_root_nowhere_as_the_page_says(tmp_path):
    page = PAGE.read_text()
    # The refusal names what the operator registers: the peer's key as a steward, its record in the row's place.
    rejected = "announce rejected: federation key did not root: its chain of registrations ends at "
    remedy = (", of identity_type agent, not at a steward: the peer's own key is registered as a steward (or its "
              "row is turned into one, docs/mesh.md), and this side puts that record in the row's place "
              "(put_public_key(..., replace=True))")
    # The send names the announces it refused, not "no announce received".
    unreachable = ("send_inline_text: transport error: destination unreachable: no Telvane destination known for "
                   "destination_key_id=node-b (not directory-resolvable; its announces came and were refused: "
                   "rooting_not_rooted_at_steward, as the WARN \"announce rejected\" of this side says)")
    for text in (rejected + "node-a" + remedy, "kind=rooting_not_rooted_at_steward",
                 unreachable.removeprefix("send_inline_text: ")):
        assert text in " ".join(page.split()), text
    blocks = [b.replace('register_federation_key("steward"', 'register_federation_key("agent"')
              for b in python_blocks(PAGE)[:EXAMPLE_BLOCKS]]
    sides = started_pair(tmp_path, blocks)
    (a, _), (b, _) = sides
    try:
        run_steps(sides, 3)
        # node-b hears node-a's announce and refuses it, and the other way round.
        for side, peer in ((a, "node-b"), (b, "node-a")):
            line = side.logged(rejected + peer + remedy)
            assert line and f"key_id={peer}" in line and "kind=rooting_not_rooted_at_steward" in line, side.log
        raised = a.run("""
try:
    w.send_inline_text("node-b", "hello over the mesh")
except RuntimeError as e:
    answer = str(e)
""")
        assert raised == unreachable
    finally:
        for side in (a, b):
            side.stop()

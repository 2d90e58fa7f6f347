"""The parent's side of the two-process tests: a deployment (node.py) in a
process of its own, driven over its stdin and stdout."""

import json
import os
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, timeout=20.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            assert time.monotonic() < deadline, f"nothing listens on {port}"
            time.sleep(0.02)


class Peer:
    def __init__(self, folder, key_id, identity_type="agent"):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "node.py"), folder, key_id, identity_type],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ)
        self.record = json.loads(self.proc.stdout.readline())
        self.key_id = key_id

    def run(self, code):
        self.proc.stdin.write(json.dumps({"code": code}) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise AssertionError(f"{self.key_id}: {answer['error']}\n{answer.get('trace', '')}")
        return answer["ok"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)

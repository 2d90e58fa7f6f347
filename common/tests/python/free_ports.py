"""Loopback ports for the Python tests whose server is given a port to bind
instead of binding port 0 and saying which one it got.

A port that bind(0) hands out lies in the kernel's ephemeral range (32768 and
up), where the outgoing connections of the tests running beside this one take
their local ports: one of them may take it between the draw and the server's
bind. These are drawn below that range at random and checked free first
(common/tests/free_ports.hpp does the same for the C++ tests).
"""

import random
import socket


def free_ports(count=1):
    """The first of `count` consecutive ports free on 127.0.0.1 right now."""
    for _ in range(200):
        first = random.randrange(20000, 32000)
        try:
            for port in range(first, first + count):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", port))
        except OSError:
            continue
        return first
    raise AssertionError(f"no {count} free consecutive loopback ports")


def free_port():
    return free_ports(1)

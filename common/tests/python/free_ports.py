"""Loopback ports for the Python tests whose server is given a port to bind
instead of binding port 0 and saying which one it got.

A port that bind(0) hands out lies in the kernel's ephemeral range
(net.ipv4.ip_local_port_range, 32768 to 60999 by default), where the outgoing
connections of the tests running beside this one take their local ports: one
of them may take it between the draw and the server's bind. These are drawn
outside that range, as the machine sets it, at random, checked free, and
claimed: a lock on a file named after the port, which the kernel lets go when
the drawing process ends, so no two tests (common/tests/free_ports.hpp claims
the same files for the C++ tests) draw the same port while both run, nor one
test the same port twice. Only a program that is not one of these tests can
still bind a drawn port first: started_on_free_ports then draws again.
"""

import errno
import fcntl
import os
import random
import socket

# How every server of this tree reports a bind that another socket holds
# (the C library's text of EADDRINUSE, in the error it raises).
ADDRESS_IN_USE = os.strerror(errno.EADDRINUSE)


def _drawn_port_range():
    """From 20000 up to the kernel's ephemeral range, or above it when that
    leaves too few below; 20000 to 32000 when the range cannot be read or
    leaves too few either side. Both ends are included."""
    lowest, enough = 20000, 4000
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            first, last = (int(n) for n in f.read().split())
    except (OSError, ValueError):
        return lowest, 32000
    if first - lowest >= enough:
        return lowest, first - 1
    if 65535 - last >= enough:
        return last + 1, 65535
    return lowest, 32000


_DRAWN_PORTS = _drawn_port_range()
_CLAIMS = os.path.join(os.environ.get("TMPDIR") or "/tmp", "vistrel-test-ports")
_claimed = []  # open until the process ends: each holds its port's claim


def _claim(port):
    """Whether `port` is now this process's draw: False while another process,
    or an earlier draw of this one, holds its claim. Where no claim can be
    written, the bind check alone decides."""
    try:
        if not os.path.isdir(_CLAIMS):
            os.mkdir(_CLAIMS)
            os.chmod(_CLAIMS, 0o1777)  # shared by every user's tests
    except FileExistsError:
        pass
    except OSError:
        return True
    try:
        fd = os.open(os.path.join(_CLAIMS, str(port)), os.O_RDWR | os.O_CREAT, 0o666)
    except OSError:
        return True
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _claimed.append(fd)
    return True


def free_ports(count=1):
    """The first of `count` consecutive ports free on 127.0.0.1 right now."""
    lowest, highest = _DRAWN_PORTS
    for _ in range(200):
        first = random.randint(lowest, highest - count + 1)
        try:
            for port in range(first, first + count):
                with socket.socket() as s:
                    s.bind(("127.0.0.1", port))
        except OSError:
            continue
        if all(_claim(port) for port in range(first, first + count)):
            return first
    raise AssertionError(f"no {count} free consecutive loopback ports")


def free_port():
    return free_ports(1)


def started_on_free_ports(start, count=1, draws=20):
    """What start(port) returns, `port` the first of `count` consecutive ports
    free when drawn. When another test bound one of them first, start fails
    saying the address is in use, and ports are drawn again; any other failure
    is start's own and goes to the caller. A start that fails must leave
    nothing running, as every server here does on a refused bind."""
    for _ in range(draws):
        port = free_ports(count)
        try:
            return start(port)
        except Exception as refused:  # each server raises its own type
            if ADDRESS_IN_USE not in str(refused):
                raise
    raise AssertionError(f"{draws} draws of {count} free loopback ports were each taken before the start bound them")

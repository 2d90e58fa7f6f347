"""An independent SipHash written from the paper's description, so that the
fixed values pinned by the C++ tests (crypto/tests/test_siphash.cpp) have a
second source: this file checks itself against the published SipHash-2-4
vectors, then pins the same SipHash-1-3 values as the C++ tests."""

import struct

import pytest

MASK = (1 << 64) - 1


def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & MASK


def _round(v):
    v0, v1, v2, v3 = v
    v0 = (v0 + v1) & MASK
    v1 = _rotl(v1, 13) ^ v0
    v0 = _rotl(v0, 32)
    v2 = (v2 + v3) & MASK
    v3 = _rotl(v3, 16) ^ v2
    v0 = (v0 + v3) & MASK
    v3 = _rotl(v3, 21) ^ v0
    v2 = (v2 + v1) & MASK
    v1 = _rotl(v1, 17) ^ v2
    v2 = _rotl(v2, 32)
    return [v0, v1, v2, v3]


def siphash(c, d, key16, message):
    k0, k1 = struct.unpack("<QQ", key16)
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D,
         k0 ^ 0x6C7967656E657261, k1 ^ 0x7465646279746573]
    padded = message + b"\0" * (7 - len(message) % 8) + bytes([len(message) & 0xFF])
    for (m,) in struct.iter_unpack("<Q", padded):
        v[3] ^= m
        for _ in range(c):
            v = _round(v)
        v[0] ^= m
    v[2] ^= 0xFF
    for _ in range(d):
        v = _round(v)
    return v[0] ^ v[1] ^ v[2] ^ v[3]


KEY_00_0F = bytes(range(16))
ZERO_KEY = bytes(16)

# From the SipHash paper and its reference implementation: key 00..0f,
# message 00 01 .. (n-1).
PUBLISHED_2_4 = [
    (0, 0x726FDB47DD0E0E31),
    (1, 0x74F839C593DC67FD),
    (2, 0x0D6C8009D9A94F5A),
    (3, 0x85676696D7FB7E2D),
    (15, 0xA129CA6149BE45E5),
]


@pytest.mark.parametrize("length,expected", PUBLISHED_2_4)
def test_published_siphash_2_4_vectors(length, expected):
    assert siphash(2, 4, KEY_00_0F, bytes(range(length))) == expected


def migration_input(bare_name, version, sql):
    return (bare_name.encode() + b"\xff" + struct.pack("<i", version)
            + sql.encode() + b"\xff")


# The SipHash-1-3 values the C++ tests pin, derived here.
PINNED_1_3 = [
    (KEY_00_0F, b"", 0xABAC0158050FC4DC),
    (KEY_00_0F, bytes(range(15)), 0xD320D86D2A519956),
    (KEY_00_0F, bytes(range(64)), 0xF17997EC4B4A6065),
    (ZERO_KEY, b"", 0xD1FBA762150C532C),
    (ZERO_KEY, migration_input("trace_events", 1, "CREATE TABLE t (x INTEGER);\n"),
     0x61EC8075C1C87B05),
]


@pytest.mark.parametrize("key,message,expected", PINNED_1_3)
def test_pinned_siphash_1_3_values(key, message, expected):
    assert siphash(1, 3, key, message) == expected

"""A Telvane mesh node of its own, for the tests: written from the protocol's
description alone, not from this library's code, so that a test shows a peer
that builds its packets, links, resources and envelopes the way the protocol
says is served by our node, not only a peer that shares our code's readings.

It runs one TCP client interface to a node's TCP server (its listen_addr) and
can: hear and check announces, ask for a path, open a link to a destination
(request, proof checked with the announced key, RTT packet, keep-alives),
identify itself on the link, send and receive resources over it (windows of
part requests, hashmap updates, proofs, bzip2, time-outs), close it; announce a
destination of its own with an announce attestation and accept links to it.
Envelopes: a signed InlineText (Ed25519 alone) and a reader of the envelopes
our node sends back; a durable outbound queue (DurableQueue) whose rows only an
acknowledgement settles, as the queue's protocol defines one: any envelope of
the destination naming the row's body hash in its in_reply_to; and
ProtocolQueue, that queue as the protocol's sender runs it (it polls for its
proof every 100 ms, takes an acknowledgement only for a row awaiting one, and
its dispatch refuses a replay, by its ReplayWindow, before anything else).
A receiver may prove what it received late (proof_delay). Its interface may
reconnect as the protocol's TCP client does (reconnect_interval): it keeps its
links and what waits to be sent across a lost connection, dials again after
the interval, and announces its destination again on each new connection.
Interface access codes are not offered (their salt is a constant this node
does not know). SlowLossyRelay sits between a peer and a node's TCP server and
delays or loses the frames it is told to, or ends the connection at one.

Threads: a reader (which dials again when the interface reconnects), a
writer and a ticker, all daemon threads, stopped by close(); a queue's worker,
stopped by its close(). Everything the node's threads share is behind one
lock, a queue's rows behind another.
"""

import base64
import bz2
import collections
import hashlib
import hmac
import json
import math
import os
import queue
import re
import socket
import struct
import threading
import time
import uuid
from dataclasses import dataclass
from datetime import datetime, timezone

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

# ---------------------------------------------------------------------------------------------------------------
# Wire constants

MTU = 500
MDU = 464

HEADER_1, HEADER_2 = 0, 1
BROADCAST, TRANSPORT = 0, 1
SINGLE, GROUP, PLAIN, LINK = 0, 1, 2, 3
DATA, ANNOUNCE, LINKREQUEST, PROOF = 0, 1, 2, 3

CTX_NONE = 0x00
CTX_RESOURCE = 0x01
CTX_RESOURCE_ADV = 0x02
CTX_RESOURCE_REQ = 0x03
CTX_RESOURCE_HMU = 0x04
CTX_RESOURCE_PRF = 0x05
CTX_RESOURCE_ICL = 0x06
CTX_RESOURCE_RCL = 0x07
CTX_CACHE_REQUEST = 0x08
CTX_REQUEST = 0x09
CTX_RESPONSE = 0x0A
CTX_PATH_RESPONSE = 0x0B
CTX_COMMAND = 0x0C
CTX_COMMAND_STATUS = 0x0D
CTX_CHANNEL = 0x0E
CTX_KEEPALIVE = 0xFA
CTX_LINKIDENTIFY = 0xFB
CTX_LINKCLOSE = 0xFC
CTX_LINKPROOF = 0xFD
CTX_LRRTT = 0xFE
CTX_LRPROOF = 0xFF

CONTEXT_NAMES = {
    0x00: "None", 0x01: "Resource", 0x02: "ResourceAdv", 0x03: "ResourceReq", 0x04: "ResourceHmu",
    0x05: "ResourcePrf", 0x06: "ResourceIcl", 0x07: "ResourceRcl", 0x08: "CacheRequest", 0x09: "Request",
    0x0A: "Response", 0x0B: "PathResponse", 0x0C: "Command", 0x0D: "CommandStatus", 0x0E: "Channel",
    0xFA: "Keepalive", 0xFB: "LinkIdentify", 0xFC: "LinkClose", 0xFD: "LinkProof", 0xFE: "Lrrtt", 0xFF: "Lrproof",
}
PACKET_TYPE_NAMES = {DATA: "Data", ANNOUNCE: "Announce", LINKREQUEST: "LinkRequest", PROOF: "Proof"}

# Link request signalling: mode 1 (AES-256-CBC) and MTU 500.
DEFAULT_SIGNALLING = bytes([0x20, 0x01, 0xF4])

HDLC_FLAG, HDLC_ESCAPE, HDLC_ESCAPE_MASK = 0x7E, 0x7D, 0x20

# The application name and aspect under which every transport of this system registers its destination.
APP_NAME, APP_ASPECTS = "quelm", ("wendril",)


class PacketError(ValueError):
    pass


class TokenError(ValueError):
    pass


class AnnounceError(ValueError):
    pass


class ResourceError(ValueError):
    pass


# ---------------------------------------------------------------------------------------------------------------
# Packets

def sha256(data):
    return hashlib.sha256(data).digest()


@dataclass
class Packet:
    """One Telvane packet, parsed or to be sent. `hops` of a received packet is
    the count after arrival (one added); `raw` is the bytes as they crossed
    the wire (as received, or as packed to be sent)."""
    packet_type: int
    destination: bytes
    data: bytes = b""
    context: int = CTX_NONE
    destination_type: int = SINGLE
    header_type: int = HEADER_1
    transport_type: int = BROADCAST
    context_flag: int = 0
    ifac_flag: int = 0
    hops: int = 0
    transport_id: bytes = None
    raw: bytes = None

    @property
    def flags(self):
        return (self.ifac_flag << 7 | self.header_type << 6 | self.context_flag << 5 | self.transport_type << 4
                | self.destination_type << 2 | self.packet_type)

    def pack(self):
        if self.header_type == HEADER_2:
            if self.transport_id is None or len(self.transport_id) != 16:
                raise PacketError("invalid flags byte")
            head = bytes([self.flags, self.hops]) + self.transport_id
        else:
            head = bytes([self.flags, self.hops])
        if len(self.destination) != 16:
            raise PacketError("destination must be 16 bytes")
        return head + self.destination + bytes([self.context]) + bytes(self.data)

    @classmethod
    def unpack(cls, raw):
        raw = bytes(raw)
        if len(raw) < 19:
            raise PacketError("packet too short")
        flags, hops = raw[0], raw[1]
        header_type = (flags >> 6) & 1
        offset, transport_id = 2, None
        if header_type == HEADER_2:
            if len(raw) < 35:
                raise PacketError("packet too short")
            transport_id, offset = raw[2:18], 18
        destination, context = raw[offset:offset + 16], raw[offset + 16]
        if not (context <= 0x0E or context >= 0xFA):
            raise PacketError("invalid context byte")
        return cls(packet_type=flags & 3, destination=destination, data=raw[offset + 17:], context=context,
                   destination_type=(flags >> 2) & 3, header_type=header_type, transport_type=(flags >> 4) & 1,
                   context_flag=(flags >> 5) & 1, ifac_flag=flags >> 7, hops=hops, transport_id=transport_id,
                   raw=raw)

    @property
    def context_name(self):
        return CONTEXT_NAMES.get(self.context, hex(self.context))

    @property
    def type_name(self):
        return PACKET_TYPE_NAMES[self.packet_type]

    def __repr__(self):
        return (f"Packet({self.type_name}, dest={self.destination.hex()}, ctx={self.context_name}, "
                f"hops={self.hops}, len={len(self.data)})")


def hashable_part(raw):
    """The bytes a packet's hash covers: the flags byte with only destination
    type and packet type kept, then the packet from its destination hash on
    (hops and transport id skipped)."""
    raw = bytes(raw)
    if len(raw) < 2:
        return b""
    offset = 18 if raw[0] & 0x40 else 2
    if len(raw) < offset:
        return b""
    return bytes([raw[0] & 0x0F]) + raw[offset:]


def packet_hash(raw):
    return sha256(hashable_part(raw))


def truncated_hash(raw):
    return packet_hash(raw)[:16]


def link_id_from_request(raw):
    """The link id of a link request: its hashable part cut to 82 bytes
    (flags, destination, context, the two keys), so the signalling bytes
    behind the keys never enter it."""
    return sha256(hashable_part(raw)[:82])[:16]


# ---------------------------------------------------------------------------------------------------------------
# Stream framing

def hdlc_frame(packet):
    out = bytearray([HDLC_FLAG])
    for b in packet:
        if b in (HDLC_FLAG, HDLC_ESCAPE):
            out += bytes([HDLC_ESCAPE, b ^ HDLC_ESCAPE_MASK])
        else:
            out.append(b)
    out.append(HDLC_FLAG)
    return bytes(out)


class Deframer:
    """Packets out of an HDLC-framed byte stream, fed in chunks of any size."""

    def __init__(self):
        self.buffer = bytearray()
        self.in_frame = False
        self.escape = False

    def feed(self, chunk):
        packets = []
        for b in chunk:
            if b == HDLC_FLAG:
                if self.in_frame and self.buffer:
                    packets.append(bytes(self.buffer))
                    self.buffer.clear()
                    self.in_frame = False
                    self.escape = False
                else:
                    self.in_frame, self.escape = True, False
                    self.buffer.clear()
            elif not self.in_frame:
                continue
            elif self.escape:
                self.buffer.append(b ^ HDLC_ESCAPE_MASK)
                self.escape = False
            elif b == HDLC_ESCAPE:
                self.escape = True
            else:
                self.buffer.append(b)
        return packets


# ---------------------------------------------------------------------------------------------------------------
# Identities, tokens, key derivation

def hkdf(ikm, salt, length=64):
    return HKDF(algorithm=hashes.SHA256(), length=length, salt=salt, info=b"").derive(ikm)


def _raw_public(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def _raw_private(key):
    return key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                             serialization.NoEncryption())


def identity_hash(public_key):
    """Hash of a 64-byte public key (X25519, then Ed25519)."""
    return sha256(bytes(public_key))[:16]


class Identity:
    """A mesh identity: an X25519 key pair and an Ed25519 key pair (public
    only for a peer's)."""

    def __init__(self, x25519_public, ed25519_public, x25519_private=None, ed25519_private=None):
        self.x25519_public = bytes(x25519_public)
        self.ed25519_public = bytes(ed25519_public)
        self._x_private = x25519_private
        self._ed_private = ed25519_private
        # A key that is no curve point fails here.
        self._ed_public = Ed25519PublicKey.from_public_bytes(self.ed25519_public)

    @classmethod
    def generate(cls):
        return cls.from_private_bytes(os.urandom(64))

    @classmethod
    def from_private_bytes(cls, private):
        if len(private) != 64:
            raise ValueError("Invalid key length")
        x = X25519PrivateKey.from_private_bytes(bytes(private[:32]))
        ed = Ed25519PrivateKey.from_private_bytes(bytes(private[32:]))
        return cls(_raw_public(x.public_key()), _raw_public(ed.public_key()), x, ed)

    @classmethod
    def from_public_bytes(cls, public):
        if len(public) != 64:
            raise ValueError("Invalid key length")
        return cls(public[:32], public[32:])

    @property
    def public_bytes(self):
        return self.x25519_public + self.ed25519_public

    @property
    def private_bytes(self):
        if self._x_private is None:
            raise ValueError("No private key available")
        return _raw_private(self._x_private) + _raw_private(self._ed_private)

    @property
    def hash(self):
        return identity_hash(self.public_bytes)

    @property
    def has_private(self):
        return self._ed_private is not None

    def sign(self, message):
        if self._ed_private is None:
            raise ValueError("No private key available")
        return self._ed_private.sign(bytes(message))

    def verify(self, signature, message):
        if len(signature) != 64:
            return False
        try:
            self._ed_public.verify(bytes(signature), bytes(message))
            return True
        except InvalidSignature:
            return False

    def prove(self, packet_hash_32):
        return bytes(packet_hash_32) + self.sign(packet_hash_32)

    def validate_proof(self, proof, packet_hash_32):
        return len(proof) == 96 and proof[:32] == packet_hash_32 and self.verify(proof[32:], proof[:32])

    def encrypt_for(self, plaintext):
        """An identity ciphertext for this identity: a fresh ephemeral X25519
        key, then a token under HKDF(shared secret, salt = this identity's hash)."""
        ephemeral = X25519PrivateKey.generate()
        shared = ephemeral.exchange(X25519PublicKey.from_public_bytes(self.x25519_public))
        return _raw_public(ephemeral.public_key()) + token_encrypt(hkdf(shared, self.hash), plaintext)

    def decrypt(self, ciphertext):
        if len(ciphertext) < 96 or self._x_private is None:
            raise TokenError("Decryption failed")
        shared = self._x_private.exchange(X25519PublicKey.from_public_bytes(bytes(ciphertext[:32])))
        return token_decrypt(hkdf(shared, self.hash), ciphertext[32:])


def _pkcs7_pad(data):
    f = 16 - len(data) % 16
    return bytes(data) + bytes([f]) * f


def _pkcs7_unpad(data):
    if not data or len(data) % 16:
        raise TokenError("Decryption failed")
    f = data[-1]
    if not 1 <= f <= 16 or data[-f:] != bytes([f]) * f:
        raise TokenError("Decryption failed")
    return data[:-f]


def aes_cbc_encrypt(key32, iv, plaintext):
    encryptor = Cipher(algorithms.AES(key32), modes.CBC(iv)).encryptor()
    return encryptor.update(_pkcs7_pad(plaintext)) + encryptor.finalize()


def aes_cbc_decrypt(key32, iv, ciphertext):
    if not ciphertext or len(ciphertext) % 16:
        raise TokenError("Decryption failed")
    decryptor = Cipher(algorithms.AES(key32), modes.CBC(iv)).decryptor()
    return _pkcs7_unpad(decryptor.update(bytes(ciphertext)) + decryptor.finalize())


def token_encrypt(key64, plaintext, iv=None):
    """IV, AES-256-CBC of the padded plaintext under key bytes 32..64, HMAC-SHA256
    under key bytes 0..32 over IV and ciphertext."""
    if len(key64) != 64:
        raise TokenError("token key must be 64 bytes")
    iv = os.urandom(16) if iv is None else bytes(iv)
    if len(iv) != 16:
        raise TokenError("IV must be 16 bytes")
    signed = iv + aes_cbc_encrypt(key64[32:], iv, plaintext)
    return signed + hmac.new(key64[:32], signed, hashlib.sha256).digest()


def token_decrypt(key64, token):
    token = bytes(token)
    if len(token) < 64:
        raise TokenError("Decryption failed")
    tag = hmac.new(key64[:32], token[:-32], hashlib.sha256).digest()
    if not hmac.compare_digest(tag, token[-32:]):
        raise TokenError("Decryption failed")
    return aes_cbc_decrypt(key64[32:], token[:16], token[16:-32])


# ---------------------------------------------------------------------------------------------------------------
# Destinations and announces

def name_hash(app_name, *aspects):
    return sha256(".".join((app_name,) + tuple(aspects)).encode())[:10]


def destination_hash(name_hash_10, identity_hash_16=None):
    return sha256(bytes(name_hash_10) + (bytes(identity_hash_16) if identity_hash_16 else b""))[:16]


def transport_destination_hash(public_key_64):
    """The destination a transport of this system registers (quelm.wendril)
    for the identity with this 64-byte public key."""
    return destination_hash(name_hash(APP_NAME, *APP_ASPECTS), identity_hash(public_key_64))


PATH_REQUEST_DESTINATION = destination_hash(name_hash("rnstransport", "path", "request"))


def announce_signed_data(dest_hash, public_key, name_hash_10, random_hash, ratchet, app_data):
    return bytes(dest_hash) + bytes(public_key) + bytes(name_hash_10) + bytes(random_hash) + (ratchet or b"") + \
        bytes(app_data or b"")


@dataclass
class Announce:
    """A received announce, checked: its destination hash matches its key and
    name hash, and its signature verifies."""
    destination_hash: bytes
    public_key: bytes
    name_hash: bytes
    random_hash: bytes
    ratchet: bytes
    signature: bytes
    app_data: bytes
    hops: int = 0
    transport_id: bytes = None
    context: int = CTX_NONE
    received_at: float = 0.0
    raw: bytes = None

    @property
    def x25519_public(self):
        return self.public_key[:32]

    @property
    def ed25519_public(self):
        return self.public_key[32:]

    @property
    def identity(self):
        return Identity.from_public_bytes(self.public_key)

    @property
    def identity_hash(self):
        return identity_hash(self.public_key)

    @property
    def emission_time(self):
        return int.from_bytes(self.random_hash[5:10], "big")

    @property
    def path_response(self):
        return self.context == CTX_PATH_RESPONSE

    def attestation(self):
        """The announce attestation in the app data, as a dict, or None when
        the app data is none."""
        try:
            return parse_announce_attestation(self.app_data)
        except ValueError:
            return None


def parse_announce(packet):
    if packet.packet_type != ANNOUNCE:
        raise AnnounceError("Not an announce packet")
    data = packet.data
    has_ratchet = packet.context_flag == 1
    if len(data) < (180 if has_ratchet else 148):
        raise AnnounceError("Announce payload too short")
    public_key, name_hash_10, random_hash = data[:64], data[64:74], data[74:84]
    offset, ratchet = 84, None
    if has_ratchet:
        ratchet, offset = data[84:116], 116
    return Announce(destination_hash=packet.destination, public_key=public_key, name_hash=name_hash_10,
                    random_hash=random_hash, ratchet=ratchet, signature=data[offset:offset + 64],
                    app_data=data[offset + 64:], hops=packet.hops, transport_id=packet.transport_id,
                    context=packet.context, received_at=time.monotonic(), raw=packet.raw)


def validate_announce(announce):
    expected = destination_hash(announce.name_hash, identity_hash(announce.public_key))
    if expected != announce.destination_hash:
        raise AnnounceError("Destination hash mismatch")
    try:
        identity = announce.identity
    except ValueError as e:
        raise AnnounceError("Invalid public key in announce") from e
    signed = announce_signed_data(announce.destination_hash, announce.public_key, announce.name_hash,
                                  announce.random_hash, announce.ratchet, announce.app_data)
    if not identity.verify(announce.signature, signed):
        raise AnnounceError("Signature verification failed")


def build_announce(identity, app_name, aspects, app_data=b"", now=None, context=CTX_NONE, transport_id=None):
    """The announce packet of the SINGLE destination app_name.aspects of
    `identity` (no ratchet). With a transport id it goes as a header-2 packet
    (a path response)."""
    nh = name_hash(app_name, *aspects)
    dest = destination_hash(nh, identity.hash)
    now_s = int(time.time() if now is None else now)
    random_hash = sha256(os.urandom(16))[:5] + (now_s & ((1 << 40) - 1)).to_bytes(5, "big")
    signature = identity.sign(announce_signed_data(dest, identity.public_bytes, nh, random_hash, None, app_data))
    payload = identity.public_bytes + nh + random_hash + signature + bytes(app_data or b"")
    if transport_id is not None:
        return Packet(ANNOUNCE, dest, payload, context=context, destination_type=SINGLE, header_type=HEADER_2,
                      transport_type=TRANSPORT, transport_id=transport_id)
    return Packet(ANNOUNCE, dest, payload, context=context, destination_type=SINGLE)


def path_request_packet(dest_hash, tag=None):
    """A path request of a node that forwards for nobody: the destination
    asked for, then a 16-byte tag (32 bytes)."""
    tag = os.urandom(16) if tag is None else tag
    return Packet(DATA, PATH_REQUEST_DESTINATION, bytes(dest_hash) + bytes(tag), destination_type=PLAIN)


# ---------------------------------------------------------------------------------------------------------------
# The MessagePack subset of resource advertisements and hashmap updates

def write_uint(value):
    if value < 128:
        return bytes([value])
    if value < 256:
        return b"\xcc" + struct.pack(">B", value)
    if value < 65536:
        return b"\xcd" + struct.pack(">H", value)
    if value < 1 << 32:
        return b"\xce" + struct.pack(">I", value)
    return b"\xcf" + struct.pack(">Q", value)


def write_bin(data):
    n = len(data)
    if n < 256:
        return b"\xc4" + struct.pack(">B", n) + bytes(data)
    if n <= 65535:
        return b"\xc5" + struct.pack(">H", n) + bytes(data)
    return b"\xc6" + struct.pack(">I", n) + bytes(data)


def write_f64(value):
    return b"\xcb" + struct.pack(">d", value)


class _Reader:
    def __init__(self, data, pos=0):
        self.data, self.pos = bytes(data), pos

    def take(self, n):
        if self.pos + n > len(self.data):
            raise ValueError("msgpack: truncated")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def value(self):
        """One value of the subset: int, float, bytes, str, None, bool, list, dict."""
        m = self.take(1)[0]
        if m <= 0x7F:
            return m
        if 0x80 <= m <= 0x8F:
            out = {}
            for _ in range(m & 0x0F):
                k = self.value()
                out[k] = self.value()
            return out
        if 0x90 <= m <= 0x9F:
            return [self.value() for _ in range(m & 0x0F)]
        if 0xA0 <= m <= 0xBF:
            return self.take(m & 0x1F).decode("utf-8", "replace")
        if m == 0xC0:
            return None
        if m in (0xC2, 0xC3):
            return m == 0xC3
        if m in (0xC4, 0xC5, 0xC6):
            n = int.from_bytes(self.take({0xC4: 1, 0xC5: 2, 0xC6: 4}[m]), "big")
            return self.take(n)
        if m == 0xCA:
            return struct.unpack(">f", self.take(4))[0]
        if m == 0xCB:
            return struct.unpack(">d", self.take(8))[0]
        if 0xCC <= m <= 0xCF:
            return int.from_bytes(self.take(1 << (m - 0xCC)), "big")
        if 0xD0 <= m <= 0xD3:
            return int.from_bytes(self.take(1 << (m - 0xD0)), "big", signed=True)
        if m in (0xD9, 0xDA):
            n = int.from_bytes(self.take(1 if m == 0xD9 else 2), "big")
            return self.take(n).decode("utf-8", "replace")
        if m >= 0xE0:
            return m - 256
        raise ValueError(f"msgpack: marker {m:#x} outside the subset")


ADV_KEYS = "tdnhroilqfm"


@dataclass
class ResourceAdvertisement:
    transfer_size: int
    data_size: int
    num_parts: int
    resource_hash: bytes
    random_hash: bytes
    plain_hash: bytes
    segment_index: int = 1
    total_segments: int = 1
    request_id: bytes = None
    encrypted: bool = True
    compressed: bool = False
    split: bool = False
    is_request: bool = False
    is_response: bool = False
    has_metadata: bool = False
    hashmap: bytes = b""

    @property
    def flags(self):
        return (self.encrypted | self.compressed << 1 | self.split << 2 | self.is_request << 3
                | self.is_response << 4 | self.has_metadata << 5)

    def pack(self):
        out = bytearray(b"\x8b")
        for key in ADV_KEYS:
            out += b"\xa1" + key.encode()
            if key in "tdnil":
                out += write_uint({"t": self.transfer_size, "d": self.data_size, "n": self.num_parts,
                                   "i": self.segment_index, "l": self.total_segments}[key])
            elif key == "h":
                out += b"\xc4\x20" + self.resource_hash
            elif key == "o":
                out += b"\xc4\x20" + self.plain_hash
            elif key == "r":
                out += b"\xc4\x04" + self.random_hash
            elif key == "q":
                out += b"\xc0" if self.request_id is None else write_bin(self.request_id)
            elif key == "f":
                out += write_uint(self.flags)
            else:
                out += write_bin(self.hashmap)
        return bytes(out)

    @classmethod
    def unpack(cls, data):
        if not data or not 0x81 <= data[0] <= 0x8F:
            raise ValueError("advertisement is not a fixmap of 1 to 15 entries")
        reader, seen = _Reader(data, 1), {}
        for _ in range(data[0] & 0x0F):
            if not (0xA0 <= reader.data[reader.pos] <= 0xBF or reader.data[reader.pos] in (0xD9, 0xDA)):
                raise ValueError("advertisement key is not a string")
            key = reader.value()
            value = reader.value()
            if len(key) == 1 and key in ADV_KEYS:
                seen[key] = value
        missing = [k for k in ADV_KEYS if k not in seen]
        if missing:
            raise ValueError(f"advertisement lacks {missing}")
        for k in "tdnilf":
            if not isinstance(seen[k], int) or isinstance(seen[k], bool) or seen[k] < 0:
                raise ValueError(f"advertisement {k} is not an unsigned integer")
        for k, n in (("h", 32), ("r", 4), ("o", 32)):
            if not isinstance(seen[k], bytes) or len(seen[k]) != n:
                raise ValueError(f"advertisement {k} is not a bin of {n} bytes")
        if seen["q"] is not None and not isinstance(seen["q"], bytes):
            raise ValueError("advertisement q is neither nil nor bin")
        if not isinstance(seen["m"], bytes):
            raise ValueError("advertisement m is not a bin")
        f = seen["f"]
        return cls(transfer_size=seen["t"], data_size=seen["d"], num_parts=seen["n"] & 0xFFFFFFFF,
                   resource_hash=seen["h"], random_hash=seen["r"], plain_hash=seen["o"],
                   segment_index=seen["i"] & 0xFFFFFFFF, total_segments=seen["l"] & 0xFFFFFFFF,
                   request_id=seen["q"], encrypted=bool(f & 1), compressed=bool(f & 2), split=bool(f & 4),
                   is_request=bool(f & 8), is_response=bool(f & 16), has_metadata=bool(f & 32),
                   hashmap=seen["m"])


def parse_part_request(payload):
    """(exhausted, last map hash or None, resource hash, [requested map hashes])."""
    if not payload or len(payload) < 33:
        raise ResourceError("invalid resource request")
    exhausted = payload[0] == 0xFF
    offset, last = 1, None
    if exhausted:
        if len(payload) < 37:
            raise ResourceError("invalid resource request")
        last, offset = payload[1:5], 5
    resource_hash, rest = payload[offset:offset + 32], payload[offset + 32:]
    return exhausted, last, resource_hash, [rest[i:i + 4] for i in range(0, len(rest) - len(rest) % 4, 4)]


HASHMAP_MAX_LEN = 74
COLLISION_GUARD = 224
ADVERTISED, TRANSFERRING, AWAITING_PROOF, ASSEMBLING, COMPLETE, FAILED, CORRUPT = 2, 3, 4, 5, 6, 7, 8


def map_hash(part, random_hash):
    return sha256(bytes(part) + bytes(random_hash))[:4]


# ---------------------------------------------------------------------------------------------------------------
# Resources

class OutgoingResource:
    """The sending side of one transfer on an active link."""

    def __init__(self, link_key, link_mtu, data, metadata=None, request_id=None, auto_compress=True, now_ms=0):
        self.part_size = link_mtu - 36
        plain = bytes(data) if metadata is None else len(metadata).to_bytes(3, "big") + bytes(metadata) + bytes(data)
        self.data_size = len(plain)
        self.plain_hash = sha256(plain)
        payload, self.compressed = plain, False
        if auto_compress and len(plain) <= 64 * 1024 * 1024:
            packed = bz2.compress(plain, 9)
            if len(packed) < len(plain):
                payload, self.compressed = packed, True
        self.stream = token_encrypt(link_key, os.urandom(4) + payload)
        self.transfer_size = len(self.stream)
        self.has_metadata = metadata is not None
        self.request_id = request_id
        while True:
            self.random_hash = os.urandom(4)
            self.resource_hash = sha256(plain + self.random_hash)
            self.expected_proof = sha256(plain + self.resource_hash)
            self.parts, self.hashmap = [], []
            guard = collections.deque()
            collided = False
            for start in range(0, self.transfer_size, self.part_size):
                part = self.stream[start:start + self.part_size]
                mh = map_hash(part, self.random_hash)
                if mh in guard:
                    collided = True
                    break
                guard.append(mh)
                if len(guard) > COLLISION_GUARD:
                    guard.popleft()
                self.hashmap.append(mh)
                self.parts.append(part)
            if not collided:
                break
        self.num_parts = len(self.parts)
        self.advertisement = ResourceAdvertisement(
            transfer_size=self.transfer_size, data_size=self.data_size, num_parts=self.num_parts,
            resource_hash=self.resource_hash, random_hash=self.random_hash, plain_hash=self.plain_hash,
            request_id=request_id, compressed=self.compressed, has_metadata=self.has_metadata,
            hashmap=b"".join(self.hashmap[:HASHMAP_MAX_LEN])).pack()
        self.status = ADVERTISED
        self.sent_parts = 0
        self.receiver_min_height = 0
        self.retries = 0
        self.adv_retries = 0
        self.last_activity = now_ms
        self.request_received = False

    def handle_request(self, payload, now_ms):
        """[(context, bytes, encrypted)] to send, in order, for one part request."""
        if self.status == FAILED:
            raise ResourceError("resource transfer cancelled")
        exhausted, last, resource_hash, wanted = parse_part_request(payload)
        if resource_hash != self.resource_hash:
            raise ResourceError("invalid resource request")
        if self.status == ADVERTISED:
            self.status = TRANSFERRING
        self.request_received, self.retries, self.last_activity = True, 0, now_ms
        out, wanted = [], set(wanted)
        for k in range(self.receiver_min_height, min(self.num_parts, self.receiver_min_height + COLLISION_GUARD)):
            if self.hashmap[k] in wanted:
                out.append((CTX_RESOURCE, self.parts[k], False))
                self.sent_parts += 1
        if exhausted:
            end = min(len(self.hashmap), self.receiver_min_height + COLLISION_GUARD)
            m = None
            for k in range(self.receiver_min_height, end):
                if self.hashmap[k] == last:
                    m = k + 1
                    break
            if m is None:
                m = max(end, self.receiver_min_height)
            self.receiver_min_height = m - 76 if m >= 76 else 0
            segment = m // HASHMAP_MAX_LEN
            hashes = b"".join(self.hashmap[segment * HASHMAP_MAX_LEN:
                                           min(segment * HASHMAP_MAX_LEN + HASHMAP_MAX_LEN, self.num_parts)])
            out.append((CTX_RESOURCE_HMU, self.resource_hash + b"\x92" + write_uint(segment) + write_bin(hashes),
                        True))
        if self.sent_parts >= self.num_parts:
            self.status, self.retries = AWAITING_PROOF, 0
        return out

    def handle_proof(self, payload):
        if self.status == FAILED:
            raise ResourceError("resource transfer cancelled")
        if len(payload) != 64 or payload[:32] != self.resource_hash or payload[32:] != self.expected_proof:
            raise ResourceError("invalid resource proof")
        self.status = COMPLETE

    def timeout_ms(self, rtt_ms):
        r = max(rtt_ms, 1)
        if self.status == ADVERTISED:
            return 6 * r + 1000
        if self.status == TRANSFERRING:
            return self.retries * 500 + (2 if self.request_received else 4) * r + 10000
        if self.status == AWAITING_PROOF:
            return self.retries * 500 + 3 * r + 10000
        return None

    def poll_timeout(self, now_ms, rtt_ms):
        """("nothing" | "advertise" | "query_proof" | "failed")."""
        limit = self.timeout_ms(rtt_ms)
        if limit is None or max(now_ms - self.last_activity, 0) < limit:
            return "nothing"
        if self.status == ADVERTISED:
            self.adv_retries += 1
            if self.adv_retries > 3:
                self.status = FAILED
                return "failed"
            self.last_activity = now_ms
            return "advertise"
        self.retries += 1
        self.last_activity = now_ms
        if self.retries > 15:
            self.status = FAILED
            return "failed"
        return "query_proof" if self.status == AWAITING_PROOF else "nothing"


class IncomingResource:
    """The receiving side of one transfer: window by window of part requests."""

    def __init__(self, adv, part_size, now_ms, size_limit=64 * 1024 * 1024):
        if adv.transfer_size > size_limit:
            raise ResourceError("resource exceeds size limit")
        if part_size and max(math.ceil(adv.transfer_size / part_size), 1) < adv.num_parts:
            raise ResourceError("invalid resource advertisement")
        self.adv = adv
        self.resource_hash = adv.resource_hash
        self.random_hash = adv.random_hash
        self.num_parts = adv.num_parts
        self.part_size = part_size
        self.parts = [None] * self.num_parts
        self.hashmap = [None] * self.num_parts
        known = min(self.num_parts, len(adv.hashmap) // 4)
        for i in range(known):
            self.hashmap[i] = adv.hashmap[4 * i:4 * i + 4]
        self.hashmap_height = known
        self.consecutive_height = 0
        self.window, self.window_max = 4, 10
        self.outstanding = 0
        self.received_since_request = 0
        self.windows_completed = 0
        self.rate = 0
        self.retries = 0
        self.last_activity = now_ms
        self.part_received = False
        self.waiting_for_hmu = False
        self.status = TRANSFERRING
        self.assembled = None
        self.first_request = self.request_next()
        self.request_sent_at = now_ms

    def request_next(self):
        self.outstanding = 0
        while self.consecutive_height < self.num_parts and self.parts[self.consecutive_height] is not None:
            self.consecutive_height += 1
        if self.consecutive_height == self.num_parts:
            return b"\x00" + self.resource_hash
        wanted, exhausted = [], False
        for i in range(self.consecutive_height, min(self.num_parts, self.consecutive_height + self.window)):
            if self.parts[i] is None:
                if self.hashmap[i] is None:
                    exhausted = True
                    break
                wanted.append(self.hashmap[i])
                self.outstanding += 1
        if exhausted:
            last = self.hashmap[self.hashmap_height - 1] if self.hashmap_height else None
            head = b"\xff" + (last or b"\x00" * 4)
            self.waiting_for_hmu = True
        else:
            head = b"\x00"
        self.received_since_request = 0
        return head + self.resource_hash + b"".join(wanted)

    def receive_part(self, part, now_ms):
        """("ignored" | "stored" | "request", bytes | "ready")."""
        if self.status != TRANSFERRING:
            return "ignored", None
        mh = map_hash(part, self.random_hash)
        index = None
        for i in range(self.consecutive_height, min(self.num_parts, self.consecutive_height + self.window + 4)):
            if self.parts[i] is None and self.hashmap[i] == mh:
                index = i
                break
        if index is None:
            return "ignored", None
        self.parts[index] = bytes(part)
        before = self.outstanding
        self.outstanding = max(self.outstanding - 1, 0)
        self.received_since_request += 1
        self.last_activity, self.part_received, self.retries = now_ms, True, 0
        if self.request_sent_at is not None and self.received_since_request == 1 and now_ms > self.request_sent_at:
            per_part = self.adv.transfer_size // self.num_parts if self.num_parts else self.part_size
            self.rate = per_part * 1000 // (now_ms - self.request_sent_at)
        if before >= 2:
            return "stored", None
        self.windows_completed += 1
        if self.windows_completed >= self.window + 4:
            if self.window < self.window_max:
                self.window += 1
            self.windows_completed = 0
        if self.rate > 50000:
            self.window_max = 75
        elif self.rate < 1000:
            self.window_max, self.window = 4, min(self.window, 4)
        elif self.rate < 15000:
            self.window_max, self.window = 10, min(self.window, 10)
        if all(p is not None for p in self.parts):
            self.status = ASSEMBLING
            return "ready", None
        if self.waiting_for_hmu:
            return "stored", None
        request = self.request_next()
        self.request_sent_at = now_ms
        return "request", request

    def handle_hashmap_update(self, payload):
        if self.status == FAILED:
            raise ResourceError("resource transfer cancelled")
        if len(payload) < 33 or payload[:32] != self.resource_hash or payload[32] != 0x92:
            raise ResourceError("invalid resource hashmap")
        reader = _Reader(payload, 33)
        try:
            segment, hashes = reader.value(), reader.value()
        except ValueError as e:
            raise ResourceError("invalid resource hashmap") from e
        if not isinstance(segment, int) or isinstance(segment, bool) or segment < 0 or not isinstance(hashes, bytes):
            raise ResourceError("invalid resource hashmap")
        for j in range(len(hashes) // 4):
            index = segment * HASHMAP_MAX_LEN + j
            if index >= self.num_parts:
                break
            if self.hashmap[index] is None:
                self.hashmap_height += 1
            self.hashmap[index] = hashes[4 * j:4 * j + 4]
        self.waiting_for_hmu, self.retries = False, 0
        return self.request_next()

    def timeout_ms(self, rtt_ms):
        r = max(rtt_ms, 1)
        if self.num_parts and self.rate:
            r = min(r, (self.adv.transfer_size * 1000 // self.num_parts) // self.rate)
        return self.retries * 500 + r * max(self.outstanding, 1) * (2 if self.part_received else 4) + 250

    def check_timeout(self, now_ms, rtt_ms):
        """("nothing" | "request" | "failed", bytes)."""
        if self.status != TRANSFERRING:
            return "nothing", None
        if max(now_ms - self.last_activity, 0) < self.timeout_ms(rtt_ms):
            return "nothing", None
        self.retries += 1
        if self.retries < 16:
            self.last_activity = now_ms
            request = self.request_next()
            self.request_sent_at = now_ms
            return "request", request
        self.status = FAILED
        return "failed", None

    def assemble(self, link_key):
        """(data, metadata) once every part is in; the proof is then ready."""
        if self.status != ASSEMBLING:
            raise ResourceError("invalid resource request")
        stream = b"".join(self.parts)
        try:
            plaintext = token_decrypt(link_key, stream)
        except TokenError as e:
            raise ResourceError("resource encryption/decryption failed") from e
        if len(plaintext) < 4:
            raise ResourceError("resource hash mismatch")
        plain = plaintext[4:]
        if self.adv.compressed:
            try:
                plain = bz2.decompress(plain)
            except (OSError, ValueError) as e:
                raise ResourceError("decompression failed") from e
        if sha256(plain + self.random_hash) != self.resource_hash:
            self.status = CORRUPT
            raise ResourceError("resource hash mismatch")
        self.assembled = plain
        metadata, data = None, plain
        if self.adv.segment_index == 1 and self.adv.has_metadata:
            if len(plain) < 3 or len(plain) < 3 + int.from_bytes(plain[:3], "big"):
                raise ResourceError("resource hash mismatch")
            n = int.from_bytes(plain[:3], "big")
            metadata, data = plain[3:3 + n], plain[3 + n:]
        self.status = COMPLETE
        return data, metadata

    def build_proof(self):
        if self.assembled is None:
            raise ResourceError("invalid resource request")
        return self.resource_hash + sha256(self.assembled + self.resource_hash)


# ---------------------------------------------------------------------------------------------------------------
# Links

PENDING, HANDSHAKE, ACTIVE, STALE, CLOSED = "pending", "handshake", "active", "stale", "closed"


def mtu_signalling(mtu, mode=1):
    """The three signalling bytes of a link request or proof: 3 bits of mode, 21 of MTU."""
    return bytes([(mode << 5) | ((mtu >> 16) & 0x1F), (mtu >> 8) & 0xFF, mtu & 0xFF])


def rtt_plaintext(seconds):
    return b"\xcb" + struct.pack(">d", seconds)


def keepalive_seconds(rtt_seconds):
    return int(min(max(rtt_seconds * 205.71428571428572, 5), 360))


class Link:
    """One link of a MeshPeer, either side. Its methods take the peer's lock."""

    def __init__(self, peer, destination, initiator):
        self.peer = peer
        self.destination = destination
        self.initiator = initiator
        self.link_id = bytes(16)
        self.state = PENDING
        self.close_reason = None
        self._x_private = X25519PrivateKey.generate()
        self._ed_private = Ed25519PrivateKey.generate()
        self.x25519_public = _raw_public(self._x_private.public_key())
        self.ed25519_public = _raw_public(self._ed_private.public_key())
        self.peer_x25519_public = None
        self.peer_signing_key = None   # the destination's (initiator) or the requester's (responder) Ed25519 key
        self.key = None
        self.mtu = MTU
        self.hops = 1
        self.rtt_ms = None
        self.request_raw = None
        self.request_sent_at = 0
        self.request_retries = 2
        self.proof_raw = None           # the link proof this side sent (responder)
        self.rtt_sent_at = None
        self.rtt_attempts = 0
        self.rtt_confirmed = False
        self.keepalive_s = 360
        self.last_keepalive = None
        self.established_at = None
        self.last_inbound = time.monotonic()
        self.remote_identity = None
        self.outgoing = None
        self.outgoing_done = {}         # resource hash -> True (proved) / False (failed)
        self.incoming = None
        self.proof_cache = {}           # full packet hash -> raw proof packet sent
        self.received_resources = collections.deque()
        self.received_data = collections.deque()
        self.completed_resources = []   # (resource hash, data) of every incoming resource, in order
        self.resource_metadata = {}     # resource hash -> the metadata an incoming resource carried
        self.failed_resources = []      # (resource hash, error text) of incoming ones that failed

    # ---- packet builders (the caller holds the lock)

    def _timeout_ms(self):
        return 10000 if self.rtt_ms is None else max(10000, 3 * max(self.rtt_ms, 1))

    def _rtt_for_timers(self):
        return 500 if self.rtt_ms is None else max(self.rtt_ms, 1)

    def _packet(self, packet_type, context, data, flag_with_context=True):
        return Packet(packet_type, self.link_id, data, context=context, destination_type=LINK,
                      context_flag=1 if (flag_with_context and context != CTX_NONE) else 0)

    def build_data(self, data, context=CTX_NONE):
        if self.state not in (ACTIVE, STALE) or self.key is None:
            raise ValueError("invalid state for operation")
        return self._packet(DATA, context, token_encrypt(self.key, data))

    def build_plain(self, data, context):
        return self._packet(DATA, context, data)

    def build_plain_proof(self, data, context):
        return self._packet(PROOF, context, data)

    # ---- public operations

    @property
    def established(self):
        return self.state == ACTIVE

    @property
    def link_id_hex(self):
        return self.link_id.hex()

    def identify(self, identity=None):
        """Tells the other side who opened the link: the public key of
        `identity` (the peer's transport identity unless given) and its
        signature over link id and key, encrypted on the link."""
        identity = identity or self.peer.identity
        with self.peer._lock:
            if not self.initiator:
                raise ValueError("only the side that opened a link identifies on it")
            public = identity.public_bytes
            packet = self.build_data(public + identity.sign(self.link_id + public), CTX_LINKIDENTIFY)
            self.peer._send(packet)

    def send_data(self, data, context=CTX_NONE):
        with self.peer._lock:
            self.peer._send(self.build_data(data, context))

    def send_resource(self, data, timeout=60, metadata=None, compress=True, wait=True):
        """Sends `data` as one resource on this link; True once its proof came
        back and checked out, False when it failed or `timeout` passed first.
        With wait=False: returns the resource hash at once (see
        resource_result)."""
        deadline = time.monotonic() + timeout
        with self.peer._cond:
            # One outgoing resource at a time on a link: a second one waits for the first.
            while self.outgoing is not None and self.state in (ACTIVE, STALE):
                if not self.peer._cond.wait(max(deadline - time.monotonic(), 0)) and time.monotonic() >= deadline:
                    return False
            if self.state not in (ACTIVE, STALE):
                return False
            resource = OutgoingResource(self.key, self.mtu, data, metadata=metadata, auto_compress=compress,
                                        now_ms=self.peer._now_ms())
            self.outgoing = resource
            self.peer._send(self.build_data(resource.advertisement, CTX_RESOURCE_ADV))
            if not wait:
                return resource.resource_hash
            return self._wait_resource(resource.resource_hash, deadline)

    def resource_result(self, resource_hash, timeout=60):
        with self.peer._cond:
            return self._wait_resource(resource_hash, time.monotonic() + timeout)

    def _wait_resource(self, resource_hash, deadline):
        while resource_hash not in self.outgoing_done:
            if self.state == CLOSED:
                return False
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.peer._cond.wait(min(left, 0.5))
        return self.outgoing_done[resource_hash]

    def received(self, timeout=30):
        """The data of the next complete resource the other side sent on this
        link (its proof already sent back), or None after `timeout`."""
        deadline = time.monotonic() + timeout
        with self.peer._cond:
            while not self.received_resources:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.peer._cond.wait(min(left, 0.5))
            data = self.received_resources.popleft()
            for entry in self.peer._received:
                if entry[0] is self and entry[1] is data:
                    self.peer._received.remove(entry)
                    break
            return data

    def received_plain(self, timeout=30):
        """The next plain data packet the other side sent on this link."""
        deadline = time.monotonic() + timeout
        with self.peer._cond:
            while not self.received_data:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.peer._cond.wait(min(left, 0.5))
            return self.received_data.popleft()

    def wait_closed(self, timeout=30):
        deadline = time.monotonic() + timeout
        with self.peer._cond:
            while self.state != CLOSED:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.peer._cond.wait(min(left, 0.5))
            return True

    def close(self):
        """Sends the close packet (the link id, encrypted) and forgets the link."""
        with self.peer._lock:
            if self.state in (ACTIVE, STALE) and self.key is not None:
                self.peer._send(self._packet(DATA, CTX_LINKCLOSE, token_encrypt(self.key, self.link_id),
                                             flag_with_context=False))
            self.peer._forget_link(self, "closed")

    def __repr__(self):
        return f"Link({self.link_id.hex()}, {self.state}, initiator={self.initiator})"


# ---------------------------------------------------------------------------------------------------------------
# The node

class MeshPeer:
    """A mesh node with one TCP client interface to host:port (a node's TCP
    server). Its transport identity is fresh unless given; its federation key
    (an Ed25519 key under `federation_key_id`) signs its envelopes and its
    announce attestation. With `reconnect_interval` (seconds) its interface
    is the protocol's TCP client: a lost connection takes none of its links,
    what is sent meanwhile waits for the next connection, it dials again
    every `reconnect_interval` until it is connected, and then announces its
    destination again (once it announced one); `connections` counts the
    connections made. Without it, a lost connection ends the interface and
    its links."""

    def __init__(self, host, port, name="indie", identity=None, federation_private=None, federation_key_id=None,
                 hw_mtu=None, connect_timeout=20, reconnect_interval=None):
        self.name = name
        self._address = (host, port)
        self.reconnect_interval = reconnect_interval
        # The hardware MTU of its interface, when it is to state one: signalled in its link requests and the cap
        # of the links others open to it. None: it signals 500 and takes what a requester signals.
        self.hw_mtu = hw_mtu
        self.identity = identity or Identity.generate()
        self.federation_private = federation_private or Ed25519PrivateKey.generate()
        self.federation_key_id = federation_key_id or name
        self.federation_public = _raw_public(self.federation_private.public_key())
        self.federation_public_b64 = base64.b64encode(self.federation_public).decode()
        self.destination_hash = transport_destination_hash(self.identity.public_bytes)
        self._lock = threading.RLock()
        self._cond = threading.Condition(self._lock)
        self._announces = {}            # destination hash -> latest Announce
        self._heard = []                # every valid announce, in arrival order
        self._links = {}                # link id -> Link
        self._incoming_links = collections.deque()
        self._received = collections.deque()  # (link, data) of every complete incoming resource not yet taken
        self._drops = []                # [predicate, remaining count or None]
        self.dropped = []               # packets dropped by those predicates
        self.sent = []                  # every packet sent (after the drops)
        self.received_packets = []      # every packet received (parsed)
        self.announce_app_data = None
        self.accept_links = True
        # Seconds it takes, once a resource is assembled, to send its proof: a slow receiver. The data is taken
        # (received() returns it) at once; a query for the proof meanwhile finds none.
        self.proof_delay = 0
        self._delayed_proofs = []       # (due ms, link, proof packet)
        self.errors = []                # what the reader and the ticker could not handle, as text
        self.connected = False
        self._stop = threading.Event()
        self._online = threading.Event()  # set while a connection is up: the writer waits for it
        self._outbox = queue.Queue()
        self.connections = 0
        self._sock = self._dial(time.monotonic() + connect_timeout, 0.1)
        self._threads = [threading.Thread(target=self._read_loop, name=f"{name}-reader", daemon=True),
                         threading.Thread(target=self._write_loop, name=f"{name}-writer", daemon=True),
                         threading.Thread(target=self._tick_loop, name=f"{name}-ticker", daemon=True)]
        for t in self._threads:
            t.start()

    # ---- identity and federation key

    @property
    def identity_hash(self):
        return self.identity.hash

    @property
    def transport_public_key(self):
        return self.identity.public_bytes

    def announce_attestation(self, epoch=0):
        return announce_attestation(self.identity.ed25519_public, self.federation_key_id, self.federation_private,
                                    epoch)

    # ---- announces and paths

    def heard_announces(self):
        with self._lock:
            return list(self._heard)

    def announce_for(self, dest_hash):
        with self._lock:
            return self._announces.get(bytes(dest_hash))

    def wait_for_announce(self, predicate=None, timeout=30):
        """The first announce heard (already, or within `timeout`) for which
        predicate(announce) holds (any announce when none is given); None
        when none comes. A bytes predicate is a destination hash."""
        if isinstance(predicate, (bytes, bytearray)):
            wanted = bytes(predicate)
            predicate = lambda a: a.destination_hash == wanted  # noqa: E731
        deadline = time.monotonic() + timeout
        with self._cond:
            seen = 0
            while True:
                for a in self._heard[seen:]:
                    if predicate is None or predicate(a):
                        return a
                seen = len(self._heard)
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    def request_path(self, dest_hash, tag=None):
        """Asks for a path to the destination: the node that holds it answers
        with a fresh announce (whose app data is that node's to choose)."""
        with self._lock:
            self._send(path_request_packet(bytes(dest_hash), tag))

    def announce(self, app_data=None, epoch=0, path_response=False):
        """Announces this peer's destination (quelm.wendril of its transport
        identity); app data: its announce attestation unless given."""
        if app_data is None:
            app_data = self.announce_attestation(epoch)
        with self._lock:
            self.announce_app_data = app_data
            if path_response:
                packet = build_announce(self.identity, APP_NAME, APP_ASPECTS, app_data, context=CTX_PATH_RESPONSE,
                                        transport_id=self.identity.hash)
            else:
                packet = build_announce(self.identity, APP_NAME, APP_ASPECTS, app_data)
            self._send(packet)

    # ---- links

    def open_link(self, destination_hash, timeout=30):
        """A link to the destination, established: its announce (asked for
        with a path request when none was heard), the link request, the proof
        checked against the announced key, the RTT packet sent."""
        destination_hash = bytes(destination_hash)
        deadline = time.monotonic() + timeout
        announce = self.announce_for(destination_hash)
        while announce is None:
            self.request_path(destination_hash)
            announce = self.wait_for_announce(destination_hash, timeout=min(5, max(deadline - time.monotonic(), 0)))
            if announce is None and time.monotonic() >= deadline:
                raise TimeoutError(f"no announce of {destination_hash.hex()}")
        with self._cond:
            link = Link(self, destination_hash, initiator=True)
            link.peer_signing_key = announce.ed25519_public
            link.hops = max(announce.hops, 1)
            signalling = DEFAULT_SIGNALLING if self.hw_mtu is None else mtu_signalling(self.hw_mtu)
            keys = link.x25519_public + link.ed25519_public + signalling
            if announce.hops >= 2 and announce.transport_id is not None:
                request = Packet(LINKREQUEST, destination_hash, keys, header_type=HEADER_2, transport_type=TRANSPORT,
                                 transport_id=announce.transport_id)
            else:
                request = Packet(LINKREQUEST, destination_hash, keys)
            raw = request.pack()
            link.link_id = link_id_from_request(raw)
            link.request_raw = raw
            link.request_sent_at = self._now_ms()
            link.request_retries = max(link.hops, 2)
            self._links[link.link_id] = link
            self._send(request)
            while link.state == PENDING:
                left = deadline - time.monotonic()
                if left <= 0:
                    self._forget_link(link, "timeout")
                    raise TimeoutError(f"link to {destination_hash.hex()} not established")
                self._cond.wait(min(left, 0.5))
            if link.state != ACTIVE:
                raise ConnectionError(f"link to {destination_hash.hex()} failed: {link.close_reason}")
            return link

    def wait_for_incoming_link(self, timeout=30):
        """The next link another node opened to this peer's destination, once
        established (its RTT packet arrived)."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for link in list(self._incoming_links):
                    if link.state == ACTIVE:
                        self._incoming_links.remove(link)
                        return link
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))

    def links(self):
        with self._lock:
            return list(self._links.values())

    def received(self, timeout=30):
        """(link, data) of the next complete resource that arrived on any
        link of this peer (either side), or None after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._received:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._cond.wait(min(left, 0.5))
            link, data = self._received.popleft()
            for i, held in enumerate(link.received_resources):
                if held is data:
                    del link.received_resources[i]
                    break
            return link, data

    # ---- loss

    def drop_outgoing(self, predicate, count=None):
        """Packets for which predicate(packet) holds are not sent (the first
        `count` of them, or all); each dropped one lands in `dropped`. Returns
        a function that lifts the rule."""
        rule = [predicate, count]
        with self._lock:
            self._drops.append(rule)

        def lift():
            with self._lock:
                if rule in self._drops:
                    self._drops.remove(rule)
        return lift

    # ---- life

    def close(self):
        with self._cond:
            for link in list(self._links.values()):
                if link.state in (ACTIVE, STALE) and link.key is not None:
                    try:
                        self._send(link._packet(DATA, CTX_LINKCLOSE, token_encrypt(link.key, link.link_id),
                                                flag_with_context=False))
                    except OSError:
                        pass
                self._forget_link(link, "closed")
        self._outbox.put(None)
        if not self._online.is_set():
            self._stop.set()  # no connection to send what was queued on
        self._threads[1].join(timeout=5)  # the writer sends what was queued before it ends
        self._stop.set()
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
        for t in self._threads:
            if t is not threading.current_thread():
                t.join(timeout=5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ---- internals (the lock is held)

    @staticmethod
    def _now_ms():
        return int(time.monotonic() * 1000)

    def _dial(self, deadline, every):
        """A connection to the node's server, dialled every `every` seconds until `deadline` (None: until the peer
        is closed, then None); it is the peer's connection from then on."""
        while True:
            try:
                sock = socket.create_connection(self._address, timeout=5)
                break
            except OSError:
                if deadline is not None and time.monotonic() >= deadline:
                    raise
                if self._stop.wait(every):
                    return None
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.settimeout(None)
        with self._cond:
            self._sock = sock
            self.connections += 1
            self.connected = True
            self._online.set()
            self._cond.notify_all()
        return sock

    def _reconnected(self):
        """After a lost connection: dials again every reconnect_interval, as the protocol's TCP client does, and
        announces this peer's destination again on the new connection. False once the peer is closed first."""
        if self._stop.wait(self.reconnect_interval) or self._dial(None, self.reconnect_interval) is None:
            return False
        with self._cond:
            if self.announce_app_data is not None:
                self.announce(self.announce_app_data)
        return True

    def _send(self, packet):
        raw = packet.pack()
        packet.raw = raw
        if self._dropped(packet):
            return raw
        self.sent.append(packet)
        self._outbox.put(hdlc_frame(raw))
        return raw

    def _dropped(self, packet):
        """Whether a drop rule takes `packet` (then counted in `dropped`)."""
        for rule in list(self._drops):
            predicate, count = rule
            if predicate(packet):
                self.dropped.append(packet)
                if count is not None:
                    rule[1] = count - 1
                    if rule[1] <= 0:
                        self._drops.remove(rule)
                return True
        return False

    def _forget_link(self, link, reason):
        if link.state != CLOSED:
            link.state = CLOSED
            link.close_reason = reason
        self._links.pop(link.link_id, None)
        self._cond.notify_all()

    def _write_loop(self):
        while True:
            frame = self._outbox.get()
            if frame is None or self._stop.is_set():
                return
            # What is to go while no connection is up waits for the next one (a reconnecting interface).
            while not self._online.wait(0.05):
                if self._stop.is_set():
                    return
            try:
                self._sock.sendall(frame)
            except OSError:
                if self.reconnect_interval is None:
                    return
                # The frame went with the connection; the reader sees it lost and dials again.

    def _read_loop(self):
        while not self._stop.is_set():
            self._read_connection(self._sock)
            if self.reconnect_interval is None or self._stop.is_set():
                break
            with self._cond:
                self.connected = False
                self._online.clear()
                self._cond.notify_all()
            try:
                self._sock.close()
            except OSError:
                pass
            if not self._reconnected():
                break
        with self._cond:
            self.connected = False
            self._online.clear()
            for link in list(self._links.values()):
                self._forget_link(link, "interface down")
            self._cond.notify_all()

    def _read_connection(self, sock):
        deframer = Deframer()
        while not self._stop.is_set():
            try:
                chunk = sock.recv(65536)
            except OSError:
                break
            if not chunk:
                break
            for raw in deframer.feed(chunk):
                with self._cond:
                    try:
                        self._handle(raw)
                    except Exception as e:  # noqa: BLE001 - one bad packet never stops the reader
                        self.errors.append(f"{type(e).__name__}: {e}")
                    self._cond.notify_all()

    def _tick_loop(self):
        while not self._stop.wait(0.05):
            with self._cond:
                try:
                    self._tick()
                except Exception as e:  # noqa: BLE001
                    self.errors.append(f"tick: {type(e).__name__}: {e}")
                self._cond.notify_all()

    def _handle(self, raw):
        if raw and raw[0] & 0x80:
            return  # an access code on an interface without one
        packet = Packet.unpack(raw)
        packet.hops = min(packet.hops + 1, 255)
        self.received_packets.append(packet)
        if packet.packet_type == ANNOUNCE:
            self._handle_announce(packet)
        elif packet.packet_type == LINKREQUEST:
            if packet.destination == self.destination_hash and self.accept_links:
                self._handle_link_request(packet)
        elif packet.packet_type == DATA:
            link = self._links.get(packet.destination)
            if link is not None:
                self._handle_link_data(link, packet)
            elif packet.destination == PATH_REQUEST_DESTINATION:
                if len(packet.data) >= 32 and packet.data[:16] == self.destination_hash and \
                        self.announce_app_data is not None:
                    self.announce(self.announce_app_data, path_response=True)
        elif packet.packet_type == PROOF:
            link = self._links.get(packet.destination)
            if link is not None:
                self._handle_link_proof(link, packet)

    def _handle_announce(self, packet):
        announce = parse_announce(packet)
        validate_announce(announce)
        if announce.destination_hash == self.destination_hash:
            return
        self._announces[announce.destination_hash] = announce
        self._heard.append(announce)

    # ---- responder side

    def _handle_link_request(self, packet):
        link_id = link_id_from_request(packet.raw)
        existing = self._links.get(link_id)
        if existing is not None:
            if existing.proof_raw is not None and existing.state == HANDSHAKE:
                self._outbox.put(hdlc_frame(existing.proof_raw))
            return
        data = packet.data
        if len(data) < 64:
            return
        mtu = MTU
        if len(data) >= 67:
            if not 0x20 <= data[64] <= 0x3F:
                return
            mtu = max(500, ((data[64] & 0x1F) << 16) | data[65] << 8 | data[66])
        link = Link(self, self.destination_hash, initiator=False)
        link.link_id = link_id
        link.peer_x25519_public = data[:32]
        link.peer_signing_key = data[32:64]
        link.hops = packet.hops
        link.mtu = mtu if self.hw_mtu is None else min(mtu, self.hw_mtu)
        shared = link._x_private.exchange(X25519PublicKey.from_public_bytes(link.peer_x25519_public))
        link.key = hkdf(shared, link_id)
        signalling = mtu_signalling(link.mtu)
        signature = self.identity.sign(link_id + link.x25519_public + self.identity.ed25519_public + signalling)
        proof = Packet(PROOF, link_id, signature + link.x25519_public + signalling, context=CTX_LRPROOF,
                       destination_type=LINK)
        link.state = HANDSHAKE
        link.request_sent_at = self._now_ms()
        self._links[link_id] = link
        self._incoming_links.append(link)
        link.proof_raw = self._send(proof)

    # ---- link traffic

    def _handle_link_proof(self, link, packet):
        if packet.context == CTX_RESOURCE_PRF:
            resource = link.outgoing
            if resource is None:
                return
            try:
                resource.handle_proof(packet.data)
                link.outgoing_done[resource.resource_hash] = True
            except ResourceError:
                link.outgoing_done[resource.resource_hash] = False
            link.outgoing = None
            return
        if packet.context == CTX_NONE and len(packet.data) == 96:
            self._confirm_rtt(link)
            return  # a proof of a packet this side sent: nothing here waits for one
        # The link request's proof.
        if not link.initiator or link.state != PENDING:
            return
        data = packet.data
        if len(data) < 99:
            self._forget_link(link, "invalid proof")
            return
        peer_key = Ed25519PublicKey.from_public_bytes(link.peer_signing_key)
        try:
            peer_key.verify(data[:64], link.link_id + data[64:96] + link.peer_signing_key + data[96:99])
        except InvalidSignature:
            self._forget_link(link, "invalid proof")
            return
        if data[96] & 0xE0 != 0x20:
            self._forget_link(link, "invalid proof")
            return
        shared = link._x_private.exchange(X25519PublicKey.from_public_bytes(data[64:96]))
        link.key = hkdf(shared, link.link_id)
        link.peer_x25519_public = data[64:96]
        link.mtu = max(500, ((data[96] & 0x1F) << 16) | data[97] << 8 | data[98])
        now = self._now_ms()
        rtt = max(now - link.request_sent_at, 0)
        link.rtt_ms = rtt if rtt > 0 else None
        link.keepalive_s = keepalive_seconds(rtt / 1000)
        link.state = ACTIVE
        link.established_at = now
        link.last_inbound = time.monotonic()
        self._send_rtt(link, max(rtt, 500) / 1000)

    def _send_rtt(self, link, seconds):
        link.rtt_sent_at = self._now_ms()
        link.rtt_attempts += 1
        self._send(link._packet(DATA, CTX_LRRTT, token_encrypt(link.key, rtt_plaintext(seconds)),
                                flag_with_context=False))

    def _confirm_rtt(self, link):
        if link.initiator and not link.rtt_confirmed:
            link.rtt_confirmed = True
            link.rtt_sent_at = None

    def _handle_link_data(self, link, packet):
        link.last_inbound = time.monotonic()
        if link.state == STALE:
            link.state = ACTIVE
        self._confirm_rtt(link)
        ctx = packet.context
        if ctx == CTX_KEEPALIVE:
            if not link.initiator and link.state == ACTIVE and packet.data == b"\xff":
                self._send(link._packet(DATA, CTX_KEEPALIVE, b"\xfe", flag_with_context=False))
            return
        if ctx == CTX_LRRTT:
            if not link.initiator and link.state == HANDSHAKE:
                try:
                    plain = token_decrypt(link.key, packet.data)
                except TokenError:
                    return
                if len(plain) >= 9 and plain[0] == 0xCB:
                    link.rtt_ms = max(int(struct.unpack(">d", plain[1:9])[0] * 1000), 1)
                    link.state = ACTIVE
                    link.established_at = self._now_ms()
            return
        if ctx == CTX_LINKCLOSE:
            try:
                if token_decrypt(link.key, packet.data) == link.link_id:
                    self._forget_link(link, "peer closed")
            except TokenError:
                pass
            return
        if ctx == CTX_LINKIDENTIFY:
            if link.initiator or link.state != ACTIVE:
                return
            try:
                plain = token_decrypt(link.key, packet.data)
            except TokenError:
                return
            if len(plain) == 128:
                remote = Identity.from_public_bytes(plain[:64])
                if remote.verify(plain[64:], link.link_id + plain[:64]):
                    link.remote_identity = remote
            return
        if link.state != ACTIVE:
            return
        if ctx == CTX_RESOURCE:
            self._handle_resource_part(link, packet.data)
        elif ctx == CTX_RESOURCE_ADV:
            self._handle_advertisement(link, token_decrypt(link.key, packet.data))
        elif ctx == CTX_RESOURCE_REQ:
            self._handle_part_request(link, token_decrypt(link.key, packet.data))
        elif ctx == CTX_RESOURCE_HMU:
            if link.incoming is not None:
                try:
                    request = link.incoming.handle_hashmap_update(token_decrypt(link.key, packet.data))
                except ResourceError:
                    return
                self._send(link.build_data(request, CTX_RESOURCE_REQ))
        elif ctx == CTX_RESOURCE_ICL:
            if link.incoming is not None:
                link.failed_resources.append((link.incoming.resource_hash, "resource transfer cancelled"))
                link.incoming = None
        elif ctx == CTX_RESOURCE_RCL:
            if link.outgoing is not None:
                link.outgoing_done[link.outgoing.resource_hash] = False
                link.outgoing = None
        elif ctx == CTX_CACHE_REQUEST:
            cached = link.proof_cache.get(bytes(packet.data)) if len(packet.data) == 32 else None
            # A proof sent again meets the drop rules as the first did: a medium that loses proofs loses it too.
            if cached is not None and not self._dropped(Packet.unpack(cached)):
                self._outbox.put(hdlc_frame(cached))
        elif ctx == CTX_CHANNEL:
            pass  # no channel here
        else:
            try:
                link.received_data.append(token_decrypt(link.key, packet.data))
            except TokenError:
                pass

    def _handle_advertisement(self, link, plaintext):
        if link.incoming is not None:
            return
        adv = ResourceAdvertisement.unpack(plaintext)
        resource = IncomingResource(adv, link.mtu - 36, self._now_ms())
        link.incoming = resource
        self._send(link.build_data(resource.first_request, CTX_RESOURCE_REQ))

    def _handle_resource_part(self, link, part):
        resource = link.incoming
        if resource is None:
            return
        outcome, request = resource.receive_part(part, self._now_ms())
        if outcome == "request":
            self._send(link.build_data(request, CTX_RESOURCE_REQ))
        elif outcome == "ready":
            link.incoming = None
            try:
                data, metadata = resource.assemble(link.key)
            except ResourceError as e:
                link.failed_resources.append((resource.resource_hash, str(e)))
                return
            proof = link.build_plain_proof(resource.build_proof(), CTX_RESOURCE_PRF)
            if self.proof_delay:
                self._delayed_proofs.append((self._now_ms() + int(self.proof_delay * 1000), link, proof))
            else:
                self._send_proof(link, proof)
            link.completed_resources.append((resource.resource_hash, data))
            if metadata is not None:
                link.resource_metadata[resource.resource_hash] = metadata
            link.received_resources.append(data)
            self._received.append((link, data))

    def _send_proof(self, link, proof):
        raw = self._send(proof)
        link.proof_cache[packet_hash(raw)] = raw

    def _handle_part_request(self, link, plaintext):
        resource = link.outgoing
        if resource is None:
            return
        try:
            packets = resource.handle_request(plaintext, self._now_ms())
        except ResourceError:
            return
        for context, data, encrypted in packets:
            self._send(link.build_data(data, context) if encrypted else link.build_plain(data, context))

    def _tick(self):
        now = self._now_ms()
        due = [entry for entry in self._delayed_proofs if entry[0] <= now]
        self._delayed_proofs = [entry for entry in self._delayed_proofs if entry[0] > now]
        for _, link, proof in due:
            if link.state in (ACTIVE, STALE):
                self._send_proof(link, proof)
        for link in list(self._links.values()):
            if link.state == PENDING and link.initiator:
                limit = 6000 * max(link.hops, 1) + 6000
                if now - link.request_sent_at > limit:
                    if link.request_retries > 0:
                        link.request_retries -= 1
                        link.request_sent_at = now
                        self._outbox.put(hdlc_frame(link.request_raw))
                    else:
                        self._forget_link(link, "timeout")
                continue
            if link.state == HANDSHAKE:
                if now - link.request_sent_at > 6000 * max(link.hops, 1) + 54000:
                    self._forget_link(link, "timeout")
                continue
            if link.state not in (ACTIVE, STALE):
                continue
            rtt = link._rtt_for_timers()
            if link.initiator and not link.rtt_confirmed and link.rtt_sent_at is not None and \
                    now - link.rtt_sent_at >= link._timeout_ms():
                if link.rtt_attempts < 6:
                    self._send_rtt(link, (link.rtt_ms or 500) / 1000)
                else:
                    self._forget_link(link, "timeout")
                    continue
            if link.initiator and link.state == ACTIVE:
                base = link.last_keepalive if link.last_keepalive is not None else link.established_at
                if base is not None and now - base >= link.keepalive_s * 1000:
                    link.last_keepalive = now
                    self._send(link._packet(DATA, CTX_KEEPALIVE, b"\xff", flag_with_context=False))
            if link.outgoing is not None:
                outcome = link.outgoing.poll_timeout(now, rtt)
                if outcome == "advertise":
                    self._send(link.build_data(link.outgoing.advertisement, CTX_RESOURCE_ADV))
                elif outcome == "query_proof":
                    expected = link.build_plain_proof(link.outgoing.resource_hash + link.outgoing.expected_proof,
                                                      CTX_RESOURCE_PRF).pack()
                    self._send(link.build_plain(packet_hash(expected), CTX_CACHE_REQUEST))
                elif outcome == "failed":
                    link.outgoing_done[link.outgoing.resource_hash] = False
                    link.outgoing = None
            if link.incoming is not None:
                outcome, request = link.incoming.check_timeout(now, rtt)
                if outcome == "request":
                    self._send(link.build_data(request, CTX_RESOURCE_REQ))
                elif outcome == "failed":
                    link.failed_resources.append((link.incoming.resource_hash, "resource transfer timed out"))
                    link.incoming = None


# ---------------------------------------------------------------------------------------------------------------
# Envelopes

class RawNumber(str):
    """A JSON number kept as the text it was written with."""


def _loads(text):
    return json.loads(text, parse_float=RawNumber, parse_int=RawNumber, parse_constant=RawNumber)


def _canonical(value, out):
    if value is None:
        out.append("null")
    elif value is True:
        out.append("true")
    elif value is False:
        out.append("false")
    elif isinstance(value, RawNumber):
        out.append(str(value))
    elif isinstance(value, int):
        out.append(str(value))
    elif isinstance(value, str):
        out.append(json.dumps(value, ensure_ascii=True))
    elif isinstance(value, list):
        out.append("[")
        for i, item in enumerate(value):
            if i:
                out.append(",")
            _canonical(item, out)
        out.append("]")
    elif isinstance(value, dict):
        out.append("{")
        for i, key in enumerate(sorted(value, key=lambda k: k.encode("utf-8"))):
            if i:
                out.append(",")
            out.append(json.dumps(key, ensure_ascii=True))
            out.append(":")
            _canonical(value[key], out)
        out.append("}")
    else:
        raise TypeError(f"no canonical form for {type(value).__name__}")


def canonical_json(value):
    """Sorted members at every level, no white space, ASCII only (\\u escapes),
    numbers in the text they were read with."""
    out = []
    _canonical(value, out)
    return "".join(out).encode("ascii")


def envelope_canonical_bytes(envelope):
    """The bytes an envelope's signatures cover: its JSON value (body parsed)
    without `signature` and `signature_pqc`, canonical."""
    value = {k: v for k, v in envelope.items() if k not in ("signature", "signature_pqc", "body_text")}
    return canonical_json(value)


def rfc3339(dt):
    """YYYY-MM-DDTHH:MM:SS, a fraction of 3 or 6 digits when not whole, Z."""
    dt = dt.astimezone(timezone.utc)
    text = dt.strftime("%Y-%m-%dT%H:%M:%S")
    if dt.microsecond:
        text += f".{dt.microsecond // 1000:03d}" if dt.microsecond % 1000 == 0 else f".{dt.microsecond:06d}"
    return text + "Z"


_RFC3339 = re.compile(r"^(\d{4})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d):(\d\d)(?:\.(\d+))?\s*([Zz]|UTC|utc|[+-]\d\d:\d\d)$")


def parse_rfc3339(text):
    """(whole seconds since the epoch, nanoseconds) of an RFC 3339 date-time."""
    m = _RFC3339.match(text)
    if not m:
        raise ValueError(f"not an RFC 3339 date-time: {text!r}")
    y, mo, d, h, mi, s = (int(g) for g in m.groups()[:6])
    frac = (m.group(7) or "")[:9].ljust(9, "0")
    offset = m.group(8)
    seconds = int(datetime(y, mo, d, h, mi, s, tzinfo=timezone.utc).timestamp())
    if offset[0] in "+-":
        sign = 1 if offset[0] == "+" else -1
        seconds -= sign * (int(offset[1:3]) * 3600 + int(offset[4:6]) * 60)
    return seconds, int(frac)


def _key_bytes(public):
    if isinstance(public, Ed25519PublicKey):
        return _raw_public(public)
    if isinstance(public, str):
        return base64.b64decode(public, validate=True)
    return bytes(public)


def _verify_ed25519(public, signature, message):
    try:
        Ed25519PublicKey.from_public_bytes(_key_bytes(public)).verify(signature, message)
        return True
    except (InvalidSignature, ValueError):
        return False


def inline_text_envelope(private_key, key_id, recipient_key_id, text, message_id=None, *, sent_at=None, nonce=None,
                         in_reply_to=None, cohort_scope=None):
    """A signed envelope (Ed25519 signature only) of message type InlineText
    from `key_id` to `recipient_key_id`. With a message id (a UUID's text) the
    body is {"message_id":...,"text":...}, else {"text":...}. The nonce is a
    fresh version-4 UUID's 16 bytes unless given."""
    body = {"text": text} if message_id is None else {"message_id": str(message_id), "text": text}
    return signed_envelope(private_key, key_id, recipient_key_id, "InlineText", body, sent_at=sent_at, nonce=nonce,
                           in_reply_to=in_reply_to, cohort_scope=cohort_scope)


def signed_envelope(private_key, key_id, recipient_key_id, message_type, body, *, sent_at=None, nonce=None,
                    in_reply_to=None, cohort_scope=None):
    """Any envelope: `body` a JSON value (written compactly, members in name
    order) or a JSON text taken as it is. `cohort_scope`, when given, is the
    scope the envelope claims, a JSON value ({"kind": "family"})."""
    body_text = body if isinstance(body, str) else json.dumps(body, sort_keys=True, separators=(",", ":"),
                                                              ensure_ascii=False)
    nonce = uuid.uuid4().bytes if nonce is None else bytes(nonce)
    if len(nonce) != 16:
        raise ValueError("a nonce is 16 bytes")
    sent_at = rfc3339(sent_at or datetime.now(timezone.utc))
    value = {"wendril_schema_version": "v1_0_0", "signing_key_id": key_id, "destination_key_id": recipient_key_id,
             "message_type": message_type, "sent_at": sent_at, "nonce": list(nonce), "body": _loads(body_text)}
    if in_reply_to is not None:
        if len(in_reply_to) != 32:
            raise ValueError("in_reply_to is 32 bytes")
        value["in_reply_to"] = list(in_reply_to)
    if cohort_scope is not None:
        value["cohort_scope"] = cohort_scope
    signature = base64.b64encode(private_key.sign(envelope_canonical_bytes(value))).decode()

    def s(x):
        return json.dumps(x, ensure_ascii=False)
    parts = ['"wendril_schema_version":"v1_0_0"', f'"signing_key_id":{s(key_id)}',
             f'"destination_key_id":{s(recipient_key_id)}', f'"message_type":{s(message_type)}',
             f'"sent_at":{s(sent_at)}', f'"nonce":[{",".join(str(b) for b in nonce)}]', f'"body":{body_text}',
             f'"signature":{s(signature)}']
    if in_reply_to is not None:
        parts.append(f'"in_reply_to":[{",".join(str(b) for b in in_reply_to)}]')
    if cohort_scope is not None:
        parts.append(f'"cohort_scope":{json.dumps(cohort_scope, separators=(",", ":"), ensure_ascii=False)}')
    return ("{" + ",".join(parts) + "}").encode()


def _members(text):
    """The top-level members of a JSON object text: name -> exact value text."""
    decoder, ws = json.JSONDecoder(), re.compile(r"\s*")
    i = ws.match(text, 0).end()
    if text[i:i + 1] != "{":
        raise ValueError("an envelope is a JSON object")
    i = ws.match(text, i + 1).end()
    members = {}
    if text[i:i + 1] == "}":
        return members, i + 1
    while True:
        name, i = decoder.raw_decode(text, i)
        i = ws.match(text, i).end()
        if text[i:i + 1] != ":":
            raise ValueError("expected ':'")
        i = ws.match(text, i + 1).end()
        start = i
        _, i = decoder.raw_decode(text, i)
        if name in members:
            raise ValueError(f"duplicate field `{name}`")
        members[name] = text[start:i]
        i = ws.match(text, i).end()
        if text[i:i + 1] == ",":
            i = ws.match(text, i + 1).end()
            continue
        if text[i:i + 1] == "}":
            return members, i + 1
        raise ValueError("expected ',' or '}'")


ENVELOPE_MEMBERS = ("wendril_schema_version", "signing_key_id", "destination_key_id", "message_type", "sent_at",
                    "nonce", "body", "signature", "signature_pqc", "in_reply_to", "testimonial_witness",
                    "key_boundary_scope", "cohort_scope")


def parse_envelope(data):
    """An envelope's members as a dict (the body parsed; numbers as their
    text), plus "body_text" (the body exactly as written) and
    "body_sha256" (its hash, hex). Unknown members are dropped; a missing
    required one is an error."""
    text = data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else data
    members, end = _members(text)
    if text[end:].strip():
        raise ValueError("trailing characters")
    out = {}
    for name in ENVELOPE_MEMBERS:
        if name in members:
            value = _loads(members[name])
            if value is not None:
                out[name] = value
    for name in ENVELOPE_MEMBERS[:8]:
        if name not in out:
            raise ValueError(f"missing field `{name}`")
    for name in ("nonce", "in_reply_to"):
        if name in out:
            out[name] = bytes(int(b) for b in out[name])
    out["body_text"] = members["body"]
    out["body_sha256"] = hashlib.sha256(members["body"].encode("utf-8")).hexdigest()
    return out


def verify_envelope(envelope, public_key):
    """Whether the envelope's Ed25519 signature verifies under `public_key`
    (raw bytes, base64 text or an Ed25519PublicKey)."""
    if isinstance(envelope, (bytes, bytearray, str)):
        envelope = parse_envelope(envelope)
    value = {k: v for k, v in envelope.items() if k not in ("body_sha256",)}
    for name in ("nonce", "in_reply_to"):
        if name in value:
            value[name] = list(value[name])
    try:
        signature = base64.b64decode(envelope["signature"], validate=True)
    except ValueError:
        return False
    return _verify_ed25519(public_key, signature, envelope_canonical_bytes(value))


def body_sha256(envelope_bytes):
    """SHA-256 of an envelope's exact body text (what an acknowledgement's
    in_reply_to names)."""
    return bytes.fromhex(parse_envelope(envelope_bytes)["body_sha256"])


def _lv(data):
    return struct.pack(">Q", len(data)) + data


def delivery_attestation_signing_bytes(body, refusal=False):
    """The bytes a DeliveryAttestation's (or, with refusal, a
    DeliveryRefusalAttestation's) own signatures cover."""
    digest = base64.b64decode(body["announcement_canonical_hash_base64"], validate=True)
    if len(digest) != 32:
        raise ValueError("announcement_canonical_hash_base64 must decode to 32 bytes")
    seconds, nanos = parse_rfc3339(body["refused_at" if refusal else "received_at"])
    out = (b"wendril-delivery-refusal-attestation-v1" if refusal else b"wendril-delivery-attestation-v1")
    out += _lv(body["announcement_id"].encode()) + digest + _lv(body["peer_key_id"].encode())
    out += _lv(body["peer_pubkey_ed25519_base64"].encode())
    out += struct.pack(">q", seconds * 1000 + nanos // 1000000) + _lv(body["transport_id"].encode())
    if refusal:
        reason = body["refusal_reason"]
        ordered = {"kind": reason["kind"], **{k: v for k, v in reason.items() if k != "kind"}}
        out += _lv(json.dumps(ordered, separators=(",", ":"), default=str).encode())
    return out


def verify_delivery_attestation(body, refusal=False):
    """Whether the record's classical signature verifies under the key it names."""
    signature = base64.b64decode(body["signature_classical_base64"], validate=True)
    return _verify_ed25519(body["peer_pubkey_ed25519_base64"], signature,
                           delivery_attestation_signing_bytes(body, refusal))


def announcement_id(body_text):
    """The UUID a delivery attestation names an announcement by: the first 16
    bytes of the body text's SHA-256, made a version-4 UUID."""
    b = bytearray(sha256(body_text.encode() if isinstance(body_text, str) else body_text)[:16])
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(b)))


ANNOUNCE_ATTESTATION_TAG = b"wendril/announce-attestation/v1"


def announce_attestation_signing_bytes(transport_ed25519_public, key_id, epoch):
    key_id = key_id.encode()
    return ANNOUNCE_ATTESTATION_TAG + _lv(bytes(transport_ed25519_public)) + _lv(key_id) + struct.pack(">Q", epoch)


def announce_attestation(transport_ed25519_public, key_id, federation_private, epoch=0):
    """The app data of an announce that binds a mesh transport identity to a
    federation key: compact JSON, signed by the federation key."""
    signature = federation_private.sign(announce_attestation_signing_bytes(transport_ed25519_public, key_id, epoch))
    return json.dumps({
        "transport_identity_pubkey": base64.b64encode(bytes(transport_ed25519_public)).decode(),
        "federation_key_id": key_id,
        "federation_pubkey_ed25519_base64": base64.b64encode(_raw_public(federation_private.public_key())).decode(),
        "epoch": epoch,
        "signature": base64.b64encode(signature).decode(),
    }, separators=(",", ":"), ensure_ascii=False).encode()


def parse_announce_attestation(app_data):
    try:
        value = json.loads(bytes(app_data).decode())
    except (UnicodeDecodeError, json.JSONDecodeError) as e:
        raise ValueError(f"attestation parse: deserialize: {e}") from e
    if not isinstance(value, dict):
        raise ValueError("attestation parse: not an object")
    for name in ("transport_identity_pubkey", "federation_key_id", "federation_pubkey_ed25519_base64", "epoch",
                 "signature"):
        if name not in value:
            raise ValueError(f"attestation parse: missing field `{name}`")
    return value


def verify_announce_attestation(attestation, federation_public):
    if isinstance(attestation, (bytes, bytearray)):
        attestation = parse_announce_attestation(attestation)
    transport_key = base64.b64decode(attestation["transport_identity_pubkey"], validate=True)
    signature = base64.b64decode(attestation["signature"], validate=True)
    if len(transport_key) != 32 or len(signature) != 64:
        return False
    return _verify_ed25519(federation_public, signature, announce_attestation_signing_bytes(
        transport_key, attestation["federation_key_id"], int(attestation["epoch"])))


def delivery_answer_body(private_key, key_id, body_sha256_32, refusal_reason=None, at=None):
    """The body of a DeliveryAttestation (or, given a refusal reason, a DeliveryRefusalAttestation) that `key_id`
    makes of the envelope whose body hashes to `body_sha256_32`: the record's members, its classical signature
    over its signing bytes made with `private_key`, no post-quantum half."""
    body = {
        "announcement_id": announcement_id_of_hash(body_sha256_32),
        "announcement_canonical_hash_base64": base64.b64encode(bytes(body_sha256_32)).decode(),
        "peer_key_id": key_id,
        "peer_pubkey_ed25519_base64": base64.b64encode(_raw_public(private_key.public_key())).decode(),
        "refused_at" if refusal_reason is not None else "received_at": rfc3339(at or datetime.now(timezone.utc)),
        "transport_id": "telvane",
    }
    if refusal_reason is not None:
        body["refusal_reason"] = refusal_reason
    signing = delivery_attestation_signing_bytes(body, refusal=refusal_reason is not None)
    body["signature_classical_base64"] = base64.b64encode(private_key.sign(signing)).decode()
    return body


def announcement_id_of_hash(digest):
    b = bytearray(bytes(digest)[:16])
    b[6] = (b[6] & 0x0F) | 0x40
    b[8] = (b[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(b)))


# ---------------------------------------------------------------------------------------------------------------
# A relay that delays and loses frames

class SlowLossyRelay:
    """A TCP relay on loopback between a mesh peer and a node's TCP server: every frame is held `delay` seconds on
    its way, each way (a round trip of twice that), and those `drop(packet, towards_node)` names are lost; one that
    `cut(packet, towards_node)` names is lost and its connection ended at once, both ways, what was held for either
    side with it (each kept in `cuts`), as a connection that fails under a frame; a peer may dial again. Frames
    are deframed and read as the protocol frames them (HDLC), in order. A connection one side ends is ended on the
    other once what was held for it went out, as a TCP path through a proxy ends (a node killed is seen gone by its
    peer), and a peer dialling while the node does not listen is closed at once and may dial again. Threads: per
    connection a reader and a writer each way, all daemons, ended by close()."""

    def __init__(self, node_port, delay, drop, cut=None):
        self.node_port, self.delay, self.drop = node_port, delay, drop
        self.cut = cut or (lambda packet, towards_node: False)
        self.dropped, self.cuts = [], []
        self.connections = 0
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._sockets = [self._listener]
        self._stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self._stop.set()
        for s in self._sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def _accept(self):
        while not self._stop.is_set():
            try:
                peer, _ = self._listener.accept()
            except OSError:
                return
            try:
                node = socket.create_connection(("127.0.0.1", self.node_port))
            except OSError:
                peer.close()
                continue
            self._sockets += [peer, node]
            self.connections += 1
            for source, sink, towards_node in ((peer, node, True), (node, peer, False)):
                held = queue.Queue()
                threading.Thread(target=self._read, args=(source, held, towards_node, (peer, node)),
                                 daemon=True).start()
                threading.Thread(target=self._write, args=(sink, held), daemon=True).start()

    def _read(self, source, held, towards_node, connection):
        deframer = Deframer()
        while True:
            try:
                chunk = source.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                held.put(None)
                return
            for raw in deframer.feed(chunk):
                try:
                    packet = Packet.unpack(raw)
                except PacketError:
                    packet = None
                if packet is not None and self.cut(packet, towards_node):
                    self.cuts.append(packet)
                    for end in connection:
                        try:
                            end.shutdown(socket.SHUT_RDWR)
                        except OSError:
                            pass
                    held.put(None)
                    return
                if packet is not None and self.drop(packet, towards_node):
                    self.dropped.append(packet)
                    continue
                held.put((time.monotonic() + self.delay, hdlc_frame(raw)))

    @staticmethod
    def _write(sink, held):
        while True:
            item = held.get()
            if item is None:
                try:
                    sink.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            due, frame = item
            time.sleep(max(0.0, due - time.monotonic()))
            try:
                sink.sendall(frame)
            except OSError:
                return


# ---------------------------------------------------------------------------------------------------------------
# The replay window of inbound dispatch

class ReplayWindow:
    """The pairs of a signing key id and a nonce dispatch has seen: a pair seen again within `window` seconds of
    its first sight is a replay, refused before any signature check. At most `capacity` pairs are kept, the oldest
    displaced first; a pair is not refreshed by being seen again."""

    def __init__(self, window=300, capacity=100_000):
        self.window, self.capacity = window, max(capacity, 1)
        self._entries = collections.deque()   # (time recorded, key, nonce), oldest first
        self._index = set()

    def seen(self, key, nonce):
        """True for a replay; else the pair is recorded now and False."""
        now = time.time()
        while self._entries and self._entries[0][0] < now - self.window:
            _, k, n = self._entries.popleft()
            self._index.discard((k, n))
        pair = (bytes(key), bytes(nonce))
        if pair in self._index:
            return True
        if len(self._entries) >= self.capacity:
            _, k, n = self._entries.popleft()
            self._index.discard((k, n))
        self._entries.append((now, *pair))
        self._index.add(pair)
        return False


# ---------------------------------------------------------------------------------------------------------------
# A durable outbound queue

class DurableQueue:
    """The durable outbound queue of a sender that knows acknowledgements only as the envelope protocol describes
    them. A row holds an envelope's exact bytes and the SHA-256 of its body text. Each attempt opens a new link to
    the destination and hands the bytes over as one resource; once the receiver proved it whole, the row awaits
    its acknowledgement, for at most `ack_timeout` seconds. ANY envelope signed by the row's destination (its
    signature verified with the destination's key), of any message type, whose in_reply_to holds the row's body
    hash, settles the row delivered: its message type and body play no part. Nothing else does. A row whose wait
    ran out goes back to pending, due `retry_delay` seconds later, and the same bytes go again; a send that failed
    (no link, no proof) is due again after a back-off that doubles from `backoff` up to `backoff_max` seconds. A
    row whose `max_attempts` attempts are spent is abandoned once its last one fails or waits out.

    One worker thread sends, matches and sweeps; it takes every resource that arrives at the peer (each kept in
    `answers`, with whether it settled a row). With a `replay_window`, an envelope whose signing key id and nonce
    it holds already is refused before anything else, as inbound dispatch refuses a replay: counted in
    `verify_failures` ("replay_detected", what the dispatch logs at ERROR as "verify rejected") and matched with no
    row. close() stops it."""

    def __init__(self, peer, ack_timeout=60, retry_delay=60, backoff=1, backoff_max=60, max_attempts=20,
                 replay_window=None):
        self.peer = peer
        self.ack_timeout, self.retry_delay = ack_timeout, retry_delay
        self.backoff, self.backoff_max, self.max_attempts = backoff, backoff_max, max_attempts
        self.replay_window = replay_window
        self._lock = threading.Condition()
        self._rows = {}
        self.answers = []               # (parsed envelope, the row id it settled or None), in arrival order
        self.verify_failures = []       # (reason, parsed envelope) of every envelope its dispatch refused
        self.errors = []
        self._stop = threading.Event()
        self._worker = threading.Thread(target=self._run, name=f"{peer.name}-queue", daemon=True)
        self._worker.start()

    def enqueue(self, destination_key_id, destination_hash, destination_public, envelope_bytes):
        """A row for `envelope_bytes` to the destination (its mesh destination hash, and the federation public key
        its acknowledgements are checked with), due now. Returns the row's id."""
        row_id = str(uuid.uuid4())
        with self._lock:
            self._rows[row_id] = {
                "destination_key_id": destination_key_id, "destination_hash": bytes(destination_hash),
                "destination_public": destination_public, "envelope_bytes": bytes(envelope_bytes),
                "body_sha256": body_sha256(envelope_bytes), "status": "pending", "attempt_count": 0,
                "next_attempt_after": time.monotonic(), "transport_delivered_at": None, "last_error": None,
                "ack_envelope_bytes": None,
            }
            self._lock.notify_all()
        return row_id

    def row(self, row_id):
        with self._lock:
            return dict(self._rows[row_id])

    def wait(self, row_id, statuses=("delivered", "abandoned"), timeout=60):
        """The row once its status is one of `statuses`, or as it stands after `timeout`."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while self._rows[row_id]["status"] not in statuses:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._lock.wait(min(left, 0.2))
            return dict(self._rows[row_id])

    def close(self):
        self._stop.set()
        self._worker.join(timeout=30)

    # ---- the worker

    def _run(self):
        while not self._stop.is_set():
            try:
                self._take_answers()
                self._sweep()
                due = self._claim()
                if due is None:
                    self._stop.wait(0.05)
                else:
                    self._attempt(due)
            except Exception as e:  # noqa: BLE001 - the worker outlives one bad step
                self.errors.append(f"{type(e).__name__}: {e}")

    def _take_answers(self):
        while self._take_answer(timeout=0):
            pass

    def _take_answer(self, timeout):
        """Takes the next resource that arrived at the peer, within `timeout`: an acknowledgement settles the row
        awaiting it. False when none came."""
        got = self.peer.received(timeout=timeout)
        if got is None:
            return False
        _, data = got
        try:
            env = parse_envelope(data)
        except (ValueError, UnicodeDecodeError):
            return True
        settled = None
        with self._lock:
            if self.replay_window is not None and self.replay_window.seen(env["signing_key_id"].encode(),
                                                                            env["nonce"]):
                self.verify_failures.append(("replay_detected", env))
                self.answers.append((env, None))
                self._lock.notify_all()
                return True
            if env.get("in_reply_to") is not None:
                for row_id, row in self._rows.items():
                    if row["status"] == "awaiting_ack" and row["body_sha256"] == env["in_reply_to"] and \
                            row["destination_key_id"] == env["signing_key_id"] and \
                            verify_envelope(env, row["destination_public"]):
                        row["status"], row["ack_envelope_bytes"] = "delivered", bytes(data)
                        settled = row_id
                        break
            self.answers.append((env, settled))
            self._lock.notify_all()
        return True

    def _sweep(self):
        now = time.monotonic()
        with self._lock:
            for row in self._rows.values():
                if row["status"] == "awaiting_ack" and now - row["transport_delivered_at"] > self.ack_timeout:
                    row["last_error"] = "ack_timeout"
                    self._again(row, now + self.retry_delay)

    def _again(self, row, due):
        if row["attempt_count"] >= self.max_attempts:
            row["status"] = "abandoned"
        else:
            row["status"], row["next_attempt_after"] = "pending", due
        self._lock.notify_all()

    def _claim(self):
        now = time.monotonic()
        with self._lock:
            due = [(r["next_attempt_after"], row_id) for row_id, r in self._rows.items()
                   if r["status"] == "pending" and r["next_attempt_after"] <= now]
            if not due:
                return None
            row_id = min(due)[1]
            row = self._rows[row_id]
            row["status"] = "sending"
            row["attempt_count"] += 1
            return row_id, dict(row)

    def _attempt(self, claimed):
        row_id, row = claimed
        failure = None
        try:
            link = self.peer.open_link(row["destination_hash"], timeout=30)
            if not self._send(link, row["envelope_bytes"]):
                failure = "no proof"
        except (TimeoutError, ConnectionError) as e:
            failure = str(e)
        now = time.monotonic()
        with self._lock:
            live = self._rows[row_id]
            if failure is None:
                live["status"], live["transport_delivered_at"] = "awaiting_ack", now
                self._lock.notify_all()
                return
            live["last_error"] = failure
            self._again(live, now + min(self.backoff * 2 ** (live["attempt_count"] - 1), self.backoff_max))

    def _send(self, link, envelope_bytes):
        return link.send_resource(envelope_bytes, timeout=60)


class ProtocolQueue(DurableQueue):
    """A DurableQueue as the queue, its inbound dispatch and its mesh transport of the protocol's description work
    together: the transport's send hands the envelope over as a resource and looks every 100 ms whether its proof
    came, until it did (or 120 s passed); only then does the row await its acknowledgement. Answers are taken as
    they arrive, on a thread of their own, as inbound dispatch takes every envelope, replays refused first (its
    replay window: 300 s and 100,000 pairs unless given), and an acknowledgement matches only a row in awaiting_ack:
    one that arrives while its row is still being sent matches nothing and is dropped."""

    POLL = 0.1

    def __init__(self, peer, **kwargs):
        kwargs.setdefault("replay_window", ReplayWindow())
        super().__init__(peer, **kwargs)
        self._answers = threading.Thread(target=self._take_answers_as_they_come, name=f"{peer.name}-dispatch",
                                         daemon=True)
        self._answers.start()

    def close(self):
        super().close()
        self._answers.join(timeout=30)

    def _take_answers(self):
        pass  # taken by the dispatch thread as they come

    def _take_answers_as_they_come(self):
        while not self._stop.is_set():
            self._take_answer(timeout=0.05)

    def _send(self, link, envelope_bytes):
        resource_hash = link.send_resource(envelope_bytes, wait=False)
        if resource_hash is False:
            return False
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            with self.peer._lock:
                done = link.outgoing_done.get(resource_hash)
                closed = link.state == CLOSED
            if done is not None:
                return done
            if closed:
                return False
            time.sleep(self.POLL)
        return False

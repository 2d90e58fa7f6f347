"""The independent mesh node of mesh_peer.py: its codec against worked
examples made by hand from the protocol's description (so a fault of the
node shows here, not as a failure of ours), and the node against our node on
loopback: announce heard, link up, a resource's proof back, an InlineText
handled."""

import asyncio
import base64
import bz2
import hashlib
import hmac
import json
import os
import struct
import time
import uuid
from datetime import datetime, timedelta, timezone

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import mesh_peer as mp

DEST = bytes(range(16))
KEY = bytes(range(64))  # HMAC key 00..1f, AES key 20..3f


def sha(data):
    return hashlib.sha256(data).digest()


# ---------------------------------------------------------------------------------------------------------------
# Packets

@pytest.mark.parametrize("packet, flags, size", [
    # link request, direct: single, link request; 19 + 64 keys + 3 signalling
    (mp.Packet(mp.LINKREQUEST, DEST, bytes(67)), 0x02, 86),
    # link request through a transport: header 2, transport, single, link request; 16 more for the transport id
    (mp.Packet(mp.LINKREQUEST, DEST, bytes(67), header_type=mp.HEADER_2, transport_type=mp.TRANSPORT,
               transport_id=bytes(16)), 0x52, 102),
    # link proof: link, proof, context 0xFF; 64 signature + 32 key + 3 signalling
    (mp.Packet(mp.PROOF, DEST, bytes(99), context=mp.CTX_LRPROOF, destination_type=mp.LINK), 0x0F, 118),
    # keep-alive: link, data, one byte
    (mp.Packet(mp.DATA, DEST, b"\xff", context=mp.CTX_KEEPALIVE, destination_type=mp.LINK), 0x0C, 20),
    # data with a context other than None carries the context flag
    (mp.Packet(mp.DATA, DEST, b"", context=mp.CTX_REQUEST, destination_type=mp.LINK, context_flag=1), 0x2C, 19),
    # announce of a single destination, no ratchet: 64 + 10 + 10 + 64
    (mp.Packet(mp.ANNOUNCE, DEST, bytes(148)), 0x01, 167),
    # a path request: plain, data
    (mp.Packet(mp.DATA, DEST, bytes(32), destination_type=mp.PLAIN), 0x08, 51),
])
def test_packet_header_fields(packet, flags, size):
    raw = packet.pack()
    assert raw[0] == flags and len(raw) == size
    back = mp.Packet.unpack(raw)
    assert (back.packet_type, back.destination_type, back.header_type, back.context, back.data) == \
        (packet.packet_type, packet.destination_type, packet.header_type, packet.context, packet.data)
    assert back.pack() == raw


@pytest.mark.parametrize("raw, outcome", [
    (bytes(18), "packet too short"),
    (bytes(19), b""),
    (bytes([0x40]) + bytes(33), "packet too short"),
    (bytes([0x40]) + bytes(34), b""),
    (bytes(18) + b"\x0f", "invalid context byte"),
    (bytes(18) + b"\xf9", "invalid context byte"),
    (bytes(18) + b"\x0e" + b"x", b"x"),
    (bytes(18) + b"\xfa" + b"y", b"y"),
])
def test_unpack_edges(raw, outcome):
    if isinstance(outcome, str):
        with pytest.raises(mp.PacketError, match=outcome):
            mp.Packet.unpack(raw)
    else:
        assert mp.Packet.unpack(raw).data == outcome


def test_flags_0xff_unpack_to_every_field_set_and_pack_back():
    raw = bytes([0xFF, 7]) + bytes(range(16)) + DEST + b"\xfe" + b"payload"
    p = mp.Packet.unpack(raw)
    assert (p.ifac_flag, p.header_type, p.context_flag, p.transport_type, p.destination_type, p.packet_type,
            p.transport_id, p.destination, p.hops) == (1, 1, 1, 1, 3, 3, bytes(range(16)), DEST, 7)
    assert p.pack() == raw


def test_hash_ignores_hops_transport_id_header_type_and_flag_bits_7_and_5():
    p = mp.Packet(mp.DATA, DEST, b"abc", destination_type=mp.LINK)
    raw = p.pack()
    # By hand: the flags byte masked to its low nibble, then destination, context and data.
    assert mp.hashable_part(raw) == bytes([0x0C]) + DEST + b"\x00abc"
    assert mp.packet_hash(raw) == sha(bytes([0x0C]) + DEST + b"\x00abc")
    variants = [bytes([raw[0], 9]) + raw[2:],
                bytes([raw[0] | 0x40 | 0x10, 3]) + bytes(16) + raw[2:],
                bytes([raw[0] | 0x80 | 0x20]) + raw[1:]]
    for v in variants:
        assert mp.packet_hash(v) == mp.packet_hash(raw)
    assert mp.hashable_part(b"\x01") == b""


def test_link_id_leaves_out_the_signalling_bytes_and_the_header_form():
    keys = os.urandom(64)
    direct = mp.Packet(mp.LINKREQUEST, DEST, keys + mp.DEFAULT_SIGNALLING).pack()
    via = mp.Packet(mp.LINKREQUEST, DEST, keys + mp.DEFAULT_SIGNALLING, header_type=mp.HEADER_2,
                    transport_type=mp.TRANSPORT, transport_id=os.urandom(16)).pack()
    bare = mp.Packet(mp.LINKREQUEST, DEST, keys).pack()
    expected = sha(bytes([0x02]) + DEST + b"\x00" + keys)[:16]
    assert mp.link_id_from_request(direct) == mp.link_id_from_request(via) == mp.link_id_from_request(bare) \
        == expected


# ---------------------------------------------------------------------------------------------------------------
# Framing

@pytest.mark.parametrize("chunks, packets", [
    ([bytes.fromhex("7e017d5e027d5d037e")], [bytes.fromhex("017e027d03")]),
    ([bytes.fromhex("7e417e427e")], [b"A"]),          # after a frame the deframer is outside one: 42 is dropped
    ([bytes.fromhex("7e417e7e427e")], [b"A", b"B"]),
    ([bytes.fromhex("7e017d"), bytes.fromhex("5e027e")], [bytes.fromhex("017e02")]),  # split inside an escape
    ([bytes.fromhex("7e7e7e")], []),
    ([b"junk" + bytes.fromhex("7e41427e")], [b"AB"]),  # bytes before the first flag are dropped
])
def test_deframing(chunks, packets):
    d = mp.Deframer()
    out = []
    for c in chunks:
        out += d.feed(c)
    assert out == packets


def test_framing_escapes_flag_and_escape_bytes():
    assert mp.hdlc_frame(bytes.fromhex("017e027d03")) == bytes.fromhex("7e017d5e027d5d037e")
    assert mp.hdlc_frame(b"") == b"\x7e\x7e"
    data = os.urandom(3000)
    assert mp.Deframer().feed(mp.hdlc_frame(data)) == [data]


# ---------------------------------------------------------------------------------------------------------------
# Tokens and key derivation

def test_hkdf_is_rfc5869_with_empty_info():
    # RFC 5869, test case 3 (SHA-256, empty salt and info).
    assert mp.hkdf(bytes([0x0B]) * 22, b"", 42).hex() == (
        "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8")


@pytest.mark.parametrize("plaintext, length", [(b"", 64), (b"x" * 15, 64), (b"x" * 16, 80), (b"x" * 31, 80)])
def test_token_layout_under_a_fixed_key(plaintext, length):
    iv = bytes(range(100, 116))
    token = mp.token_encrypt(KEY, plaintext, iv)
    assert len(token) == length and token[:16] == iv
    # The tag: HMAC-SHA256 under key bytes 0..32 over IV and ciphertext.
    assert token[-32:] == hmac.new(KEY[:32], token[:-32], hashlib.sha256).digest()
    # CBC by hand over single-block AES under key bytes 32..64: P_i = D(C_i) xor C_(i-1), then PKCS#7.
    block = Cipher(algorithms.AES(KEY[32:]), modes.ECB()).decryptor()
    prev, plain = iv, b""
    body = token[16:-32]
    for i in range(0, len(body), 16):
        c = body[i:i + 16]
        plain += bytes(a ^ b for a, b in zip(block.update(c), prev))
        prev = c
    pad = 16 - len(plaintext) % 16
    assert plain == plaintext + bytes([pad]) * pad
    assert mp.token_decrypt(KEY, token) == plaintext


def test_token_refuses_any_changed_byte_and_bad_padding():
    token = mp.token_encrypt(KEY, b"the quick brown fox", bytes(16))
    for i in (0, 15, 16, len(token) - 33, len(token) - 1):
        bad = bytearray(token)
        bad[i] ^= 1
        with pytest.raises(mp.TokenError):
            mp.token_decrypt(KEY, bytes(bad))
    with pytest.raises(mp.TokenError):
        mp.token_decrypt(KEY, token[:63])
    # A block whose last byte is 0 or 17 (a correct tag over it): refused at the padding.
    for last in (0, 17):
        enc = Cipher(algorithms.AES(KEY[32:]), modes.CBC(bytes(16))).encryptor()
        ct = enc.update(bytes(15) + bytes([last])) + enc.finalize()
        signed = bytes(16) + ct
        with pytest.raises(mp.TokenError):
            mp.token_decrypt(KEY, signed + hmac.new(KEY[:32], signed, hashlib.sha256).digest())


def test_identity_hash_proof_and_identity_ciphertext():
    ident = mp.Identity.generate()
    assert ident.hash == sha(ident.x25519_public + ident.ed25519_public)[:16]
    assert mp.Identity.from_private_bytes(ident.private_bytes).public_bytes == ident.public_bytes
    h = os.urandom(32)
    proof = ident.prove(h)
    assert len(proof) == 96 and ident.validate_proof(proof, h)
    assert not ident.validate_proof(proof + b"\x00", h) and not ident.validate_proof(proof, os.urandom(32))
    assert ident.decrypt(ident.encrypt_for(b"secret")) == b"secret"
    with pytest.raises(ValueError, match="Invalid key length"):
        mp.Identity.from_public_bytes(bytes(63))


# ---------------------------------------------------------------------------------------------------------------
# Destinations and announces

def test_name_and_destination_hashes():
    assert mp.name_hash("app") == sha(b"app")[:10]
    assert mp.name_hash("app", "a", "b") == sha(b"app.a.b")[:10]
    ident = mp.Identity.generate()
    assert mp.transport_destination_hash(ident.public_bytes) == sha(sha(b"quelm.wendril")[:10] + ident.hash)[:16]
    assert mp.PATH_REQUEST_DESTINATION == sha(sha(b"rnstransport.path.request")[:10])[:16]


def announce_packet(ident, app_data=b""):
    return mp.Packet.unpack(mp.build_announce(ident, "quelm", ["wendril"], app_data).pack())


@pytest.mark.parametrize("change, error", [
    (None, None),
    (lambda p: setattr(p, "data", p.data[:147]), "Announce payload too short"),
    (lambda p: setattr(p, "destination", bytes(16)), "Destination hash mismatch"),
    (lambda p: setattr(p, "data", p.data[:100] + bytes([p.data[100] ^ 1]) + p.data[101:]),
     "Signature verification failed"),
    (lambda p: setattr(p, "data", p.data + b"more"), "Signature verification failed"),  # app data not signed
])
def test_announce_checks(change, error):
    ident = mp.Identity.generate()
    p = announce_packet(ident)
    assert len(p.data) == 148
    if change:
        change(p)
    if error is None:
        a = mp.parse_announce(p)
        mp.validate_announce(a)
        assert a.public_key == ident.public_bytes and a.app_data == b"" and a.ratchet is None
        assert abs(a.emission_time - time.time()) < 5
    else:
        with pytest.raises(mp.AnnounceError, match=error):
            mp.validate_announce(mp.parse_announce(p))


def test_announce_context_flag_means_a_ratchet():
    p = mp.Packet(mp.ANNOUNCE, DEST, bytes(179), context_flag=1)
    with pytest.raises(mp.AnnounceError, match="too short"):
        mp.parse_announce(p)
    p.context_flag = 0
    assert len(mp.parse_announce(p).app_data) == 31


def test_path_request_of_a_node_that_forwards_for_nobody():
    raw = mp.path_request_packet(DEST, bytes(16) + b"").pack()
    assert raw[0] == 0x08 and raw[2:18] == mp.PATH_REQUEST_DESTINATION and raw[18] == 0
    assert raw[19:] == DEST + bytes(16)


# ---------------------------------------------------------------------------------------------------------------
# MessagePack subset and advertisements

@pytest.mark.parametrize("value, size", [(127, 1), (128, 2), (255, 2), (256, 3), (65535, 3), (65536, 5),
                                         (2 ** 32 - 1, 5), (2 ** 32, 9)])
def test_write_uint_shortest_form(value, size):
    out = mp.write_uint(value)
    assert len(out) == size and mp._Reader(out).value() == value


@pytest.mark.parametrize("n, marker", [(0, 0xC4), (255, 0xC4), (256, 0xC5), (65535, 0xC5), (65536, 0xC6)])
def test_write_bin_marker(n, marker):
    out = mp.write_bin(bytes(n))
    assert out[0] == marker and mp._Reader(out).value() == bytes(n)


def advertisement(**kw):
    base = dict(transfer_size=1056, data_size=1000, num_parts=3, resource_hash=bytes(range(32)),
                random_hash=b"rand", plain_hash=bytes(32), hashmap=b"abcdefghijkl")
    return mp.ResourceAdvertisement(**{**base, **kw})


def test_advertisement_bytes_by_hand():
    packed = advertisement().pack()
    expected = (b"\x8b" + b"\xa1t" + b"\xcd\x04\x20" + b"\xa1d" + b"\xcd\x03\xe8" + b"\xa1n\x03"
                + b"\xa1h\xc4\x20" + bytes(range(32)) + b"\xa1r\xc4\x04rand" + b"\xa1o\xc4\x20" + bytes(32)
                + b"\xa1i\x01" + b"\xa1l\x01" + b"\xa1q\xc0" + b"\xa1f\x01" + b"\xa1m\xc4\x0cabcdefghijkl")
    assert packed == expected


@pytest.mark.parametrize("adv", [
    advertisement(),
    advertisement(request_id=b"", hashmap=b""),
    advertisement(request_id=os.urandom(16), compressed=True, split=True, is_request=True, is_response=True,
                  has_metadata=True),
])
def test_advertisement_round_trip(adv):
    assert mp.ResourceAdvertisement.unpack(adv.pack()) == adv


def test_advertisement_decoder_rules():
    packed = advertisement().pack()
    # Any order, extra keys with nested values: read. Extra key "x" (one letter outside the eleven) and "zz".
    reordered = b"\x8d" + b"\xa2zz\x92\x01\x81\xa1a\x02" + b"\xa1x\xc0" + packed[1:]
    assert mp.ResourceAdvertisement.unpack(reordered) == advertisement()
    # An extra value outside the subset (ext 8), a missing "q", a map16: refused.
    with pytest.raises(ValueError):
        mp.ResourceAdvertisement.unpack(b"\x8c\xa1x\xc7\x01\x00\x00" + packed[1:])
    without_q = packed.replace(b"\xa1q\xc0", b"")
    with pytest.raises(ValueError, match="lacks"):
        mp.ResourceAdvertisement.unpack(b"\x8a" + without_q[1:])
    with pytest.raises(ValueError):
        mp.ResourceAdvertisement.unpack(b"\xde\x00\x0b" + packed[1:])
    # "f" = 0xFF sets all six flags; "n" as uint64 5 000 000 000 keeps its low 32 bits.
    flags = mp.ResourceAdvertisement.unpack(packed.replace(b"\xa1f\x01", b"\xa1f\xcc\xff"))
    assert all((flags.encrypted, flags.compressed, flags.split, flags.is_request, flags.is_response,
                flags.has_metadata))
    big = mp.ResourceAdvertisement.unpack(packed.replace(b"\xa1n\x03", b"\xa1n\xcf" + (5000000000).to_bytes(8, "big")))
    assert big.num_parts == 705032704


@pytest.mark.parametrize("payload, outcome", [
    (bytes(32), "invalid"),
    (b"\xff" + bytes(35), "invalid"),
    (b"\x00" + bytes(33), (False, None, bytes(32), [])),              # a trailing remainder under 4 is ignored
    (b"\xff" + b"last" + bytes(32) + b"aaaabbbb", (True, b"last", bytes(32), [b"aaaa", b"bbbb"])),
])
def test_part_request_layout(payload, outcome):
    if outcome == "invalid":
        with pytest.raises(mp.ResourceError):
            mp.parse_part_request(payload)
    else:
        assert mp.parse_part_request(payload) == outcome


# ---------------------------------------------------------------------------------------------------------------
# Resources

def test_outgoing_resource_sizes_by_hand():
    r = mp.OutgoingResource(KEY, 500, os.urandom(1000), auto_compress=False)
    # 4 random bytes + 1000 = 1004, padded to 1008, + IV 16 + tag 32
    assert (r.transfer_size, r.num_parts, [len(p) for p in r.parts]) == (1056, 3, [464, 464, 128])
    adv = mp.ResourceAdvertisement.unpack(r.advertisement)
    assert (adv.transfer_size, adv.data_size, adv.num_parts, adv.segment_index, adv.total_segments, adv.encrypted,
            adv.compressed, len(adv.hashmap)) == (1056, 1000, 3, 1, 1, True, False, 12)
    assert [adv.hashmap[i:i + 4] for i in range(0, 12, 4)] == [sha(p + r.random_hash)[:4] for p in r.parts]


def test_resource_hashes_and_metadata_prefix():
    data, meta = os.urandom(300), b"meta!"
    r = mp.OutgoingResource(KEY, 500, data, metadata=meta, auto_compress=False)
    plain = b"\x00\x00\x05" + meta + data
    assert r.data_size == 3 + 5 + 300
    assert r.plain_hash == sha(plain)
    assert r.resource_hash == sha(plain + r.random_hash)
    assert r.expected_proof == sha(plain + r.resource_hash)


def test_compression_only_when_it_shrinks():
    assert mp.OutgoingResource(KEY, 500, os.urandom(2000)).compressed is False
    text = b"abc" * 2000
    r = mp.OutgoingResource(KEY, 500, text)
    assert r.compressed and r.transfer_size < len(text)
    assert bz2.decompress(mp.token_decrypt(KEY, r.stream)[4:]) == text


def test_hashmap_update_segments_by_hand():
    r = mp.OutgoingResource(KEY, 500, os.urandom(464 * 200), auto_compress=False)
    assert r.num_parts >= 148
    out = r.handle_request(b"\xff" + r.hashmap[73] + r.resource_hash, 0)
    (ctx, hmu, encrypted), = out
    assert ctx == mp.CTX_RESOURCE_HMU and encrypted and r.receiver_min_height == 0
    assert hmu == r.resource_hash + b"\x92\x01" + mp.write_bin(b"".join(r.hashmap[74:148]))
    out = r.handle_request(b"\xff" + r.hashmap[147] + r.resource_hash, 0)
    assert out[-1][1][32:34] == b"\x92\x02" and r.receiver_min_height == 72


def test_incoming_first_requests_and_timeout_by_hand():
    three = mp.OutgoingResource(KEY, 500, os.urandom(1000), auto_compress=False)
    adv = mp.ResourceAdvertisement.unpack(three.advertisement)
    inc = mp.IncomingResource(adv, 464, 0)
    assert inc.first_request == b"\x00" + adv.resource_hash + adv.hashmap and inc.outstanding == 3
    # RTT 100 ms, 3 outstanding, no part yet, no retry: 100 * 3 * 4 + 250
    assert inc.timeout_ms(100) == 1450
    ten = mp.IncomingResource(mp.ResourceAdvertisement.unpack(
        mp.OutgoingResource(KEY, 500, os.urandom(4000), auto_compress=False).advertisement), 464, 0)
    assert len(ten.first_request) == 33 + 16
    with pytest.raises(mp.ResourceError, match="invalid resource advertisement"):
        mp.IncomingResource(advertisement(transfer_size=1056, num_parts=4), 464, 0)
    with pytest.raises(mp.ResourceError, match="size limit"):
        mp.IncomingResource(advertisement(), 464, 0, size_limit=1055)


@pytest.mark.parametrize("size", [1, 1000, 10_000, 464 * 300])
def test_resource_between_the_two_sides_in_memory(size):
    """Sender and receiver of this module, wired to each other without a
    network: parts, windows, hashmap updates, assembly and proof."""
    data = os.urandom(size)
    out = mp.OutgoingResource(KEY, 500, data, auto_compress=False)
    inc = mp.IncomingResource(mp.ResourceAdvertisement.unpack(out.advertisement), 464, 0)
    requests, now, ready = [inc.first_request], 0, False
    while requests and not ready:
        now += 5
        for ctx, payload, _ in out.handle_request(requests.pop(0), now):
            if ctx == mp.CTX_RESOURCE_HMU:
                requests.append(inc.handle_hashmap_update(payload))
                continue
            outcome, request = inc.receive_part(payload, now)
            if outcome == "request":
                requests.append(request)
            ready = ready or outcome == "ready"
    assert ready, "the receiver never had every part"
    assert inc.assemble(KEY) == (data, None)
    out.handle_proof(inc.build_proof())
    assert out.status == mp.COMPLETE
    with pytest.raises(mp.ResourceError, match="invalid resource proof"):
        out.handle_proof(inc.build_proof()[:63])


def test_link_timers_by_hand():
    assert mp.rtt_plaintext(0.5) == bytes.fromhex("cb3fe0000000000000")
    assert [mp.keepalive_seconds(s) for s in (0.5, 0.01, 2)] == [102, 5, 360]


# ---------------------------------------------------------------------------------------------------------------
# Envelopes and attestations

def test_envelope_wire_form_canonical_bytes_and_signature():
    key = Ed25519PrivateKey.generate()
    at = datetime(2026, 1, 2, 3, 4, 5, 500000, tzinfo=timezone.utc)
    nonce = bytes(range(16))
    raw = mp.inline_text_envelope(key, "indie", "node", "héllo", sent_at=at, nonce=nonce)
    text = raw.decode()
    assert text.startswith('{"wendril_schema_version":"v1_0_0","signing_key_id":"indie","destination_key_id":"node",'
                           '"message_type":"InlineText","sent_at":"2026-01-02T03:04:05.500Z","nonce":[0,1,2,3,4,5,6,'
                           '7,8,9,10,11,12,13,14,15],"body":{"text":"héllo"},"signature":"')
    env = mp.parse_envelope(raw)
    # Sorted members, no white space, ASCII with lower-case \u escapes, signature members left out.
    assert mp.envelope_canonical_bytes({k: (list(v) if k == "nonce" else v) for k, v in env.items()
                                        if k != "body_sha256"}) == (
        b'{"body":{"text":"h\\u00e9llo"},"destination_key_id":"node","message_type":"InlineText","nonce":[0,1,2,3,'
        b'4,5,6,7,8,9,10,11,12,13,14,15],"sent_at":"2026-01-02T03:04:05.500Z","signing_key_id":"indie",'
        b'"wendril_schema_version":"v1_0_0"}')
    assert mp.verify_envelope(raw, key.public_key())
    assert not mp.verify_envelope(raw.replace(b"h\xc3\xa9llo", b"hallo"), key.public_key())
    assert not mp.verify_envelope(raw, Ed25519PrivateKey.generate().public_key())
    assert env["body_text"] == '{"text":"héllo"}' and env["body_sha256"] == sha('{"text":"héllo"}'.encode()).hex()


def test_message_id_body_and_in_reply_to():
    key = Ed25519PrivateKey.generate()
    mid = str(uuid.uuid4())
    env = mp.parse_envelope(mp.inline_text_envelope(key, "a", "b", "t", message_id=mid, in_reply_to=bytes(32)))
    assert env["body_text"] == f'{{"message_id":"{mid}","text":"t"}}' and env["in_reply_to"] == bytes(32)
    fresh = mp.parse_envelope(mp.inline_text_envelope(key, "a", "b", "t"))["nonce"]
    assert fresh[6] >> 4 == 4 and fresh[8] >> 6 == 2  # a version-4 UUID's bytes


@pytest.mark.parametrize("micro, text", [(0, "2026-01-02T03:04:05Z"), (500000, "2026-01-02T03:04:05.500Z"),
                                         (1, "2026-01-02T03:04:05.000001Z")])
def test_timestamp_text(micro, text):
    assert mp.rfc3339(datetime(2026, 1, 2, 3, 4, 5, micro, tzinfo=timezone.utc)) == text
    seconds, nanos = mp.parse_rfc3339(text)
    assert datetime.fromtimestamp(seconds, timezone.utc) + timedelta(microseconds=nanos / 1000) == \
        datetime(2026, 1, 2, 3, 4, 5, micro, tzinfo=timezone.utc)


def test_parse_envelope_keeps_the_body_text_and_refuses_what_is_malformed():
    body = '{ "b" : 1, "a" : [ 1.50 ] }'
    raw = ('{"wendril_schema_version":"v1_0_0","signing_key_id":"s","destination_key_id":"d","message_type":"X",'
           '"sent_at":"2026-01-01T00:00:00Z","nonce":[' + ",".join(["0"] * 16) + '],"body":' + body +
           ',"signature":"","signature_pqc":null,"extra":{"x":1}}')
    env = mp.parse_envelope(raw)
    assert env["body_text"] == body and "signature_pqc" not in env and "extra" not in env
    assert mp.canonical_json(env["body"]) == b'{"a":[1.50],"b":1}'
    with pytest.raises(ValueError, match="missing field `signature`"):
        mp.parse_envelope(raw.replace('"signature":"",', ""))
    with pytest.raises(ValueError, match="trailing"):
        mp.parse_envelope(raw + "x")


def test_announce_attestation_signing_bytes_by_hand():
    fed = Ed25519PrivateKey.generate()
    transport = os.urandom(32)
    signing = mp.announce_attestation_signing_bytes(transport, "indie", 7)
    assert signing == b"wendril/announce-attestation/v1" + struct.pack(">Q", 32) + transport + \
        struct.pack(">Q", 5) + b"indie" + struct.pack(">Q", 7)
    assert len(signing) == len(b"wendril/announce-attestation/v1") + 56 + 5
    app = mp.announce_attestation(transport, "indie", fed, 7)
    value = json.loads(app)
    assert list(value) == ["transport_identity_pubkey", "federation_key_id", "federation_pubkey_ed25519_base64",
                           "epoch", "signature"] and value["epoch"] == 7
    assert mp.verify_announce_attestation(app, fed.public_key())
    # The federation key named inside is not covered; the epoch is.
    assert mp.verify_announce_attestation(dict(value, federation_pubkey_ed25519_base64="x"), fed.public_key())
    assert not mp.verify_announce_attestation(dict(value, epoch=8), fed.public_key())


def test_delivery_attestation_signing_bytes_by_hand():
    key = Ed25519PrivateKey.generate()
    digest = sha(b'{"a":1}')
    body = {"announcement_id": mp.announcement_id('{"a":1}'),
            "announcement_canonical_hash_base64": base64.b64encode(digest).decode(), "peer_key_id": "node",
            "peer_pubkey_ed25519_base64": base64.b64encode(os.urandom(32)).decode(),
            "received_at": "1970-01-01T00:00:01.002999Z", "transport_id": "telvane"}
    expected = (b"wendril-delivery-attestation-v1" + struct.pack(">Q", 36) + body["announcement_id"].encode()
                + digest + struct.pack(">Q", 4) + b"node" + struct.pack(">Q", 44)
                + body["peer_pubkey_ed25519_base64"].encode() + struct.pack(">q", 1002)
                + struct.pack(">Q", 7) + b"telvane")
    assert mp.delivery_attestation_signing_bytes(body) == expected
    groups = body["announcement_id"].split("-")
    assert groups[2][0] == "4" and groups[3][0] in "89ab"
    signed = dict(body, peer_pubkey_ed25519_base64=base64.b64encode(mp._raw_public(key.public_key())).decode())
    signed["signature_classical_base64"] = base64.b64encode(
        key.sign(mp.delivery_attestation_signing_bytes(signed))).decode()
    assert mp.verify_delivery_attestation(signed)
    assert not mp.verify_delivery_attestation(dict(signed, transport_id="other"))


# ---------------------------------------------------------------------------------------------------------------
# Against our node, on loopback

class Node:
    def __init__(self, w, engine, port, keys, texts):
        self.w, self.engine, self.port, self.keys, self.texts = w, engine, port, keys, texts
        self.destination = bytes.fromhex(w.telvane_dest_hash_hex())
        self.key_id = "self"

    def peer(self, key_id="indie", **kw):
        return mp.MeshPeer("127.0.0.1", self.port, federation_private=self.keys[key_id], federation_key_id=key_id,
                           **kw)

    def handled(self, sender, text, timeout=30):
        return wait_for(lambda: (sender, text) in self.texts, timeout)


def wait_for(condition, timeout):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.fixture(scope="module")
def node(tmp_path_factory):
    """Our node: an engine whose directory holds the steward key records of
    federation keys this test holds ("indie", never announced on the mesh;
    the "rooted-" ones, each announced by one MeshPeer, since a second
    announce of one key under the same epoch roots nothing), its mesh on a
    free loopback port, and a handler that keeps the texts it is given."""
    from peers import mesh_node, steward_keys

    base = tmp_path_factory.mktemp("mesh-peer")
    records, keys = steward_keys(base, ("indie", "rooted-a", "rooted-b", "rooted-c", "rooted-d", "rooted-e"))
    (base / "node").mkdir()
    with mesh_node(base / "node", records.values()) as (engine, w, port):
        texts = []
        subscription = w.register_inline_text_handler(lambda sender, text: texts.append((sender, text)))
        yield Node(w, engine, port, keys, texts)
        del subscription


@pytest.fixture
def peer(node):
    p = node.peer()
    yield p
    p.close()
    assert not p.errors, p.errors


def test_the_nodes_announce_is_heard_and_checks_out(node, peer):
    peer.request_path(node.destination)
    announce = peer.wait_for_announce(node.destination, timeout=30)
    assert announce is not None, "no answer to the path request"
    keys = node.w.transport_identity_pubkeys()
    assert announce.x25519_public == base64.b64decode(keys["x25519_pub_base64"])
    assert announce.ed25519_public == base64.b64decode(keys["ed25519_pub_base64"])
    assert announce.name_hash == sha(b"quelm.wendril")[:10] and announce.hops == 1


@pytest.mark.parametrize("size", [1, 3000, 200_000])
def test_a_link_comes_up_and_a_resources_proof_comes_back(node, peer, size):
    link = peer.open_link(node.destination, timeout=30)
    assert link.established and link.mtu == 500 and link.key is not None
    # Random bytes do not shrink, so 200 KB go as some 430 parts: windows and hashmap updates.
    assert link.send_resource(os.urandom(size), timeout=120)
    kinds = {p.context for p in peer.received_packets if p.destination == link.link_id}
    assert mp.CTX_RESOURCE_REQ in kinds and mp.CTX_RESOURCE_PRF in kinds
    if size == 200_000:
        assert any(p.context == mp.CTX_RESOURCE_HMU for p in peer.sent)


def test_a_proof_signed_by_another_key_than_the_announced_one_is_refused(node, peer):
    peer.request_path(node.destination)
    announce = peer.wait_for_announce(node.destination, timeout=30)
    # The node signs with its own key; this peer is told another one.
    announce.public_key = announce.public_key[:32] + mp.Identity.generate().ed25519_public
    with pytest.raises(ConnectionError, match="invalid proof"):
        peer.open_link(node.destination, timeout=30)


@pytest.mark.parametrize("message_id", [None, str(uuid.uuid4())])
def test_an_inline_text_is_handled_once_the_link_is_identified(node, peer, message_id):
    link = peer.open_link(node.destination, timeout=30)
    link.identify()
    # Beyond ASCII: the signed bytes escape it (\u00e9, a surrogate pair for the emoji), the wire carries UTF-8.
    text = f"héllo from an independent peer \U0001F600 \x7f {uuid.uuid4()}"
    envelope = mp.inline_text_envelope(node.keys["indie"], "indie", node.key_id, text, message_id=message_id)
    assert link.send_resource(envelope, timeout=60)
    assert node.handled("indie", text)


@pytest.mark.parametrize("loss", ["never identified", "identification lost"])
def test_an_inline_text_is_handled_on_a_link_that_never_identified(node, peer, loss):
    link = peer.open_link(node.destination, timeout=30)
    if loss == "identification lost":
        peer.drop_outgoing(lambda p: p.context == mp.CTX_LINKIDENTIFY)
        link.identify()
        if [p.context for p in peer.dropped] != [mp.CTX_LINKIDENTIFY]:
            pytest.fail(f"the identification was not the one packet dropped: {peer.dropped}")
    text = f"unidentified {uuid.uuid4()}"
    if not link.send_resource(mp.inline_text_envelope(node.keys["indie"], "indie", node.key_id, text), timeout=60):
        pytest.fail("the text's resource was not proved")
    assert node.handled("indie", text, timeout=20)


@pytest.mark.parametrize("lost, count", [
    ("the advertisement", 1),   # sent again after its time-out
    ("a part", 1),              # asked for again after the receiver's time-out
    ("a part", 3),
])
def test_a_resource_gets_through_what_is_lost_on_the_way(node, peer, lost, count):
    context = {"the advertisement": mp.CTX_RESOURCE_ADV, "a part": mp.CTX_RESOURCE}[lost]
    link = peer.open_link(node.destination, timeout=30)
    peer.drop_outgoing(lambda p: p.destination == link.link_id and p.context == context, count=count)
    assert link.send_resource(os.urandom(20_000), timeout=120)
    assert [p.context for p in peer.dropped] == [context] * count


def rooted(node, key_id, **kw):
    """A MeshPeer for `key_id` whose announce our node has rooted (the node's announce event says so; reachability
    says reached only once something came back)."""
    p = node.peer(key_id, **kw)
    events = node.w.subscribe_announces()

    async def rooting():
        async for event in events:
            if event["peer_key_id"] == key_id and event["severity"] == "info":
                return True

    p.announce()
    assert asyncio.run(asyncio.wait_for(rooting(), 60)), "the announce never rooted"
    return p


def test_the_node_attests_a_text_to_the_signers_rooted_destination(node):
    p = rooted(node, "rooted-a")
    try:
        link = p.open_link(node.destination, timeout=30)
        link.identify()
        text = f"attest me {uuid.uuid4()}"
        envelope = mp.inline_text_envelope(node.keys["rooted-a"], "rooted-a", node.key_id, text)
        assert link.send_resource(envelope, timeout=60)
        assert node.handled("rooted-a", text)
        answer = p.received(timeout=60)
        assert answer is not None, "no answer from the node"
        _, data = answer
        env = mp.parse_envelope(data)
        assert (env["message_type"], env["signing_key_id"], env["destination_key_id"]) == \
            ("DeliveryAttestation", node.key_id, "rooted-a")
        assert env["in_reply_to"] == mp.body_sha256(envelope)
        assert mp.verify_envelope(data, node.engine.local_public_key_b64())
        body = env["body"]
        assert body["announcement_canonical_hash_base64"] == base64.b64encode(mp.body_sha256(envelope)).decode()
        assert body["announcement_id"] == mp.announcement_id(mp.parse_envelope(envelope)["body_text"])
        assert body["transport_id"] == "telvane" and mp.verify_delivery_attestation(body)
    finally:
        p.close()
    assert not p.errors, p.errors


@pytest.mark.parametrize("key_id, hw_mtu, parts", [
    ("rooted-b", 500, 74),     # a link of MTU 500: some 90 parts of 464 bytes, past the first hashmap segment
    ("rooted-c", None, 0),     # the MTU the node signals (its TCP interface's): the resource in one part
])
def test_a_large_text_from_the_node_arrives_whole(node, key_id, hw_mtu, parts):
    p = rooted(node, key_id, hw_mtu=hw_mtu)
    try:
        text = os.urandom(40_000).hex()  # some 40 KB once bzip2 took the hex digits' slack
        node.w.send_durable_inline_text(key_id, text)
        answer = p.received(timeout=120)
        assert answer is not None, "nothing came from the node"
        link, data = answer
        assert not link.initiator
        env = mp.parse_envelope(data)
        assert env["message_type"] == "InlineText" and env["body"]["text"] == text
        assert env["destination_key_id"] == key_id and mp.verify_envelope(data, node.engine.local_public_key_b64())
        received_parts = sum(1 for q in p.received_packets if q.context == mp.CTX_RESOURCE)
        if hw_mtu is None:
            assert link.mtu > 40_000 and received_parts == 1
        else:
            assert link.mtu == hw_mtu and received_parts > parts
    finally:
        p.close()
    assert not p.errors, p.errors


def test_two_independent_peers_reach_each_other_through_the_node(node):
    """Our node relays: it passes one peer's announce on to the other with
    its transport id, forwards the link request sent to it as the next hop,
    the proof back, and the link's traffic both ways."""
    a, b = node.peer(name="relay-a", hw_mtu=500), node.peer(name="relay-b")
    try:
        a.announce(app_data=b"not an attestation")
        heard = b.wait_for_announce(a.destination_hash, timeout=60)
        assert heard is not None, "the node passed the announce on to nobody"
        assert heard.hops == 2 and heard.app_data == b"not an attestation"
        link = b.open_link(a.destination_hash, timeout=30)
        assert b.sent[-1].context == mp.CTX_LRRTT
        request = next(p for p in b.sent if p.packet_type == mp.LINKREQUEST)
        assert request.header_type == mp.HEADER_2 and request.transport_id == heard.transport_id
        other_end = a.wait_for_incoming_link(timeout=30)
        assert other_end is not None and other_end.link_id == link.link_id and other_end.mtu == 500
        data = os.urandom(50_000)
        assert link.send_resource(data, timeout=120)
        assert a.received(timeout=30) == (other_end, data)
        assert other_end.send_resource(data[:30_000], timeout=120)
        assert link.received(timeout=30) == data[:30_000]
        link.close()
        assert other_end.wait_closed(timeout=30)
    finally:
        a.close()
        b.close()
    assert not a.errors and not b.errors, (a.errors, b.errors)


def test_the_durable_queue_settles_a_row_only_by_its_destinations_in_reply_to(node):
    """The peer's own queue, between two peers through our node: what the receiving peer answers a row's envelope
    with settles the row only when it is an envelope of the destination's key naming the row's body in in_reply_to,
    whatever its message type; anything else leaves the row to wait out its acknowledgement, and the same bytes go
    again."""
    sender, receiver = node.peer(name="queue-a"), node.peer(name="queue-b")
    receiver_key = Ed25519PrivateKey.generate()
    queue = mp.DurableQueue(sender, ack_timeout=1, retry_delay=0.5)
    try:
        receiver.announce(app_data=b"queue receiver")
        assert sender.wait_for_announce(receiver.destination_hash, timeout=60) is not None
        envelope = mp.inline_text_envelope(Ed25519PrivateKey.generate(), "queue-a", "queue-b", "queued")
        row = queue.enqueue("queue-b", receiver.destination_hash,
                            base64.b64encode(mp._raw_public(receiver_key.public_key())).decode(), envelope)
        body = mp.body_sha256(envelope)
        answers = [
            # (signing key, message type, in_reply_to): the first three settle nothing.
            (receiver_key, "DeliveryRefusalAttestation", None),
            (Ed25519PrivateKey.generate(), "DeliveryAttestation", body),
            (receiver_key, "DeliveryAttestation", bytes(32)),
            (receiver_key, "ContentMiss", body),
        ]
        for key, message_type, in_reply_to in answers:
            got = receiver.received(timeout=60)
            assert got is not None, "the row's envelope did not come (again)"
            link, data = got
            assert data == envelope
            heard = len(queue.answers)
            answer = mp.signed_envelope(key, "queue-b", "queue-a", message_type, {"x": 1}, in_reply_to=in_reply_to)
            assert link.send_resource(answer, timeout=30)
            if message_type != "ContentMiss":
                deadline = time.monotonic() + 30
                while len(queue.answers) == heard and time.monotonic() < deadline:
                    time.sleep(0.05)
                assert queue.answers[heard:] == [(mp.parse_envelope(answer), None)]
                assert queue.row(row)["status"] != "delivered"
        done = queue.wait(row, timeout=30)
        assert done["status"] == "delivered" and done["attempt_count"] == 4, done
        assert mp.parse_envelope(done["ack_envelope_bytes"])["message_type"] == "ContentMiss"
    finally:
        queue.close()
        sender.close()
        receiver.close()
    assert not queue.errors, queue.errors


@pytest.mark.parametrize("key_id, lost, texts, every, within", [
    # The proof of the first text: the peer's acknowledgement ends the transfer, and the second text follows.
    ("rooted-d", 1, 2, 0, 3),
    # Every proof, its copies too, for a minute: each text's acknowledgement ends its transfer as its proof
    # would have, so every text goes at its own time.
    ("rooted-e", None, 4, 20, 30),
], ids=["one proof lost", "every proof lost for a minute"])
def test_proofs_the_receiver_loses_cost_the_nodes_texts_nothing(node, key_id, lost, texts, every, within):
    """Durable texts from our node to an independent peer whose proofs of them are lost on the way: each text
    still arrives within `within` seconds of its send, however many proofs are lost; the peer acknowledges every
    copy that comes, every row ends delivered, and no link is closed for it."""
    p = rooted(node, key_id)
    key = node.keys[key_id]
    try:
        lift = p.drop_outgoing(lambda q: q.context == mp.CTX_RESOURCE_PRF, count=lost)
        sent_at, arrived_at, handles = {}, {}, {}
        start = time.monotonic()
        loss_ends = start + texts * every
        deadline = loss_ends + 120

        def done():
            return len(arrived_at) == texts and all(h.is_acknowledged() for h in handles.values())
        while not done() and time.monotonic() < deadline:
            now = time.monotonic()
            if lost is None and now >= loss_ends:
                lift()
            if len(sent_at) < texts and now >= start + len(sent_at) * every:
                text = f"{key_id} {len(sent_at)} {uuid.uuid4()}"
                sent_at[text] = now
                handles[text] = node.w.send_durable_inline_text(key_id, text)
                continue
            got = p.received(timeout=0.1)
            if got is None:
                continue
            link, data = got
            text = mp.parse_envelope(data)["body"]["text"]
            arrived_at.setdefault(text, time.monotonic())
            # Acknowledged on the link it came on, or on a new one once the node closed that.
            body = mp.body_sha256(data)
            ack = mp.signed_envelope(key, key_id, node.key_id, "DeliveryAttestation",
                                     mp.delivery_answer_body(key, key_id, body), in_reply_to=body)
            if not link.send_resource(ack, timeout=10):
                p.open_link(node.destination, timeout=30).send_resource(ack, timeout=30)
        lift()
        assert sorted(arrived_at) == sorted(sent_at)
        late = {t: round(arrived_at[t] - sent_at[t], 1) for t in sent_at if arrived_at[t] - sent_at[t] >= within}
        assert not late, late
        assert p.dropped, "no proof was lost"
        assert not [q for q in p.received_packets if q.context == mp.CTX_LINKCLOSE]
        for text, handle in handles.items():
            assert node.engine.outbound_status(handle.queue_id)["status"] == "delivered", text
    finally:
        p.close()
    assert not p.errors, p.errors

"""The C ABI through ctypes in a process whose Wendril object the wendril
module assembled: what a foreign binding checks at load time, the refusal
before init_wendril_runtime, and operations on the running object."""

import ctypes
import os
import struct

import pytest

import daskor
import wendril
from free_ports import free_port


class ByteBuffer(ctypes.Structure):
    _fields_ = [("capacity", ctypes.c_uint64), ("len", ctypes.c_uint64), ("data", ctypes.POINTER(ctypes.c_uint8))]


class BorrowedBytes(ctypes.Structure):
    _fields_ = [("len", ctypes.c_int32), ("data", ctypes.POINTER(ctypes.c_uint8))]


class CallStatus(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int8), ("error_buf", ByteBuffer)]


lib = ctypes.CDLL(os.path.join(os.path.dirname(wendril.__file__), "libvistrel.so"))
lib.wendril_contract_version.restype = ctypes.c_uint32
lib.wendril_buffer_from_bytes.restype = ByteBuffer
lib.wendril_buffer_from_bytes.argtypes = [BorrowedBytes, ctypes.POINTER(CallStatus)]
lib.wendril_buffer_free.argtypes = [ByteBuffer, ctypes.POINTER(CallStatus)]


def buffer(data: bytes) -> ByteBuffer:
    raw = (ctypes.c_uint8 * max(len(data), 1)).from_buffer_copy(data or b"\0")
    status = CallStatus()
    return lib.wendril_buffer_from_bytes(BorrowedBytes(len(data), raw), ctypes.byref(status))


def taken(b: ByteBuffer) -> bytes:
    out = ctypes.string_at(b.data, b.len) if b.len else b""
    lib.wendril_buffer_free(b, ctypes.byref(CallStatus()))
    return out


def call(name, *args, result=ByteBuffer):
    """Calls an operation; its result (bytes for a buffer) and its status code and payload."""
    fn = getattr(lib, "wendril_fn_func_" + name)
    fn.restype = result
    status = CallStatus()
    value = fn(*args, ctypes.byref(status))
    payload = taken(status.error_buf) if status.code else b""
    if result is ByteBuffer:
        value = taken(value)
    return value, status.code, payload


def kind(payload: bytes) -> int:
    return struct.unpack(">i", payload[:4])[0]


def text(s: str) -> bytes:
    data = s.encode()
    return struct.pack(">i", len(data)) + data


CHECKSUMS = {"crate_version": 15809, "identity_hash": 50414, "peer_add": 56224, "peer_list": 37659,
             "link_open": 44421, "transport_stats": 59927, "routing_blackhole_add": 9306}


def test_a_binding_checks_the_library_and_waits_for_the_runtime():
    assert lib.wendril_contract_version() == 30
    for op, value in CHECKSUMS.items():
        fn = getattr(lib, "wendril_checksum_func_" + op)
        fn.restype = ctypes.c_uint16
        assert fn() == value, op
    version, code, _ = call("crate_version")
    assert (version, code) == (b"2.2.2", 0)
    _, code, payload = call("identity_hash")
    assert code == 1 and kind(payload) == 1
    assert payload[4:] == text("wendril runtime not initialized (call init_wendril_runtime first)")


@pytest.fixture(scope="module")
def running(tmp_path_factory):
    folder = tmp_path_factory.mktemp("engine")
    with open(folder / "seed", "wb") as f:
        f.write(os.urandom(32))
    daskor.reset_engine()
    engine = daskor.Engine(f"sqlite:///{folder}/engine.db", "platform", local_key_id="self",
                           local_key_path=str(folder / "seed"))
    engine.register_federation_key("agent", "ref-self")
    w = wendril.init_wendril_runtime(engine, identity_path="/nonexistent", disable_telvane=True,
                                     https_listen_addr=f"127.0.0.1:{free_port()}", https_dev_self_signed=True,
                                     https_mtls_required=True)
    yield w
    wendril._close_all()
    engine.close()
    daskor.reset_engine()


def test_operations_act_on_the_object_the_module_assembled(running):
    digest, code, payload = call("identity_hash")
    assert code == 0, payload
    assert len(digest) == 20 and digest[:4] == struct.pack(">i", 16)

    pubkey = "WGZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmZmY="
    handle, code, payload = call("peer_add", buffer(b"relay-9"), buffer(pubkey.encode()), buffer(b"\0"), buffer(b"\0"))
    assert code == 0, payload
    assert handle == text("relay-9")
    record, code, _ = call("peer_get", buffer(b"relay-9"))
    assert code == 0 and record[0] == 1
    assert record[1:].startswith(text("relay-9") + text(pubkey) + text("agent") + b"\1")

    listing, code, _ = call("transport_list")
    assert code == 0
    assert listing[:4] == struct.pack(">i", 1)
    assert listing[4:12] == struct.pack(">Q", 0) and listing[12:].startswith(text("http"))

    # The object the module built has no mesh transport.
    _, code, payload = call("link_count", result=ctypes.c_uint32)
    assert code == 1 and kind(payload) == 6

    # An argument that cannot be decoded is named, with its fault.
    lib.wendril_fn_func_peer_remove.argtypes = [ByteBuffer, ctypes.c_int8, ctypes.POINTER(CallStatus)]
    _, code, payload = call("peer_remove", buffer(text("relay-9")), ctypes.c_int8(2), result=None)
    assert code == 2 and payload == b"Failed to convert arg 'hard':\nunexpected byte for Boolean"

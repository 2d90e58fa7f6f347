"""The capsules through which other native modules share the engine."""

import ctypes
import gc

import pytest

import daskor
import engine_support

PyCapsule_GetPointer = ctypes.pythonapi.PyCapsule_GetPointer
PyCapsule_GetPointer.restype = ctypes.c_void_p
PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
PyCapsule_GetName = ctypes.pythonapi.PyCapsule_GetName
PyCapsule_GetName.restype = ctypes.c_char_p
PyCapsule_GetName.argtypes = [ctypes.py_object]

CAPSULES = {
    "keyring_signer_capsule": b"daskor::keyring_signer",
    "runtime_handle_capsule": b"daskor::runtime_handle",
    "executor_capsule": b"daskor::executor_capsule_v1",
    "federation_directory_capsule": b"daskor::federation_directory",
    "outbound_queue_capsule": b"daskor::outbound_queue",
    "blob_storage_capsule": b"daskor::blob_storage",
}


# An optional capsule the engine cannot hand out: its ValueError's text is the marker alone (what a module that falls
# back without the capsule matches, exactly), and why is logged instead.
UNAVAILABLE = {
    "trust_scoring_capsule": ("trust_scoring_unavailable", "the engine installs no trust-scoring admission gate"),
    "local_signer_capsule": ("local_signer_unavailable",
                             "the engine was built without local_key_id and local_key_path"),
}


@pytest.mark.parametrize("method", list(UNAVAILABLE))
def test_an_unavailable_capsule_raises_its_marker_alone_and_logs_why(method):
    marker, why = UNAVAILABLE[method]
    child = engine_support.run_python(f"""
        import daskor
        engine = daskor.Engine("sqlite::memory:", "k")
        try:
            engine.{method}()
        except ValueError as e:
            print(repr(e.args))
    """, env={"VISTREL_LOG": "daskor::ffi::python=info"})
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() == repr((marker,))
    lines = [line for line in child.stderr.splitlines() if f"{marker}: {why}" in line]
    assert len(lines) == 1 and "INFO daskor::ffi::python" in lines[0], child.stderr


class AsyncExecutorVTable(ctypes.Structure):
    _fields_ = [("abi_version", ctypes.c_uint32), ("padding", ctypes.c_uint32),
                ("spawn", ctypes.c_void_p), ("drop", ctypes.c_void_p)]


class AsyncExecutor(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("vtable", ctypes.POINTER(AsyncExecutorVTable))]


@pytest.mark.parametrize("method,name", CAPSULES.items())
def test_capsules_carry_their_names(method, name):
    engine = daskor.Engine("sqlite::memory:", "k")
    first = getattr(engine, method)()
    second = getattr(engine, method)()
    assert type(first).__name__ == "PyCapsule"
    assert PyCapsule_GetName(first) == name
    assert first is not second
    del first
    gc.collect()
    assert PyCapsule_GetPointer(second, name)
    with pytest.raises(ValueError):
        PyCapsule_GetPointer(second, b"daskor::something_else")


def test_executor_capsule_leads_to_a_version_1_table():
    engine = daskor.Engine("sqlite::memory:", "k")
    capsule = engine.executor_capsule()
    slot = PyCapsule_GetPointer(capsule, b"daskor::executor_capsule_v1")
    executor = ctypes.cast(ctypes.c_void_p.from_address(slot).value, ctypes.POINTER(AsyncExecutor)).contents
    assert executor.data
    assert executor.vtable.contents.abi_version == 1
    assert executor.vtable.contents.spawn and executor.vtable.contents.drop


def test_local_signer_capsule_with_a_local_identity(tmp_path):
    (tmp_path / "seed").write_bytes(bytes(range(32)))
    engine = daskor.Engine("sqlite::memory:", "k", local_key_id="local", local_key_path=str(tmp_path / "seed"))
    capsule = engine.local_signer_capsule()
    assert PyCapsule_GetName(capsule) == b"daskor::local_signer"


def test_capsules_outlive_the_engine_and_its_close():
    engine = daskor.Engine("sqlite::memory:", "k")
    engine.close()
    capsules = [getattr(engine, method)() for method in CAPSULES]
    del engine
    daskor.reset_engine()
    gc.collect()
    for capsule, name in zip(capsules, CAPSULES.values()):
        assert PyCapsule_GetPointer(capsule, name)
    del capsules
    gc.collect()  # the last holder of the runtime lets it go here

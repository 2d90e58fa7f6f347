"""Exception classes, the interpreter lock, capsules and fault containment."""

import gc
import threading

import pytest

import _vistrel_testmod as tm


def test_exception_classes_have_qualified_names_bases_and_no_docstring():
    assert tm.BaseError.__module__ == "_vistrel_testmod"
    assert tm.BaseError.__name__ == "BaseError"
    assert tm.BaseError.__bases__ == (Exception,)
    assert tm.ChildError.__bases__ == (tm.BaseError,)
    assert tm.BaseError.__doc__ is None
    assert tm.ChildError.__doc__ is None


@pytest.mark.parametrize("which,cls", [("base", "BaseError"), ("child", "ChildError")])
def test_raised_with_exactly_one_argument(which, cls):
    with pytest.raises(tm.BaseError) as info:
        tm.raise_error(which, "the message")
    assert type(info.value) is getattr(tm, cls)
    assert info.value.args == ("the message",)


def test_lazily_created_class_is_created_once():
    with pytest.raises(tm.BaseError) as info:
        tm.raise_error("lazy", "m")
    lazy = tm.lazy_error_type()
    assert type(info.value) is lazy
    assert tm.lazy_error_type() is lazy
    assert lazy.__qualname__ == "LazyError"
    assert issubclass(lazy, tm.BaseError)


def test_lock_is_released_while_native_code_waits():
    # Only another Python thread can set the flag; it can only run when the
    # waiting call has let go of the interpreter lock.
    setter = threading.Thread(target=lambda: (threading.Event().wait(0.05), tm.set_flag()))
    setter.start()
    try:
        assert tm.wait_for_flag(10_000) is True
    finally:
        setter.join()


def test_lock_is_retaken_when_released_work_throws():
    with pytest.raises(BaseException) as info:
        tm.throw_without_gil()
    assert str(info.value) == "thrown with the lock released"
    # The interpreter is usable afterwards.
    assert tm.take_str("ok") == "ok"


def test_capsule_round_trip_and_destructor():
    gc.collect()
    before = tm.live_payloads()
    capsule = tm.make_capsule("payload", "vistrel::test_v1", 3)
    assert tm.live_payloads() == before + 1
    assert tm.read_capsule(capsule, "vistrel::test_v1", 3) == "payload"
    assert type(capsule).__name__ == "PyCapsule"
    del capsule
    gc.collect()
    assert tm.live_payloads() == before


def test_capsule_with_another_name_is_refused():
    capsule = tm.make_capsule("payload", "vistrel::test_v1")
    with pytest.raises(ValueError, match="incorrect name"):
        tm.read_capsule(capsule, "vistrel::other_v1")


def test_capsule_with_another_version_is_refused():
    capsule = tm.make_capsule("payload", "vistrel::test_v1", 1)
    with pytest.raises(ValueError, match="version 1, this module needs version 2"):
        tm.read_capsule(capsule, "vistrel::test_v1", 2)


def test_non_capsule_is_refused():
    with pytest.raises(ValueError):
        tm.read_capsule("not a capsule", "vistrel::test_v1")


@pytest.mark.parametrize(
    "kind,cls",
    [("invalid_input", ValueError), ("operation_failed", RuntimeError)],
)
def test_operation_errors_raise_by_kind_with_their_text(kind, cls):
    text = "nonce_b64 decode: Invalid padding"
    with pytest.raises(Exception) as info:
        tm.raise_operation_error(kind, text)
    assert type(info.value) is cls
    assert info.value.args == (text,)


CONTAINED = [
    ("invariant", "internal fault: broken invariant: invariant"),
    ("opaque", "internal fault: (opaque panic payload)"),
]


@pytest.mark.parametrize("kind,message", CONTAINED)
def test_contained_fault_raises_the_chosen_class_with_prefix(kind, message, capfd):
    with pytest.raises(tm.BaseError) as info:
        tm.contained_fault(kind)
    assert type(info.value) is tm.BaseError
    assert info.value.args == (message,)
    logged = capfd.readouterr().err
    assert "ERROR" in logged and "panic=" in logged


def test_no_fault_passes_through():
    assert tm.contained_fault("none") == "no fault"


@pytest.mark.parametrize("kind,message", [("x", "broken invariant: x"), ("opaque", "(opaque panic payload)")])
def test_uncontained_fault_becomes_internal_fault_outside_exception(kind, message):
    with pytest.raises(BaseException) as info:
        tm.entry_fault(kind)
    fault = info.value
    assert not isinstance(fault, Exception)
    assert type(fault).__name__ == "InternalFault"
    assert type(fault).__module__ == "vistrel_runtime"
    assert fault.args == (message,)
    # One class for the whole process.
    with pytest.raises(BaseException) as again:
        tm.entry_fault(kind)
    assert type(again.value) is type(fault)

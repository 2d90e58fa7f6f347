"""What `import daskor` creates: attributes, exception hierarchy, Engine's signature."""

import inspect
import re
from pathlib import Path

import pytest

import daskor

ROOT = Path(__file__).resolve().parents[3]

EXCEPTIONS = [
    "VistrelQueryError",
    "DaskorError",
    "NotFound",
    "Conflict",
    "Transient",
    "Permanent",
    "EngineConfigMismatch",
    "EngineClosed",
    "EngineUsedAcrossFork",
]


def test_attributes_in_registration_order():
    own = [name for name in vars(daskor) if not (name.startswith("__") and name != "__version__")]
    assert own == ["Engine", "ReconsiderDosGuard", "__version__", "SUPPORTED_SCHEMA_VERSIONS", *EXCEPTIONS,
                   "reset_engine"]


def test_version_and_schema_versions():
    # The project's release, then the newest schema migration the release carries: two releases that leave a
    # database in different states answer with different versions.
    project = re.search(r"project\(vistrel VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text()).group(1)
    newest = max(int(p.name[1:4]) for p in (ROOT / "daskor" / "migrations" / "sqlite" / "vistrel").glob("V*.sql"))
    assert daskor.__version__ == f"{project}+schema.{newest}"
    assert daskor.SUPPORTED_SCHEMA_VERSIONS == ["2.7.0", "2.7.9", "2.7.legacy", "3.0.0"]
    assert type(daskor.SUPPORTED_SCHEMA_VERSIONS) is list


def test_module_docstring_is_empty():
    assert daskor.__doc__ == ""


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_classes(name):
    cls = getattr(daskor, name)
    assert cls.__module__ == "daskor"
    assert cls.__name__ == name
    assert cls.__doc__ is None
    expected_base = Exception if name in ("VistrelQueryError", "DaskorError") else daskor.DaskorError
    assert cls.__bases__ == (expected_base,)


def test_hierarchy_edges():
    assert issubclass(daskor.EngineClosed, daskor.DaskorError)
    assert not issubclass(daskor.VistrelQueryError, daskor.DaskorError)
    assert isinstance(daskor.Transient("x"), daskor.DaskorError)


def test_engine_class_signature_and_documentation():
    assert daskor.Engine.__module__ == "daskor"
    assert daskor.Engine.__bases__ == (object,)
    params = inspect.signature(daskor.Engine).parameters
    assert [(p.name, p.default) for p in params.values()] == [
        ("dsn", inspect.Parameter.empty),
        ("signing_key_id", inspect.Parameter.empty),
        ("scrubber", None),
        ("local_key_id", None),
        ("local_key_path", None),
        ("local_pqc_key_id", None),
        ("local_pqc_key_path", None),
        ("pqc_sweep_on_init", True),
        ("replication_sweeper_enabled", True),
    ]
    doc = daskor.Engine.__doc__
    assert "process-singleton" in doc.lower()
    for word in ("EngineConfigMismatch", "close()", "EngineClosed", "fork()", "EngineUsedAcrossFork"):
        assert word in doc


ENGINE_ARGUMENT_ERRORS = [
    ((), {}, "Engine.__new__() missing 2 required positional arguments: 'dsn' and 'signing_key_id'"),
    (("sqlite::memory:",), {}, "Engine.__new__() missing 1 required positional argument: 'signing_key_id'"),
    ((1, "k"), {}, "argument 'dsn': 'int' object is not an instance of 'str'"),
    ((None, "k"), {}, "argument 'dsn': 'None' is not an instance of 'str'"),
    (("d", b"k"), {}, "argument 'signing_key_id': 'bytes' object is not an instance of 'str'"),
    (("d", "k"), {"local_key_id": 5}, "argument 'local_key_id': 'int' object is not an instance of 'str'"),
    (("d", "k"), {"pqc_sweep_on_init": 1}, "argument 'pqc_sweep_on_init': 'int' object is not an instance of 'bool'"),
    (("d", "k"), {"replication_sweeper_enabled": None},
     "argument 'replication_sweeper_enabled': 'None' is not an instance of 'bool'"),
    (("d", "k"), {"dsn": "x"}, "Engine.__new__() got multiple values for argument 'dsn'"),
    (("d", "k"), {"signing_key": "x"}, "Engine.__new__() got an unexpected keyword argument 'signing_key'"),
    (tuple("abcdefghij"), {}, "Engine.__new__() takes from 2 to 9 positional arguments but 10 were given"),
]


@pytest.mark.parametrize("args,kwargs,message", ENGINE_ARGUMENT_ERRORS)
def test_engine_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        daskor.Engine(*args, **kwargs)
    assert info.value.args == (message,)


def test_first_bad_argument_in_parameter_order_wins():
    with pytest.raises(TypeError, match="^argument 'dsn'"):
        daskor.Engine(1, 2, pqc_sweep_on_init="no")


def test_reset_engine_takes_no_arguments_and_returns_none():
    assert daskor.reset_engine() is None
    assert daskor.reset_engine() is None
    with pytest.raises(TypeError, match=r"^reset_engine\(\) takes 0 positional arguments but 1 was given$"):
        daskor.reset_engine(1)
    assert str(inspect.signature(daskor.reset_engine)) == "()"

"""Python -> C++ -> Python conversions of the binding layer and their errors."""

import pytest

import _vistrel_testmod as tm


class StrSub(str):
    pass


class BytesSub(bytes):
    pass


class IntSub(int):
    pass


class Indexable:
    def __index__(self):
        return 7


ACCEPTED = [
    (tm.take_str, "héllo", "héllo"),
    (tm.take_str, StrSub("sub"), "sub"),
    (tm.take_bytes, b"\x00\xff", b"\x00\xff"),
    (tm.take_bytes, BytesSub(b"ab"), b"ab"),
    (tm.take_bool, True, True),
    (tm.take_bool, False, False),
    (tm.take_float, 1.5, 1.5),
    (tm.take_float, 3, 3.0),
    (tm.take_i8, -128, -128),
    (tm.take_u8, 255, 255),
    (tm.take_i32, -(2**31), -(2**31)),
    (tm.take_u32, 2**32 - 1, 2**32 - 1),
    (tm.take_i64, -(2**63), -(2**63)),
    (tm.take_u64, 2**64 - 1, 2**64 - 1),
    (tm.take_i64, IntSub(5), 5),
    (tm.take_u8, Indexable(), 7),
    (tm.take_i32, True, 1),
    (tm.take_str_list, ["a", "b"], ["a", "b"]),
    (tm.take_str_list, ("a",), ["a"]),
    (tm.take_str_list, [], []),
    (tm.take_int_dict, {"x": 1, "y": -2}, {"x": 1, "y": -2}),
    (tm.take_optional_str, None, None),
    (tm.take_optional_str, "x", "x"),
]


@pytest.mark.parametrize("func,value,expected", ACCEPTED)
def test_accepted_values_round_trip(func, value, expected):
    result = func(value)
    assert result == expected
    assert type(result) is type(expected)


WRONG_TYPE = [
    (tm.take_str, 1, "'int' object is not an instance of 'str'"),
    (tm.take_str, b"x", "'bytes' object is not an instance of 'str'"),
    (tm.take_str, None, "'None' is not an instance of 'str'"),
    (tm.take_bytes, "x", "'str' object is not an instance of 'bytes'"),
    (tm.take_bytes, bytearray(b"x"), "'bytearray' object is not an instance of 'bytes'"),
    (tm.take_bool, 1, "'int' object is not an instance of 'bool'"),
    (tm.take_bool, None, "'None' is not an instance of 'bool'"),
    (tm.take_i64, 1.0, "'float' object is not an instance of 'int'"),
    (tm.take_i64, "1", "'str' object is not an instance of 'int'"),
    (tm.take_u64, None, "'None' is not an instance of 'int'"),
    (tm.take_float, "1.0", "'str' object is not an instance of 'float'"),
    (tm.take_str_list, "ab", "Can't extract `str` to `Vec`"),
    (tm.take_str_list, 5, "'int' object is not an instance of 'Sequence'"),
    (tm.take_str_list, ["a", 1], "'int' object is not an instance of 'str'"),
    (tm.take_int_dict, [("x", 1)], "'list' object is not an instance of 'dict'"),
    (tm.take_optional_str, 3, "'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("func,value,message", WRONG_TYPE)
def test_wrong_type_names_the_argument(func, value, message):
    with pytest.raises(TypeError) as info:
        func(value)
    assert type(info.value) is TypeError
    assert info.value.args == (f"argument 'value': {message}",)


OUT_OF_RANGE = [
    (tm.take_i8, 128),
    (tm.take_i8, -129),
    (tm.take_u8, 256),
    (tm.take_u8, -1),
    (tm.take_i32, 2**31),
    (tm.take_u32, 2**32),
    (tm.take_u32, -1),
    (tm.take_i64, 2**63),
    (tm.take_u64, 2**64),
    (tm.take_u64, -1),
]


@pytest.mark.parametrize("func,value", OUT_OF_RANGE)
def test_out_of_range_integers_raise_overflow_unwrapped(func, value):
    with pytest.raises(OverflowError) as info:
        func(value)
    # Not a TypeError, so it keeps the interpreter's (or the range) message.
    assert "argument" not in str(info.value)


def test_small_integer_range_message():
    with pytest.raises(OverflowError, match="^out of range integral type conversion attempted$"):
        tm.take_u8(256)


def test_surrogate_text_is_refused_with_the_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        tm.take_str("\ud800")


def test_native_values_to_python():
    values = tm.native_values()
    assert values == {
        "text": "héllo",
        "bytes": b"\x00\x01\xff",
        "int_min": -(2**63),
        "uint_max": 2**64 - 1,
        "float": 0.5,
        "flag": True,
        "list": ["a", "b"],
        "map": {"x": 1, "y": -2},
        "absent": None,
        "present": "here",
    }
    assert values["flag"] is True
    assert list(values) == ["text", "bytes", "int_min", "uint_max", "float", "flag", "list", "map",
                            "absent", "present"]

"""Argument binding: positions, keywords, defaults and the error wording."""

import inspect

import pytest

import _vistrel_testmod as tm


def test_positional_and_keyword_bind_alike():
    expected = {"a": "x", "b": 2, "c": None, "d": True}
    assert tm.probe("x", 2) == expected
    assert tm.probe(a="x", b=2) == expected
    assert tm.probe("x", b=2) == expected
    assert tm.probe(b=2, a="x") == expected


def test_defaults_apply_only_when_omitted():
    assert tm.probe("x", 1, "c", False) == {"a": "x", "b": 1, "c": "c", "d": False}
    # An optional parameter takes None as absent; a defaulted bool does not.
    assert tm.probe("x", 1, None)["c"] is None
    with pytest.raises(TypeError, match="^argument 'd': 'None' is not an instance of 'bool'$"):
        tm.probe("x", 1, d=None)


CALL_ERRORS = [
    ((), {}, "probe() missing 2 required positional arguments: 'a' and 'b'"),
    (("x",), {}, "probe() missing 1 required positional argument: 'b'"),
    ((), {"b": 1}, "probe() missing 1 required positional argument: 'a'"),
    (("x", 1, None, True, 5), {}, "probe() takes from 2 to 4 positional arguments but 5 were given"),
    (("x", 1), {"e": 1}, "probe() got an unexpected keyword argument 'e'"),
    (("x", 1), {"a": "y"}, "probe() got multiple values for argument 'a'"),
    # The unknown keyword is reported before the missing arguments.
    ((), {"zz": 1}, "probe() got an unexpected keyword argument 'zz'"),
]


@pytest.mark.parametrize("args,kwargs,message", CALL_ERRORS)
def test_call_shape_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        tm.probe(*args, **kwargs)
    assert info.value.args == (message,)


MISSING_LISTS = [
    ((), "triple() missing 3 required positional arguments: 'first', 'second', and 'third'"),
    ((1,), "triple() missing 2 required positional arguments: 'second' and 'third'"),
    ((1, 2), "triple() missing 1 required positional argument: 'third'"),
]


@pytest.mark.parametrize("args,message", MISSING_LISTS)
def test_missing_names_are_listed(args, message):
    with pytest.raises(TypeError) as info:
        tm.triple(*args)
    assert str(info.value) == message
    assert tm.triple(1, 2, third=None) == [1, 2, None]


def test_surplus_positional_wording():
    with pytest.raises(TypeError, match=r"^native_values\(\) takes 0 positional arguments but 1 was given$"):
        tm.native_values(1)
    with pytest.raises(TypeError, match=r"^all_defaults\(\) takes from 0 to 2 positional arguments but 3 were given$"):
        tm.all_defaults(1, "a", 2)
    with pytest.raises(TypeError, match=r"^take_str\(\) takes 1 positional arguments but 2 were given$"):
        tm.take_str("a", "b")


def test_a_keyword_only_parameter_takes_no_position():
    assert tm.keyword_tail(1) == {"x": 1, "y": "two"}
    assert tm.keyword_tail(1, y="y") == {"x": 1, "y": "y"}
    with pytest.raises(TypeError, match=r"^keyword_tail\(\) takes 1 positional arguments but 2 were given$"):
        tm.keyword_tail(1, "y")
    assert str(inspect.signature(tm.keyword_tail)) == "(x, *, y='two')"


def test_first_bad_argument_in_parameter_order_is_reported():
    with pytest.raises(TypeError, match="^argument 'a': "):
        tm.probe(1, "not an int")


def test_text_signatures_are_introspectable():
    assert str(inspect.signature(tm.probe)) == "(a, b, c=None, d=True)"
    assert str(inspect.signature(tm.all_defaults)) == "(x=1, y='two')"
    assert tm.probe.__doc__ == "Reports what each parameter received."
    assert tm.probe.__module__ == "_vistrel_testmod"


def test_class_constructor_method_and_static_method():
    counter = tm.Counter("c", start=2)
    assert counter.add(3) == 5
    assert counter.add(amount=-1) == 4
    assert repr(counter) == "Counter(c, 4)"
    assert tm.Counter.kind() == "counter"
    assert counter.kind() == "counter"
    assert str(inspect.signature(tm.Counter)) == "(name, start=0)"
    assert str(inspect.signature(tm.Counter.add)) == "(self, /, amount)"
    assert str(inspect.signature(counter.add)) == "(amount)"
    assert tm.Counter.__doc__ == "A named counter."
    assert tm.Counter.__module__ == "_vistrel_testmod"


def test_class_argument_errors_name_the_class():
    with pytest.raises(TypeError) as info:
        tm.Counter()
    assert str(info.value) == "Counter.__new__() missing 1 required positional argument: 'name'"
    counter = tm.Counter("c")
    with pytest.raises(TypeError) as info:
        counter.add()
    assert str(info.value) == "Counter.add() missing 1 required positional argument: 'amount'"
    with pytest.raises(TypeError) as info:
        counter.add(amount="1")
    assert str(info.value) == "argument 'amount': 'str' object is not an instance of 'int'"


def test_method_on_a_foreign_object_is_refused_by_the_interpreter():
    with pytest.raises(TypeError):
        tm.Counter.add(object(), 1)


def test_natively_made_class_cannot_be_constructed_from_python():
    sealed = tm.make_sealed()
    assert type(sealed) is tm.Sealed
    with pytest.raises(TypeError, match="^cannot create 'Sealed' instances$"):
        tm.Sealed()


def test_classes_are_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (tm.Counter,), {})


def test_native_instance_argument():
    assert tm.count_of(tm.Counter("c", 4)) == 4
    with pytest.raises(TypeError) as info:
        tm.count_of(object())
    assert str(info.value) == "argument 'counter': 'object' object is not an instance of 'Counter'"
    with pytest.raises(TypeError) as info:
        tm.count_of(None)
    assert str(info.value) == "argument 'counter': 'None' is not an instance of 'Counter'"


def test_reading_an_omitted_parameter_is_a_system_error_not_a_crash():
    assert tm.misread(5) == 5
    with pytest.raises(SystemError, match="^misread\\(\\) read parameter 'x', which was omitted"):
        tm.misread()

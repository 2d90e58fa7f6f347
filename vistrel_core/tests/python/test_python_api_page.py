"""docs/python-api.md follows the code: its reference part is what
scripts/api_records.py reads from the records' declarations now, and every
record a docstring of the three modules names is on the page."""

import inspect
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import daskor
import vistrel_core
import wendril

ROOT = Path(__file__).resolve().parents[3]
PAGE = ROOT / "docs" / "python-api.md"
MARKER = re.compile(r"^<!-- scripts/api_records.py (--page [^>]*) -->\n", re.M)


def test_the_reference_is_the_records_as_declared():
    page = PAGE.read_text()
    marker = MARKER.search(page)
    assert marker, "the page says how its reference was generated"
    generated = subprocess.run([sys.executable, str(ROOT / "scripts" / "api_records.py"), *marker.group(1).split()],
                               capture_output=True, text=True, check=True).stdout
    assert page[marker.end():].strip() == generated.strip(), (
        "docs/python-api.md's reference differs from the records: regenerate it with " + marker.group(0))


def test_every_member_a_record_declares_is_read():
    """The reading misses no member of a record on the page, whatever codec
    its field names (field<OptionalOf<FloatCodec<double>, double>>(...) too)."""
    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        import api_records
    finally:
        sys.path.pop(0)
    reading = api_records.Reading()
    declared_field = re.compile(r"\bfield\s*[<(]")
    names = api_records.closure(MARKER.search(PAGE.read_text()).group(1).split()[1:], reading)
    missed = {}
    for name in names:
        if name not in reading.records:
            continue  # a cursor, whose keys are read from its own declaration
        body = reading.records[name][1]
        declared = len(declared_field.findall(body))
        for group in re.findall(r"\b(\w+_members)<\w+>\(\)", body):
            declared += len(declared_field.findall(reading.groups.get(group, "")))
        if len(reading.members(name)) != declared:
            missed[name] = (declared, len(reading.members(name)))
    assert missed == {}, "declared fields against fields read"


# Where the ingest and the reads take members out of an event's data, and
# how each names them.
DATA_READS = {
    "daskor/pipeline/src/ingest/decompose.cpp": [r'\.find\("(\w+)"\)', r'first_text_member\(t, "(\w+)"\)'],
    "daskor/pipeline/src/ingest/static_extract.cpp": [r'data\.find\("(\w+)"\)',
                                                      r'first_array_length\(data, \{([^}]*)\}',
                                                      r'for \(std::string_view name : \{([^}]*)\}'],
    "daskor/model/src/derived/llm_call.cpp": [r'kField = "(\w+)"'],
    "daskor/store/src/reads/trace_rows.cpp": [r'\{"\w+",\s*PayloadFold::\w+,\s*\{\},\s*"[A-Z_]+",\s*"(\w+)"',
                                              r'payload_fold\([^;]*?"[A-Z_]+",\s*"(\w+)"'],
    "daskor/store/src/analytics/scoring_analytics.cpp": [r'flag_member\(db, "(\w+)"\)', r'return \{"(\w+)", "[A-Z_]+"'],
}


def test_every_data_member_the_ingest_or_a_read_takes_is_on_the_page():
    """A member a user guesses is read by nothing and nothing says so: the
    page's list of the members that are read is the only guide."""
    page = PAGE.read_text()
    section = page[page.index("## The data of each event"):page.index("## Reference")]
    on_page = set(re.findall(r"`(\w+)`", section))
    read = set()
    for path, patterns in DATA_READS.items():
        text = (ROOT / path).read_text()
        for pattern in patterns:
            for found in re.findall(pattern, text):
                read |= set(re.findall(r"\w+", found))
    assert read, "the patterns still find the reads"
    assert sorted(read - on_page) == []


def docstrings():
    for module in (daskor, vistrel_core, wendril):
        yield module.__doc__ or ""
        for name in dir(module):
            thing = getattr(module, name)
            yield getattr(thing, "__doc__", "") or ""
            if isinstance(thing, type):
                for member in dir(thing):
                    yield getattr(getattr(thing, member), "__doc__", "") or ""


def test_every_record_a_docstring_names_is_on_the_page():
    classes = {n for m in (daskor, vistrel_core, wendril) for n in dir(m) if isinstance(getattr(m, n), type)}
    named = set()
    for text in docstrings():
        named |= set(re.findall(r"`([A-Z][A-Za-z0-9]+)`", text))
        named |= set(re.findall(r"\bJSON(?:-encoded)? (?:array (?:string )?of )?`?([A-Z][a-z]+[A-Z][A-Za-z0-9]+)", text))
        named |= set(re.findall(r"\b(?:a|of) (Signed[A-Za-z]+|[A-Z][a-z]+[A-Z][A-Za-z]+) \(JSON\)", text))
    page = PAGE.read_text()
    missing = sorted(n for n in named - classes - {"None"} if f"`{n}`" not in page and f"[{n}]" not in page)
    assert missing == []


# ---- every method's arguments ------------------------------------------------------------------------------

SIGNATURES_HEADING = "## Every method's arguments"


def signature_text(function):
    """`function`'s parameters as a caller writes them: its required ones bare, its optional ones with their
    defaults, `self` left out. A method of these modules takes its parameters from one declaration that both its
    argument parser and its text signature are made from, so what inspect reads is what a call is held to."""
    parameters = [p for p in inspect.signature(function).parameters.values() if p.name != "self"]
    shown, keyword_only = [], False
    for p in parameters:
        if p.kind == p.KEYWORD_ONLY and not keyword_only:
            shown.append("*")
            keyword_only = True
        # "..." is a default the method chooses itself.
        default = "..." if p.default is Ellipsis else repr(p.default)
        shown.append(p.name if p.default is p.empty else f"{p.name}={default}")
    return "(" + ", ".join(shown) + ")"


def own_methods(cls):
    """The methods a class of these modules defines itself (not those every object or exception has)."""
    for name, member in sorted(vars(cls).items()):
        if callable(member) and (not name.startswith("_") or name in ("__enter__", "__exit__")):
            yield name, getattr(cls, name)


def module_signatures():
    """One line per function, class and method of the three modules: `module.name(arguments)`."""
    lines = []
    for module in (daskor, vistrel_core, wendril):
        for name in sorted(n for n in dir(module) if not n.startswith("_")):
            thing = getattr(module, name)
            if isinstance(thing, type):
                if issubclass(thing, BaseException):
                    continue
                if getattr(thing, "__text_signature__", None) is not None:  # else made by the module alone
                    lines.append(f"{module.__name__}.{name}{signature_text(thing)}")
                for method_name, method in own_methods(thing):
                    lines.append(f"{module.__name__}.{name}.{method_name}{signature_text(method)}")
            elif callable(thing):
                lines.append(f"{module.__name__}.{name}{signature_text(thing)}")
    return lines


def test_every_methods_arguments_are_as_the_page_says():
    """The page lists every function and method of the three modules with its required and optional
    arguments, as each is declared: a required argument the page calls optional (or leaves out) is a TypeError
    for whoever believed it."""
    page = PAGE.read_text()
    section = page[page.index(SIGNATURES_HEADING):]
    listed = re.search(r"^```text\n(.*?)^```$", section, flags=re.S | re.M).group(1).splitlines()
    declared = module_signatures()
    assert [line for line in declared if line not in listed] == [], "missing from the page, or not as declared"
    assert [line for line in listed if line not in declared] == [], "on the page, but not so declared"


def test_a_call_is_held_to_the_arguments_the_page_lists(tmp_path, monkeypatch):
    """What the signatures say holds in a call: a method whose caller_occurrence_key_id has no default refuses
    a call without it, naming it, and takes one with it (None: the public scopes alone); one whose caller is
    optional takes a call without."""
    monkeypatch.setenv("QUELM_DATA_DIR", str(tmp_path))
    monkeypatch.setenv("DASKOR_KEYRING_PATH_OK", "1")
    engine = daskor.Engine("sqlite::memory:", "platform")
    try:
        with pytest.raises(TypeError, match="missing 3 required positional arguments: 'cursor_json', 'limit', "
                                            "and 'caller_occurrence_key_id'"):
            engine.list_tasks("{}")
        assert json.loads(engine.list_tasks("{}", None, 10, None)) == {"items": [], "next_cursor": None}
        assert engine.count_traces("{}") == 0
    finally:
        engine.close()
        daskor.reset_engine()

"""docs/python-api.md follows the code: its reference part is what
scripts/api_records.py reads from the records' declarations now, every
record a docstring of the three modules names is on the page, its cursors'
examples are taken by the listings it shows them for, the time forms and
metric families it names are those the modules answer."""

import hashlib
import inspect
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import daskor
import engine_support
import vistrel_core
import wendril
from capture_support import AGENT_KEY_ID, engine_on
from free_ports import free_port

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


# ---- examples the page gives for the arguments -------------------------------------------------------------------

@pytest.fixture(params=["sqlite", "postgres"])
def engine(request, tmp_path):
    """An engine on each backend whose local key is registered (capture_support.AGENT_KEY_ID)."""
    if request.param == "postgres" and not engine_support.PG_DSN:
        pytest.skip("VISTREL_TEST_PG_DSN is not set")
    with engine_on(request.param, tmp_path) as (handle, _):
        try:
            yield handle
        finally:
            wendril._close_all()


def reference_examples(suffix):
    """The reference's example of each record whose name ends with `suffix`: {name: value}."""
    found = re.findall(rf"^### `(\w+{suffix})`\n.*?^```json\n(.*?)\n^```$", PAGE.read_text(), flags=re.S | re.M)
    return {name: json.loads(example) for name, example in found}


def methods_shown_for(record):
    """The listings the page's table of methods shows `record` as an argument of."""
    page = PAGE.read_text()
    table = page[page.index("## Which method takes what"):page.index("The pages of these listings")]
    return [m for line in table.splitlines() if f"[{record}](#" in line
            for m in re.findall(r"`(\w+)`", line.split("|")[1]) if m.startswith("list_")]


# How each listing is called with a cursor text and nothing else narrowing it.
LISTINGS = {
    "list_trace_summaries": lambda e, c: e.list_trace_summaries("{}", c, 10, None),
    "list_tasks": lambda e, c: e.list_tasks("{}", c, 10, None),
    "list_llm_calls": lambda e, c: e.list_llm_calls("{}", c, 10, None),
    "list_federation_keys": lambda e, c: e.list_federation_keys("{}", c, 10, None),
    "list_attestations": lambda e, c: e.list_attestations("{}", c, 10, None),
    "list_attestations_for": lambda e, c: e.list_attestations_for(AGENT_KEY_ID, c, 10, None),
    "list_revocations": lambda e, c: e.list_revocations("{}", c, 10, None),
}


def test_every_cursor_example_is_taken_by_the_listings_it_is_shown_for(engine):
    """A reader copies a cursor's example into the listing the page shows it for: each is a cursor that listing
    takes (its version, its id's form), answering the page after it."""
    cursors = reference_examples("Cursor")
    assert sorted(cursors) == ["AttestationCursor", "FederationKeyCursor", "LlmCallCursor", "RevocationCursor",
                               "TaskCursor", "TraceCursor"]
    shown = {name: methods_shown_for(name) for name in cursors}
    assert sorted(m for methods in shown.values() for m in methods) == sorted(LISTINGS)
    for name, methods in shown.items():
        for method in methods:
            page = json.loads(LISTINGS[method](engine, json.dumps(cursors[name])))
            assert sorted(page) == ["items", "next_cursor"], (name, method)


# Every member of an outbound row that holds a time, and the form the page gives it.
ROW_TIMES = ["enqueued_at", "next_attempt_after", "last_attempt_at", "claimed_until"]
OFFSET_FORM = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")


def test_the_outbound_rows_times_are_in_the_form_the_page_gives_them(engine):
    page = " ".join(PAGE.read_text().split())
    assert ("with the offset `+00:00` (`\"2026-01-02T03:04:05.250+00:00\"`) in the outbound queue's row dicts "
            "(`list_outbound`, `outbound_status`, `claim_pending_outbound`)") in page
    body = b'{"body":{"n":1},"signature":""}'
    queue_id = engine.enqueue_outbound(AGENT_KEY_ID, AGENT_KEY_ID, "inline_text", "2", body,
                                       hashlib.sha256(b'{"n":1}').digest(), len(body), False, 3, 3600,
                                       "2026-01-02T05:04:05.25+02:00")
    assert engine.outbound_status(queue_id)["next_attempt_after"] == "2026-01-02T03:04:05.250+00:00"
    [claimed] = engine.claim_pending_outbound(8, 30, "worker")
    for row in (claimed, engine.outbound_status(queue_id), *engine.list_outbound()):
        for member in ROW_TIMES:
            assert OFFSET_FORM.fullmatch(row[member]), (member, row[member])


def test_every_metric_family_is_on_the_page(engine, tmp_path):
    page = PAGE.read_text()
    section = page[page.index("## `Wendril.metrics_snapshot()`"):page.index("## Who is asking")]
    on_page = re.findall(r"^\| `(\w+)` \|", section, flags=re.M)
    w = wendril.init_wendril_runtime(engine, str(tmp_path / "mesh.identity"), disable_telvane=True,
                                     https_listen_addr=f"127.0.0.1:{free_port()}", https_dev_self_signed=True)
    try:
        assert on_page == list(w.metrics_snapshot())
    finally:
        w.close()

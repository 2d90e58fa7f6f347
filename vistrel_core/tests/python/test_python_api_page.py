"""docs/python-api.md follows the code: its reference part is what
scripts/api_records.py reads from the records' declarations now, and every
record a docstring of the three modules names is on the page."""

import re
import subprocess
import sys
from pathlib import Path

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

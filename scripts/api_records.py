#!/usr/bin/env python3
"""The members of the JSON records that the Python modules take and give,
read from the records' own declarations in the C++ sources (each record's
member list, declared once, is what its JSON reader and writer follow).

    scripts/api_records.py TraceFilter TimeWindow     # a Markdown table per record
    scripts/api_records.py --json TraceFilter         # {"TraceFilter": [["time_window", "TimeWindow", "optional"], ...]}
    scripts/api_records.py --page TraceFilter ...     # reference sections: these records and those they name

docs/python-api.md holds these tables; its test (vistrel_core/tests/python/
test_python_api_page.py) checks them against this reading, so the page
follows the code. A member is "required" (missing: "missing field `x`"),
"optional" (absent or null reads as none) or "default ..." (absent reads as
that value).
"""

import json
import os
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
SOURCE_DIRS = ["common", "daskor", "wendril", "vistrel_core", "verification", "crypto"]
SKIPPED_PARTS = {"tests", "bench", "fuzz", "build"}


def sources():
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(ROOT / top):
            dirs[:] = [d for d in dirs if d not in SKIPPED_PARTS]
            for name in files:
                if name.endswith((".hpp", ".cpp")):
                    path = Path(folder) / name
                    yield path, path.read_text(errors="replace")


def balanced(text, start):
    """The text from the opening bracket at `start` to its closing one."""
    depth = 0
    quoted = False
    for i in range(start, len(text)):
        c = text[i]
        if quoted:
            if c == "\\":
                continue
            if c == '"' and text[i - 1] != "\\":
                quoted = False
            continue
        if c == '"':
            quoted = True
        elif c in "([{<" and c != "<":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth == 0:
                return text[start:i + 1]
    return text[start:]


# field("name", &T::member), field<Codec>(...), field(name(M::member), ...) (the
# JSON name is the member's then), field("name", member_of<T>(&Base::member)).
# The codec may itself be a template of templates (field<OptionalOf<FloatCodec<double>, double>>(...)).
CODEC = r"(?:<(?:[^<>]|<(?:[^<>]|<[^<>]*>)*>)*>)?"
FIELD = re.compile(r'\bfield' + CODEC + r'\(\s*(?:"([A-Za-z0-9_$]+)"|name\(M::\w+\))\s*,\s*(?:member_of<\w+>\()?&([\w:]+)::(\w+)')
GROUP = re.compile(r"\b(\w+_members)<\w+>\(\)")
RECORD = re.compile(r'\brecord<([\w:]+)>\(\s*"([A-Za-z0-9_]+)"')
ENUM = re.compile(r"EnumNames<([\w:]+)>\s*\{(.*?)\};", re.S)
CURSOR_KEYS = re.compile(r'struct\s+\w+CursorKeys\s*\{(.*?)\};', re.S)
ALIAS = re.compile(r"using\s+(\w+)\s*=\s*([\w:]+)\s*;")


class Reading:
    def __init__(self):
        self.texts = dict(sources())
        self.groups = {}
        for path, text in self.texts.items():
            for m in re.finditer(r"auto\s+(\w+_members)\(\)\s*\{", text):
                self.groups[m.group(1)] = balanced(text, m.end() - 1)
        self.enums = {}
        for text in self.texts.values():
            for m in ENUM.finditer(text):
                self.enums[m.group(1).split("::")[-1]] = re.findall(r'\{\s*[\w:]+\s*,\s*"([^"]+)"\s*\}', m.group(2))
        self.records = {}
        # The one version a listing's cursor carries (the listing refuses any other).
        self.cursor_version = next(m.group(1) for text in self.texts.values()
                                   for m in re.finditer(r'\bkCursorVersion\s*=\s*"([^"]+)"', text))
        # Keyset cursors: a version, the last item's time and its id, under names of their own.
        self.cursors = {}
        for text in self.texts.values():
            for m in CURSOR_KEYS.finditer(text):
                keys = dict(re.findall(r'(name|time_key|id_key)\s*=\s*"([^"]+)"', m.group(1)))
                uuid_id = re.search(r"\buuid_id\s*=\s*true\b", m.group(1))
                if {"name", "time_key", "id_key"} <= set(keys):
                    self.cursors[keys["name"]] = [["version", self.version_type(), "required"],
                                                  [keys["time_key"], "RFC 3339 time", "required"],
                                                  [keys["id_key"], "UUID text" if uuid_id else "text", "required"]]
        for path, text in self.texts.items():
            for m in RECORD.finditer(text):
                # A declaration in a comment (a header's example) declares nothing.
                line = text[text.rfind("\n", 0, m.start()) + 1:m.start()]
                if m.group(2) in self.records or line.lstrip().startswith("//"):
                    continue
                body = balanced(text, text.index("(", m.start()))
                before = text[max(0, m.start() - 400):m.start()]
                aliases = dict(ALIAS.findall(before))
                type_name = aliases.get(m.group(1), m.group(1))
                self.records[m.group(2)] = (type_name, body)

    def version_type(self):
        return f"text (`\"{self.cursor_version}\"`)"

    def known(self, name):
        return name in self.records or name in self.cursors

    def members(self, name):
        if name in self.cursors:
            return self.cursors[name]
        type_name, body = self.records[name]
        out = []
        for piece in re.split(r"(?=\bfield" + CODEC + r"\()|(?=\b\w+_members<\w+>\(\))", body):
            group = GROUP.match(piece.strip())
            if group and group.group(1) in self.groups:
                for f in FIELD.finditer(self.groups[group.group(1)]):
                    out.append(self.describe(f.group(1), f.group(3), type_name, "", base=True))
                continue
            f = FIELD.search(piece)
            if not f or not piece.lstrip().startswith("field"):
                continue
            out.append(self.describe(f.group(1) or f.group(3), f.group(3), type_name, piece))
        if name.endswith("Cursor"):
            # A cursor's version is the one its listing hands out.
            out = [[member, self.version_type() if member == "version" else kind, presence]
                   for member, kind, presence in out]
        return out

    def definitions(self, short):
        """The bodies of every struct or class named `short`, with their heads (bases)."""
        if not hasattr(self, "_definitions"):
            self._definitions = {}
            head = re.compile(r"\b(?:struct|class)\s+(?:VISTREL_EXPORT\s+)?(\w+)\b[^;{()]*\{")
            for text in self.texts.values():
                for m in head.finditer(text):
                    self._definitions.setdefault(m.group(1), []).append((m.group(0), balanced(text, m.end() - 1)))
        return self._definitions.get(short, [])

    def member_type(self, type_name, member):
        """The declared C++ type of `member` in the struct or class `type_name` (or one of its bases)."""
        for head, body in self.definitions(type_name.split("::")[-1]):
            decl = re.search(r"^\s*((?:const\s+)?[\w:<>, ]+?)\s+" + re.escape(member) + r"\s*(?:=[^;]*|\{[^;]*\})?;",
                             body, flags=re.M)
            if decl:
                return decl.group(1).strip()
            for base in re.findall(r":\s*(?:public\s+)?([\w:]+)", head):
                found = self.member_type(base, member)
                if found:
                    return found
        return None

    def describe(self, json_name, member, type_name, piece, base=False):
        cpp = self.member_type(type_name, member) or ""
        optional = cpp.startswith("std::optional<")
        default = re.search(r"\.with_default\(([^)]*)\)", piece)
        if default:
            value = default.group(1).strip()
            if value in ("", "{}"):
                presence = "default empty"
            elif "(" in value:
                presence = "default (when absent)"
            else:
                presence = "default " + value.replace('"', "`")
        elif optional:
            presence = "optional"
        else:
            presence = "required"
        return [json_name, plain_type(cpp, self), presence]


# Member types whose JSON form a codec of their own writes.
TYPE_NOTES = {
    "WireTimestamp": "RFC 3339 time (kept as written)",
    "TraceSchemaVersion": "text (a trace schema version, `\"2.7.9\"` or `\"3.0.0\"`)",
    "EventKind": "text (an event type: `THOUGHT_START`, `LLM_CALL`, `ACTION_RESULT`, ...)",
    "ReasoningEventType": "text (an event type: `THOUGHT_START`, `LLM_CALL`, `ACTION_RESULT`, ...)",
    "ComponentKind": "text (a component type)",
    "Object": "JSON object",
    "Hash": "SHA-256 digest",
    "BatchEvent": "`{\"event_type\": \"complete_trace\", \"trace_level\": ..., \"trace\": CompleteTrace}`",
}


def plain_type(cpp, reading):
    """What a reader of the JSON sees of a C++ member type."""
    cpp = cpp.strip()
    if cpp.startswith("const "):
        cpp = cpp[6:]
    inner = re.match(r"std::optional<(.*)>$", cpp)
    if inner:
        return plain_type(inner.group(1), reading)
    inner = re.match(r"std::vector<(.*)>$", cpp)
    if inner:
        return "list of " + plain_type(inner.group(1), reading)
    inner = re.match(r"std::map<std::string,\s*(.*)>$", cpp)
    if inner:
        return "object of " + plain_type(inner.group(1), reading)
    simple = {
        "std::string": "text", "bool": "true or false", "double": "number", "float": "number",
        "common::UtcTime": "RFC 3339 time", "UtcTime": "RFC 3339 time", "common::json::Value": "any JSON",
        "json::Value": "any JSON", "common::Uuid": "UUID text", "Uuid": "UUID text",
    }
    if cpp in simple:
        return simple[cpp]
    if re.match(r"(std::)?u?int(8|16|32|64)_t$|int$|unsigned$|std::size_t$|long$", cpp):
        return "whole number"
    arrayed = re.match(r"std::array<std::u?int\d+_t,\s*(\d+)>$", cpp)
    if arrayed:
        return f"list of {arrayed.group(1)} whole numbers"
    short = cpp.split("::")[-1]
    if short in TYPE_NOTES:
        return TYPE_NOTES[short]
    if reading.enums.get(short):
        return "one of " + ", ".join(f"`{n}`" for n in reading.enums[short])
    for name, (type_name, _) in reading.records.items():
        if type_name.split("::")[-1] == short:
            return name
    return short or "value"


SAMPLES = {
    "text": "text", "JSON object": {}, "RFC 3339 time (kept as written)": "2026-01-02T03:04:05.100Z",
    "text (an event type: `THOUGHT_START`, `LLM_CALL`, `ACTION_RESULT`, ...)": "THOUGHT_START",
    "text (a component type)": "observation",
    "text (a trace schema version, `\"2.7.9\"` or `\"3.0.0\"`)": "3.0.0", "RFC 3339 time": "2026-01-02T03:04:05Z", "whole number": 0, "number": 0.5,
    "true or false": False, "any JSON": {}, "UUID text": "6511ee3c-2fbb-4ca8-85ff-967ac034e1d1",
}


def sample(kind, reading, depth=0):
    """A value of the type a table names, for a record's example."""
    if kind in SAMPLES:
        return SAMPLES[kind]
    if kind == reading.version_type():
        return reading.cursor_version
    if kind.startswith("list of "):
        return [sample(kind[len("list of "):], reading, depth + 1)]
    if kind.startswith("object of "):
        return {"name": sample(kind[len("object of "):], reading, depth + 1)}
    if kind.startswith("one of ") and "`" in kind:
        return kind.split("`")[1]
    if reading.known(kind) and depth < 4:
        return example(kind, reading, depth + 1)
    return {}


def example(name, reading, depth=0):
    return {member: sample(kind, reading, depth) for member, kind, _ in reading.members(name)}


def closure(names, reading):
    """The records and every record their members name, in first-seen order."""
    seen, todo = [], list(names)
    while todo:
        name = todo.pop(0)
        if name in seen or not reading.known(name):
            continue
        seen.append(name)
        for _, kind, _ in reading.members(name):
            inner = kind.replace("list of ", "").replace("object of ", "")
            if reading.known(inner):
                todo.append(inner)
    return seen


def linked(kind, reading):
    """A type with the records it names linked to their sections."""
    return re.sub(r"\b([A-Z][A-Za-z0-9]+)\b",
                  lambda m: f"[{m.group(1)}](#{m.group(1).lower()})" if reading.known(m.group(1)) else m.group(1),
                  kind) if "`" not in kind else kind


def section(name, reading):
    """The reference section of one record: its table and an example with every member."""
    text = json.dumps(example(name, reading), separators=(", ", ": "))
    members = [[member, linked(kind, reading), presence] for member, kind, presence in reading.members(name)]
    return f"### `{name}`\n\n{table(name, members)}\n\n```json\n{text}\n```\n"


def table(name, members):
    lines = [f"| `{name}` member | Type | Presence |", "|---|---|---|"]
    for member, kind, presence in members:
        lines.append(f"| `{member}` | {kind} | {presence} |")
    return "\n".join(lines)


def main(argv):
    if "--page" in argv:
        # The reference part of docs/python-api.md: every record named and every record they name.
        reading = Reading()
        names = [a for a in argv if not a.startswith("--")]
        print("\n".join(section(name, reading) for name in sorted(closure(names, reading))))
        return 0
    as_json = "--json" in argv
    names = [a for a in argv if not a.startswith("--")]
    reading = Reading()
    if not names:
        names = sorted(reading.records)
    found = {name: reading.members(name) for name in names if reading.known(name)}
    missing = [name for name in names if not reading.known(name)]
    if as_json:
        print(json.dumps(found))
    else:
        print("\n\n".join(table(name, members) for name, members in found.items()))
    if missing:
        print("no record declaration for: " + ", ".join(missing), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

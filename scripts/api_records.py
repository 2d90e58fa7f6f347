#!/usr/bin/env python3
"""The members of the JSON records that the Python modules take and give,
read from the records' own declarations in the C++ sources (each record's
member list, declared once, is what its JSON reader and writer follow).

    scripts/api_records.py TraceFilter TimeWindow     # a Markdown table per record
    scripts/api_records.py --json TraceFilter         # {"TraceFilter": [["since", "RFC 3339 time", "optional"], ...]}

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
FIELD = re.compile(r'\bfield(?:<[^>]*>)?\(\s*(?:"([A-Za-z0-9_$]+)"|name\(M::\w+\))\s*,\s*(?:member_of<\w+>\()?&([\w:]+)::(\w+)')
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
        # Keyset cursors: a version, the last item's time and its id, under names of their own.
        self.cursors = {}
        for text in self.texts.values():
            for m in CURSOR_KEYS.finditer(text):
                keys = dict(re.findall(r'(name|time_key|id_key)\s*=\s*"([^"]+)"', m.group(1)))
                if {"name", "time_key", "id_key"} <= set(keys):
                    self.cursors[keys["name"]] = [["version", "text (`\"v1\"`)", "required"],
                                                  [keys["time_key"], "RFC 3339 time", "required"],
                                                  [keys["id_key"], "text", "required"]]
        for path, text in self.texts.items():
            for m in RECORD.finditer(text):
                if m.group(2) in self.records:
                    continue
                body = balanced(text, text.index("(", m.start()))
                before = text[max(0, m.start() - 400):m.start()]
                aliases = dict(ALIAS.findall(before))
                type_name = aliases.get(m.group(1), m.group(1))
                self.records[m.group(2)] = (type_name, body)

    def known(self, name):
        return name in self.records or name in self.cursors

    def members(self, name):
        if name in self.cursors:
            return self.cursors[name]
        type_name, body = self.records[name]
        out = []
        for piece in re.split(r"(?=\bfield(?:<[^>]*>)?\()|(?=\b\w+_members<\w+>\(\))", body):
            group = GROUP.match(piece.strip())
            if group and group.group(1) in self.groups:
                for f in FIELD.finditer(self.groups[group.group(1)]):
                    out.append(self.describe(f.group(1), f.group(3), type_name, "", base=True))
                continue
            f = FIELD.search(piece)
            if not f or not piece.lstrip().startswith("field"):
                continue
            out.append(self.describe(f.group(1) or f.group(3), f.group(3), type_name, piece))
        return out

    def member_type(self, type_name, member):
        """The declared C++ type of `member` in the struct or class `type_name` (or one of its bases)."""
        short = type_name.split("::")[-1]
        for text in self.texts.values():
            for m in re.finditer(r"\b(?:struct|class)\s+(?:VISTREL_EXPORT\s+)?" + re.escape(short) + r"\b[^;{]*\{", text):
                body = balanced(text, m.end() - 1)
                decl = re.search(r"^\s*((?:const\s+)?[\w:<>, ]+?)\s+" + re.escape(member) + r"\s*(?:=[^;]*|\{[^;]*\})?;",
                                 body, flags=re.M)
                if decl:
                    return decl.group(1).strip()
                bases = re.findall(r":\s*(?:public\s+)?([\w:]+)", m.group(0))
                for base in bases:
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
            presence = "default " + ("empty" if value in ("", "{}") else value.replace('"', "`"))
        elif optional:
            presence = "optional"
        else:
            presence = "required"
        return [json_name, plain_type(cpp, self), presence]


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
    short = cpp.split("::")[-1]
    if short in reading.enums:
        return "one of " + ", ".join(f"`{n}`" for n in reading.enums[short])
    for name, (type_name, _) in reading.records.items():
        if type_name.split("::")[-1] == short:
            return name
    return short or "value"


def table(name, members):
    lines = [f"| `{name}` member | Type | Presence |", "|---|---|---|"]
    for member, kind, presence in members:
        lines.append(f"| `{member}` | {kind} | {presence} |")
    return "\n".join(lines)


def main(argv):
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

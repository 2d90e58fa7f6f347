#!/usr/bin/python3
"""Fails when a public header declares an error that is a bare string.

Every error type of the tree is a common::ErrorCases holder, so that callers
tell failures apart by case and the binding layer picks classes and codes
from kinds, never from text. This scans the public headers (any folder's
include/ tree) for a Result, tl::expected or tl::unexpected whose error is
std::string, written on one line or across several, inside a Task or an alias
template alike. It reads text only (no compiler), so it costs next to nothing
in the test run.

The allowance file names the headers not converted yet, one a line:
    <path from the source root> <how many> <why>
A listed header may hold at most that many; holding fewer is reported, so
that the number comes down with the work. A header not listed holds none.

    check_error_shape.py [--root DIR] [--allowed FILE]

Exit status: 0 when every header keeps within its allowance, 1 otherwise
(each finding printed as path:line: declaration), 2 on unusable arguments.
"""

import argparse
import os
import pathlib
import re
import sys

# The opening of a template argument list whose last argument is the error.
OPENING = re.compile(r"\b(Result|expected|unexpected)\s*<")
STRING = re.compile(r"^(?:::)?(?:std::)?(?:__cxx11::)?string$")
MAYBE = re.compile(r"string\s*>")  # most headers hold none: not parsed
SKIPPED_FOLDERS = {"tests", ".git"}


# Comments, raw strings, strings and character literals (not a digit
# separator: 1'000).
NOT_CODE = re.compile(r"""//[^\n]*|/\*.*?\*/|\bR"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|(?<!\w)'(?:\\.|[^'\\\n])*'""",
                      re.S)


def blank_comments_and_literals(text):
    """The text with comments and the contents of literals removed; newlines
    stay where they were, so that line numbers still hold."""
    return NOT_CODE.sub(lambda m: " " + "\n" * m.group(0).count("\n"), text)


def template_arguments(text, start):
    """The top-level arguments of the list opened just before `start`, or
    None where the text is no template argument list (a comparison)."""
    depth, i, args, current = 1, start, [], []
    while i < len(text):
        c = text[i]
        if c == "(" or c == "[":
            close, level, j = {"(": ")", "[": "]"}[c], 1, i + 1
            while j < len(text) and level:
                level += {c: 1, close: -1}.get(text[j], 0)
                j += 1
            current.append(text[i:j])
            i = j
            continue
        if c == "<":
            depth += 1
        elif c == ">" and text[i - 1] != "-":
            depth -= 1
            if depth == 0:
                args.append("".join(current))
                return args
        elif c == "," and depth == 1:
            args.append("".join(current))
            current = []
            i += 1
            continue
        elif c in ";{}":
            return None
        current.append(c)
        i += 1
    return None


def findings(path):
    """(line, declaration) of each string error in the header."""
    text = path.read_text(encoding="utf-8", errors="replace")
    if not MAYBE.search(text):
        return
    text = blank_comments_and_literals(text)
    for match in OPENING.finditer(text):
        args = template_arguments(text, match.end())
        if not args or (match.group(1) != "unexpected" and len(args) < 2):
            continue
        if STRING.match(re.sub(r"\s+", "", args[-1])):
            declaration = re.sub(r"\s+", " ", match.group(0) + ",".join(args) + ">")
            yield text.count("\n", 0, match.start()) + 1, declaration


def public_headers(root):
    for folder, subfolders, files in os.walk(root):
        relative = pathlib.Path(folder).relative_to(root)
        subfolders[:] = sorted(d for d in subfolders
                               if d not in SKIPPED_FOLDERS and not (relative == pathlib.Path(".") and d.startswith("build")))
        if "include" not in relative.parts:
            continue
        for name in sorted(files):
            if name.endswith((".hpp", ".h")):
                yield pathlib.Path(folder) / name


def read_allowance(path):
    allowed = {}
    if path is None:
        return allowed
    for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        fields = line.split(None, 2)
        if len(fields) < 3 or not fields[1].isdigit():
            raise ValueError(f"{path}:{number}: expected '<header> <how many> <why>', got {line!r}")
        allowed[fields[0]] = int(fields[1])
    return allowed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    parser.add_argument("--allowed", type=pathlib.Path)
    options = parser.parse_args()
    try:
        allowed = read_allowance(options.allowed)
    except (OSError, ValueError) as e:
        print(e, file=sys.stderr)
        return 2
    beyond = 0
    seen = set()
    remaining = 0
    for header in public_headers(options.root):
        name = header.relative_to(options.root).as_posix()
        found = list(findings(header))
        limit = allowed.get(name, 0)
        seen.add(name)
        remaining += len(found)
        if len(found) > limit:
            beyond += len(found)
            for line, declaration in found:
                print(f"{name}:{line}: a std::string error: {declaration}")
            if limit:
                print(f"{name}: {len(found)} string errors, {limit} allowed")
        elif len(found) < limit:
            print(f"note: {name} holds {len(found)} string errors, {limit} allowed: lower its allowance")
    for name in sorted(set(allowed) - seen):
        print(f"note: {name} is allowed string errors but is no public header")
    if beyond:
        print(f"{beyond} string errors beyond their allowance in public headers: "
              "declare an ErrorCases error of the subsystem instead (common/error_cases.hpp)")
        return 1
    print(f"error shapes: {remaining} string errors left, all in the {len(allowed)} headers allowed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

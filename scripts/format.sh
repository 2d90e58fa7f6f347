#!/usr/bin/env bash
# Applies the tree's .clang-format to every C and C++ source and header the
# project owns: the files git tracks, plus new files it does not ignore, with
# the extensions .c .cc .cpp .cxx .h .hh .hpp .hxx .inc .ipp.
#
# Skipped: whatever .gitignore leaves out (the build trees, and with them the
# generated sources: embedded migrations, precompiled-header stubs), the fuzz
# seed corpora (data, whatever their names), and any folder named third_party/
# or vendor/ (code the project does not own keeps its upstream style; none is
# in the tree today).
#
# Usage: scripts/format.sh            rewrite the files in place
#        scripts/format.sh --check    change nothing; list the files that are
#                                     not formatted and exit 1 if there are any
# Arguments after the option limit the run to those paths (files or folders).
#
# clang-format's output differs between major versions, so one version formats
# the tree: 14, Debian 12's (override with CLANG_FORMAT=<program>).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

check=false
if [ "${1:-}" = --check ]; then
  check=true
  shift
fi

clang_format=${CLANG_FORMAT:-}
if [ -z "$clang_format" ]; then
  if command -v clang-format-14 >/dev/null; then
    clang_format=clang-format-14
  else
    clang_format=clang-format
  fi
fi
version=$("$clang_format" --version | sed -n 's/.*clang-format version \([0-9]*\)\..*/\1/p')
if [ "$version" != 14 ] && [ -z "${CLANG_FORMAT:-}" ]; then
  echo "format.sh: $clang_format is version ${version:-unknown}; the tree is formatted with clang-format 14" >&2
  exit 2
fi

mapfile -d '' files < <(
  git ls-files -z --cached --others --exclude-standard -- "$@" |
    grep -zE '\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc|ipp)$' |
    grep -zvE '(^|/)(third_party|vendor)/|^fuzz/corpus/' || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "format.sh: no C or C++ files to format" >&2
  exit 0
fi

existing=()
for f in "${files[@]}"; do [ -f "$f" ] && existing+=("$f"); done  # skips files deleted but still indexed

if $check; then
  # A dry run reports each place that would change; one name per file.
  mapfile -t unformatted < <(
    printf '%s\0' "${existing[@]}" |
      xargs -0 -n 64 "$clang_format" --style=file --dry-run 2>&1 >/dev/null |
      sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
  if [ ${#unformatted[@]} -gt 0 ]; then
    printf '%s\n' "${unformatted[@]}"
    echo "format.sh: ${#unformatted[@]} file(s) need scripts/format.sh" >&2
    exit 1
  fi
  exit 0
fi

printf '%s\0' "${existing[@]}" | xargs -0 -n 64 "$clang_format" --style=file -i

#!/usr/bin/env bash
# The tree as clang 14 sees it, at a fraction of a build's cost: configures
# build-clang-check/ (or $VISTREL_CLANG_CHECK_DIR) with VISTREL_SYNTAX_ONLY,
# so every unit is parsed and checked (templates instantiated, the project's
# warnings as errors) but no code is generated and nothing is linked, and
# checks the libraries and the daskor module's binding code, each in one
# unity batch but the store's (a syntax check has no code's memory to bound). GCC builds the tree for real (scripts/build.sh);
# this catches what only clang refuses, in the libraries' sources and in
# every header they include.
#
#   scripts/clang-check.sh [cmake -D options...]
#
# VISTREL_BUILD_JOBS limits its parallelism (default: one job per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_CLANG_CHECK_DIR:-$root/build-clang-check}
if [ ! -f "$build/build.ninja" ] || [ $# -gt 0 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVISTREL_SYNTAX_ONLY=ON -DVISTREL_UNITY_BATCH=0 -DVISTREL_TESTS=OFF -DVISTREL_BENCH=OFF "$@" >/dev/null
fi
# libvistrel's (empty) link depends on every library.
cmake --build "$build" --parallel "${VISTREL_BUILD_JOBS:-$(nproc)}" --target vistrel daskor_ffi |
  { grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true; }
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && echo "clang-check: the libraries and bindings compile with clang 14"
exit "$status"

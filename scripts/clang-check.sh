#!/usr/bin/env bash
# The tree as clang 14 sees it, at a fraction of a build's cost: configures
# build-clang-check/ (or $VISTREL_CLANG_CHECK_DIR) with VISTREL_SYNTAX_ONLY,
# so every unit is parsed and checked (templates instantiated, the project's
# warnings as errors) but no code is generated and nothing is linked, and
# checks the libraries and the daskor module's binding code, each in one
# unity batch, the store's too (a syntax check has no code's memory to bound,
# which the store's smaller batches are for). GCC builds the tree for real
# (scripts/build.sh); this catches what only clang refuses, in the libraries'
# sources and in every header they include.
#
#   scripts/clang-check.sh [--all] [cmake -D options...]
#
# --all checks the whole tree instead: the tests, the fuzz targets, the
# benchmarks and the Python modules too (in build-clang-check-all/; on a
# loaded 15-core machine about 28 CPU-minutes against 7 for the default).
# VISTREL_BUILD_JOBS limits its parallelism (default: one job per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
scope=(-DVISTREL_TESTS=OFF -DVISTREL_BENCH=OFF)
# libvistrel's (empty) link depends on every library.
targets=(--target vistrel daskor_ffi)
what="the libraries and the binding code"
build=${VISTREL_CLANG_CHECK_DIR:-$root/build-clang-check}
if [ "${1:-}" = --all ]; then
  shift
  scope=(-DVISTREL_TESTS=ON -DVISTREL_BENCH=ON)
  targets=()
  what="the whole tree"
  build=${VISTREL_CLANG_CHECK_DIR:-$root/build-clang-check-all}
fi
if [ ! -f "$build/build.ninja" ] || [ $# -gt 0 ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVISTREL_SYNTAX_ONLY=ON -DVISTREL_UNITY_BATCH=0 "${scope[@]}" "$@" >/dev/null
fi
cmake --build "$build" --parallel "${VISTREL_BUILD_JOBS:-$(nproc)}" "${targets[@]}" |
  { grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true; }
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && echo "clang-check: clang 14 compiles $what"
exit "$status"

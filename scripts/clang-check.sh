#!/usr/bin/env bash
# The tree as clang 14 sees it, at a fraction of a build's cost: configures
# build-clang-check/ (or $VISTREL_CLANG_CHECK_DIR) with VISTREL_SYNTAX_ONLY,
# so every unit is parsed and checked (templates instantiated, the project's
# warnings as errors) but no code is generated and nothing is linked, and
# checks the libraries and the daskor module's binding code, each in one
# unity batch, the store's too (a syntax check has no code's memory to bound,
# which the store's smaller batches are for), and the benchmarks. GCC builds
# the tree for real (scripts/build.sh); this catches what only clang refuses,
# in the libraries' sources and in every header they include. It is also
# where CI keeps the benchmarks compiling, which its GCC build leaves out: a
# benchmark breaks when a declaration it calls changes, which parsing it
# finds, and with CI's options its 43 GCC units at -O0 and their links took
# 556 CPU-seconds (95 of them links of some 300 MB each, 3.7 GB of disk)
# against 444 here. The benchmarks share one precompiled header here too
# (VISTREL_BENCH_PCH): their 43 units took 195 CPU-seconds with it, the
# header 6 of them, against 252 without.
#
#   scripts/clang-check.sh [--all] [cmake -D options...]
#
# --all checks the whole tree instead: the tests, the fuzz targets and the
# Python modules too (in build-clang-check-all/; on a loaded 15-core machine
# about 28 CPU-minutes against 7 for the libraries alone, 16 with the
# benchmarks).
# VISTREL_BUILD_JOBS sets its parallelism (default: one job per core, as far
# as memory holds: scripts/lib/jobs.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/jobs.sh"
scope=(-DVISTREL_TESTS=OFF -DVISTREL_BENCH=ON)
# libvistrel's (empty) link depends on every library; the benchmarks are
# added by name below, once the tree is configured.
targets=(--target vistrel daskor_ffi)
what="the libraries, the binding code and the benchmarks"
build=${VISTREL_CLANG_CHECK_DIR:-$root/build-clang-check}
if [ "${1:-}" = --all ]; then
  shift
  scope=(-DVISTREL_TESTS=ON -DVISTREL_BENCH=ON)
  targets=()
  what="the whole tree"
  build=${VISTREL_CLANG_CHECK_DIR:-$root/build-clang-check-all}
fi
# A folder configured before the benchmarks were checked here, or before
# they shared their precompiled header here, is configured again.
if [ ! -f "$build/build.ninja" ] || [ $# -gt 0 ] || ! grep -q '^VISTREL_BENCH:BOOL=ON$' "$build/CMakeCache.txt" \
   || ! grep -q '^VISTREL_BENCH_PCH:BOOL=ON$' "$build/CMakeCache.txt"; then
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVISTREL_SYNTAX_ONLY=ON -DVISTREL_UNITY_BATCH=0 -DVISTREL_BENCH_PCH=ON "${scope[@]}" "$@" >/dev/null
fi
if [ ${#targets[@]} -gt 0 ]; then
  mapfile -t benchmarks < <(cmake --build "$build" --target help | sed -n 's/^\(bench_[^: ]*\): .*/\1/p')
  [ ${#benchmarks[@]} -gt 0 ] || { echo "clang-check: no benchmark target in $build" >&2; exit 1; }
  targets+=("${benchmarks[@]}")
fi
cmake --build "$build" --parallel "$(compile_jobs "${VISTREL_BUILD_JOBS:-}")" "${targets[@]}" |
  { grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true; }
status=${PIPESTATUS[0]}
[ "$status" -eq 0 ] && echo "clang-check: clang 14 compiles $what"
exit "$status"

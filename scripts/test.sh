#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the test services on
# loopback, and runs every test (GoogleTest and pytest) under CTest, then,
# when no arguments were given, the fuzz targets beyond their seed corpora
# (scripts/fuzz.sh; VISTREL_FUZZ_SECONDS each, default 5 here, 0 to leave
# them out). The seeds themselves already ran as tests (fuzz_seeds_*), so
# this is a short search for new inputs, kept short for CI.
# Extra arguments go to ctest (for example: -L crypto). VISTREL_TEST_JOBS
# limits how many tests run at once (default: two per core, as most cases
# spend their time waiting on PostgreSQL, SQLite's disk or a child process).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${VISTREL_BUILD_DIR:-$root/build}

. "$root/scripts/lib/services.sh"
fuzz_build=""
fuzz_build_log=""
stop_fuzz_build() {
  if [ -n "$fuzz_build" ] && kill -0 "$fuzz_build" 2>/dev/null; then
    kill -- -"$fuzz_build" 2>/dev/null || kill "$fuzz_build" 2>/dev/null || true
  fi
  [ -z "$fuzz_build_log" ] || rm -f "$fuzz_build_log"
}
trap 'stop_fuzz_build; stop_services' EXIT
start_services

fuzz=0
if [ $# -eq 0 ] && [ "${VISTREL_FUZZ_SECONDS:-5}" != 0 ]; then
  fuzz=1
  # The fuzz targets' clang build needs nothing of the suite's, and the
  # suite leaves the cores idle for a good part of its run (most of its tests
  # wait on PostgreSQL, sockets, timers or a child process): the build runs
  # beside it at the lowest priority, so that it takes that idle time and
  # the tests keep their share of the cores. On two cores it was some three
  # minutes of the run after the suite.
  # (In a session of its own, so that a stop kills the whole build.)
  fuzz_build_log=$(mktemp)
  VISTREL_FUZZ_BUILD_ONLY=1 setsid nice -n 19 "$root/scripts/fuzz.sh" >"$fuzz_build_log" 2>&1 </dev/null &
  fuzz_build=$!
fi
(cd "$build" && ctest --parallel "${VISTREL_TEST_JOBS:-$(($(nproc) * 2))}" --output-on-failure --timeout 900 "$@")
if [ "$fuzz" = 1 ]; then
  status=0
  wait "$fuzz_build" || status=$?
  fuzz_build=""
  if [ "$status" -ne 0 ]; then
    cat "$fuzz_build_log" >&2
    echo "test.sh: the fuzz targets' build failed" >&2
    exit "$status"
  fi
  VISTREL_FUZZ_SECONDS=${VISTREL_FUZZ_SECONDS:-5} "$root/scripts/fuzz.sh"
fi

#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the test services on
# loopback, and runs every test (GoogleTest and pytest) under CTest, then,
# when no arguments were given, the fuzz targets beyond their seed corpora
# (scripts/fuzz.sh; VISTREL_FUZZ_SECONDS each, default 5 here, 0 to leave
# them out). The seeds themselves already ran as tests (fuzz_seeds_*), so
# this is a short search for new inputs, kept short for CI.
# Extra arguments go to ctest (for example: -L crypto). VISTREL_TEST_JOBS
# limits how many tests run at once (default: three per core, as most cases
# spend their time waiting on PostgreSQL, SQLite's disk, a peer's answer or a
# child process, and the suite holds at that load).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${VISTREL_BUILD_DIR:-$root/build}

. "$root/scripts/lib/services.sh"
trap stop_services EXIT
start_services

(cd "$build" && ctest --parallel "${VISTREL_TEST_JOBS:-$(($(nproc) * 3))}" --output-on-failure --timeout 900 "$@")
if [ $# -eq 0 ] && [ "${VISTREL_FUZZ_SECONDS:-5}" != 0 ]; then
  VISTREL_FUZZ_SECONDS=${VISTREL_FUZZ_SECONDS:-5} "$root/scripts/fuzz.sh"
fi

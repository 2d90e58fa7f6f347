#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, starts the test services on
# loopback, and runs every test (GoogleTest and pytest) under CTest, then,
# when no arguments were given, the fuzz targets over their corpora
# (scripts/fuzz.sh; VISTREL_FUZZ_SECONDS each, 0 to leave them out).
# Extra arguments go to ctest (for example: -L crypto).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${VISTREL_BUILD_DIR:-$root/build}

. "$root/scripts/lib/services.sh"
trap stop_services EXIT
start_services

(cd "$build" && ctest --parallel "$(nproc)" --output-on-failure --timeout 900 "$@")
if [ $# -eq 0 ] && [ "${VISTREL_FUZZ_SECONDS:-10}" != 0 ]; then
  "$root/scripts/fuzz.sh"
fi

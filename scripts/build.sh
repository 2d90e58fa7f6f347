#!/usr/bin/env bash
# Configures (once) and builds the tree into build/ (or $VISTREL_BUILD_DIR).
# CMake options come from the arguments and from $VISTREL_CMAKE_ARGS (split at
# blanks); given any, the build folder is configured again with them.
# VISTREL_BUILD_JOBS sets the build's parallelism (default: one job per core,
# as far as the memory available holds about 2 GB a job: scripts/lib/jobs.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/jobs.sh"
build=${VISTREL_BUILD_DIR:-$root/build}
build_type=${VISTREL_BUILD_TYPE:-RelWithDebInfo}
read -r -a options <<< "${VISTREL_CMAKE_ARGS:-}"
options+=("$@")
if [ ! -f "$build/build.ninja" ] || [ ${#options[@]} -gt 0 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${options[@]}" >/dev/null
fi
cmake --build "$build" --parallel "$(compile_jobs "${VISTREL_BUILD_JOBS:-}")" | { grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true; }
exit "${PIPESTATUS[0]}"

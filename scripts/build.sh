#!/usr/bin/env bash
# Configures (once) and builds the tree into build/ (or $VISTREL_BUILD_DIR).
# CMake options come from the arguments and from $VISTREL_CMAKE_ARGS (split at
# blanks); given any, the build folder is configured again with them.
# VISTREL_BUILD_JOBS limits the build's parallelism (default: one job per core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BUILD_DIR:-$root/build}
build_type=${VISTREL_BUILD_TYPE:-RelWithDebInfo}
read -r -a options <<< "${VISTREL_CMAKE_ARGS:-}"
options+=("$@")
if [ ! -f "$build/build.ninja" ] || [ ${#options[@]} -gt 0 ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "${options[@]}" >/dev/null
fi
cmake --build "$build" --parallel "${VISTREL_BUILD_JOBS:-$(nproc)}" | { grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true; }
exit "${PIPESTATUS[0]}"

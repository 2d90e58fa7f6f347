#!/usr/bin/env bash
# Configures (once) and builds the tree into build/ (or $VISTREL_BUILD_DIR).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BUILD_DIR:-$root/build}
build_type=${VISTREL_BUILD_TYPE:-RelWithDebInfo}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="$build_type" "$@" >/dev/null
fi
cmake --build "$build" --parallel "$(nproc)" | { grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true; }
exit "${PIPESTATUS[0]}"

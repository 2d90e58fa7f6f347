#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${VISTREL_BUILD_DIR:-$root/build}
PYTHONPATH="$build/python" exec /usr/bin/python3 "$root/scripts/demo.py"

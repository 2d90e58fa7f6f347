#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds, and runs the main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"
"$root/scripts/build.sh"
build=${VISTREL_BUILD_DIR:-$root/build}
PYTHONPATH="$build/python" /usr/bin/python3 "$root/scripts/demo.py"
# A second deployment in a temporary folder: key records exchanged, a durable
# inline text over HTTPS on loopback, its acknowledgement back.
PYTHONPATH="$build/python" exec /usr/bin/python3 "$root/scripts/demo_transport.py"

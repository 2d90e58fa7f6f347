#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build-release/, or
# $VISTREL_BENCH_BUILD_DIR) and runs every one, printing Google Benchmark JSON.
# Extra arguments go to each benchmark (for example --benchmark_filter=Parse).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VISTREL_BENCH_BUILD_DIR:-$root/build-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_BENCH=ON \
    -DVISTREL_TESTS=OFF >/dev/null
fi
targets=()
for src in "$root"/bench/*_bench.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  targets+=("bench_${name%_bench}")
done
[ ${#targets[@]} -gt 0 ] || { echo "no benchmarks" >&2; exit 0; }
cmake --build "$build" --target "${targets[@]}" >&2
for t in "${targets[@]}"; do
  "$build/bench/$t" --benchmark_format=json "$@"
done

#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build-release/, or
# $VISTREL_BENCH_BUILD_DIR) and runs every one, printing one JSON array of
# their Google Benchmark reports. VISTREL_BENCH_JOBS sets the build's parallelism
# (default: one job per core, as far as memory holds: scripts/lib/jobs.sh).
# Extra arguments go to each benchmark (for example --benchmark_filter=Parse);
# the Python ones (bench/*_bench.py) honour --benchmark_filter and print the
# same report shape.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/jobs.sh"
build=${VISTREL_BENCH_BUILD_DIR:-$root/build-release}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVISTREL_BENCH=ON \
    -DVISTREL_TESTS=OFF >/dev/null
fi
targets=()
# bench/'s benchmarks and those a library declares of itself (the store's).
for src in "$root"/bench/*_bench.cpp "$root"/daskor/store/bench/*_bench.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  targets+=("bench_${name%_bench}")
done
# Python benchmarks (bench/*_bench.py) drive the modules built in the same tree.
py_benches=("$root"/bench/*_bench.py)
[ -e "${py_benches[0]}" ] || py_benches=()
if [ ${#py_benches[@]} -gt 0 ]; then
  targets+=(daskor_pymodule vistrel_core_pymodule wendril_pymodule _wendril_native_sends_pymodule)
fi
[ ${#targets[@]} -gt 0 ] || { echo "no benchmarks" >&2; exit 0; }
cmake --build "$build" --parallel "$(compile_jobs "${VISTREL_BENCH_JOBS:-}")" --target "${targets[@]}" >&2
# One JSON array holding each executable's report (none when a filter
# matched nothing in it).
status=0
echo "["
sep=""
for t in "${targets[@]}"; do
  [ -x "$build/bench/$t" ] || continue
  if ! report=$("$build/bench/$t" --benchmark_format=json "$@"); then
    echo "$t failed" >&2
    status=1
    continue
  fi
  [ -n "$report" ] || continue
  printf '%s%s\n' "$sep" "$report"
  sep=","
done
for py in "${py_benches[@]}"; do
  if ! report=$(PYTHONPATH="$build/python" /usr/bin/python3 "$py" "$@"); then
    echo "$(basename "$py") failed" >&2
    status=1
    continue
  fi
  [ -n "$report" ] || continue
  printf '%s%s\n' "$sep" "$report"
  sep=","
done
echo "]"
exit $status

#!/usr/bin/env bash
# Builds the benchmarks in a Release tree (build-release/, or
# $VISTREL_BENCH_BUILD_DIR) and runs every one, printing one JSON array of
# their Google Benchmark reports; a benchmark with a main of its own, which
# prints its report as lines of text, is there as an object naming it and
# holding those lines ({"executable": ..., "report": [...]}), so that the
# output stays one JSON array. VISTREL_BENCH_JOBS sets the build's parallelism
# (default: one job per core, as far as memory holds: scripts/lib/jobs.sh).
# Extra arguments go to each benchmark (for example --benchmark_filter=Parse);
# the Python ones (bench/*_bench.py) honour --benchmark_filter and print the
# same report shape. A benchmark that ends with a non-zero status (one that
# saw its work not done: records that never arrived, a case that could not
# finish) or a case that stopped with an error counts as failed, and the run
# ends with status 1.
#
# --short (first argument) runs every benchmark once, with a small share of
# its work: to see that each runs to its end, not for its figures. Each case
# runs one iteration or a tenth of a second (--benchmark_min_time=0.1), and
# VISTREL_BENCH_SHORT=1 tells the cases that set their own work (fixed
# rounds, sustained loads, the Python benchmarks) to take a few items. It
# ends with one line per executable on standard error and a closing
# "N passed, N failed" line. Without VISTREL_TEST_PG_DSN it starts the test
# services (scripts/lib/services.sh, as test.sh does), so that the
# PostgreSQL cases run too.
set -euo pipefail
short=0
if [ "${1:-}" = "--short" ]; then
  short=1
  shift
  export VISTREL_BENCH_SHORT=1
  set -- --benchmark_min_time=0.1 "$@"
fi
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $short = 1 ] && [ -z "${VISTREL_TEST_PG_DSN:-}" ]; then
  . "$root/scripts/lib/services.sh"
  trap stop_services EXIT
  start_services >&2
fi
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
# A report as an element of the array: itself when it is JSON, else (a
# report of text lines) an object naming the executable and holding them.
as_element() {
  /usr/bin/python3 -c '
import json, sys
text = sys.stdin.read()
try:
    json.loads(text)
    sys.stdout.write(text)
except ValueError:
    json.dump({"executable": sys.argv[1], "report": text.splitlines()}, sys.stdout)
' "$1"
}
status=0
passed=0
failed=0
# In the short mode, one line per executable: its name, its cases, its time.
ran() {
  [ $short = 1 ] || return 0
  local cases
  cases=$(printf '%s' "$2" | grep -c '"run_type"' || true)
  # A benchmark with a main of its own prints its own report, not cases.
  if [ "$cases" -gt 0 ]; then
    echo "$1: $3 ($cases cases, $4 s)" >&2
  else
    echo "$1: $3 (its own report, $4 s)" >&2
  fi
}
echo "["
sep=""
for t in "${targets[@]}"; do
  [ -x "$build/bench/$t" ] || continue
  started=$SECONDS
  if ! report=$("$build/bench/$t" --benchmark_format=json "$@"); then
    echo "$t failed" >&2
    status=1
    failed=$((failed + 1))
    continue
  fi
  # A case that skipped with an error did not run to its end.
  if printf '%s' "$report" | grep -q '"error_occurred": true'; then
    echo "$t: a case stopped with an error" >&2
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
    ran "$t" "$report" ran $((SECONDS - started))
  fi
  [ -n "$report" ] || continue
  printf '%s%s\n' "$sep" "$(printf '%s' "$report" | as_element "$t")"
  sep=","
done
for py in "${py_benches[@]}"; do
  started=$SECONDS
  if ! report=$(PYTHONPATH="$build/python" /usr/bin/python3 "$py" "$@"); then
    echo "$(basename "$py") failed" >&2
    status=1
    failed=$((failed + 1))
    continue
  fi
  if printf '%s' "$report" | grep -q '"error_occurred": true'; then
    echo "$(basename "$py"): a case stopped with an error" >&2
    status=1
    failed=$((failed + 1))
  else
    passed=$((passed + 1))
    ran "$(basename "$py")" "$report" ran $((SECONDS - started))
  fi
  [ -n "$report" ] || continue
  printf '%s%s\n' "$sep" "$(printf '%s' "$report" | as_element "$(basename "$py")")"
  sep=","
done
echo "]"
[ $short = 1 ] && echo "$passed passed, $failed failed" >&2
exit $status

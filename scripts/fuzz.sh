#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in their own tree
# (build-fuzz/, or $VISTREL_FUZZ_BUILD_DIR) and runs each over its seed corpus
# (fuzz/corpus/<name>/) for VISTREL_FUZZ_SECONDS seconds (default 10),
# VISTREL_FUZZ_JOBS targets at a time (default: one per core; the build uses
# VISTREL_FUZZ_BUILD_JOBS, by default one job per core as far as memory holds:
# scripts/lib/jobs.sh).
# Arguments name the targets to run (default: all of them).
#
# Inputs that reach new code are kept in <build>/corpus/<name>/, never in the
# tree. A crash, a sanitizer report or a broken property fails the script; the
# input is left in <build>/artifacts/ and the target's log is printed.
# To replay one input: <build>/fuzz/fuzz_<name> <file>.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/jobs.sh"
build=${VISTREL_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${VISTREL_FUZZ_SECONDS:-10}
jobs=${VISTREL_FUZZ_JOBS:-$(nproc)}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  # Every fuzz/<name>.cpp is a target but the seed replay driver of the tests.
  for src in "$root"/fuzz/*.cpp; do
    [ "$(basename "$src")" = replay_seeds.cpp ] || targets+=("$(basename "$src" .cpp)")
  done
fi

if [ ! -f "$build/build.ninja" ]; then
  # -O1 without debug information, asserts on: the build is what CI pays for,
  # and a report still names the functions on its stack (for lines, replay
  # the input in a tree built with -g).
  CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS_DEBUG="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-O1" \
    -DVISTREL_FUZZ=ON -DVISTREL_TESTS=OFF -DVISTREL_BENCH=OFF >/dev/null
fi
cmake --build "$build" --parallel "$(compile_jobs "${VISTREL_FUZZ_BUILD_JOBS:-}")" --target "${targets[@]/#/fuzz_}" |
  { grep -v -E '^\[[0-9]+/[0-9]+\] |^ninja: no work to do' || true; }
[ "${PIPESTATUS[0]}" -eq 0 ] || exit 1

mkdir -p "$build/artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

run_target() {
  local name=$1 log="$build/fuzz/$1.log"
  local found="$build/corpus/$name"
  mkdir -p "$found"
  rm -f "$build/fuzz/$name.passed"
  if "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -print_funcs=0 -artifact_prefix="$build/artifacts/$name-" -dict="$root/fuzz/json.dict" \
      "$found" "$root/fuzz/corpus/$name" >"$log" 2>&1; then
    local runs cov
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    printf 'fuzz %-22s ok: %s runs in %ss, %s\n' "$name" "$runs" "$seconds" "$cov"
    touch "$build/fuzz/$name.passed"
  else
    printf 'fuzz %-22s FAILED (log: %s)\n' "$name" "$log"
    tail -n 60 "$log"
    return 1
  fi
}
export -f run_target
export root build seconds

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_target "$1"' _ {} || true
passed=0 failed=0
for name in "${targets[@]}"; do
  if [ -f "$build/fuzz/$name.passed" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]

#!/usr/bin/env bash
# What CI costs a new machine: clones this checkout's committed HEAD into a
# fresh temporary folder (with the shared/ folder beside it, as CI has it),
# runs scripts/test.sh there with the compiler cache off, on two cores by
# default, under /usr/bin/time, and prints the wall time, the user and system
# CPU time, the build's summed job time (and, with --ci, the clang step's),
# the summed and longest test times and the ten slowest tests.
#
#   scripts/ci-cost.sh [--cores N|all] [--from K] [--ci] [--keep] [--dir PARENT]
#
#   --cores N   run on N cores, 0..N-1 unless --from says (taskset; default 2,
#               a small CI machine);
#               all: on every core. test.sh sizes its build and test jobs by
#               nproc, which counts only the cores it may run on.
#   --from K    the first core of the N (default 0), so that two runs on one
#               machine can be measured side by side on cores of their own.
#   --ci        run .ci/run (what CI runs) instead of scripts/test.sh.
#   --keep      keep the clone (its build/ and test logs) afterwards.
#   --dir P     make the temporary folder under P (default: $TMPDIR or /tmp).
#
# Uncommitted changes are not in the clone: commit what should be measured.
# The run's own output goes to <clone>/../ci-cost.log; the summary is printed
# and also written to <clone>/../ci-cost.txt.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cores=2
first_core=0
command=scripts/test.sh
keep=0
parent=${TMPDIR:-/tmp}
while [ $# -gt 0 ]; do
  case $1 in
    --cores) cores=${2:?--cores needs a count or all}; shift 2 ;;
    --from) first_core=${2:?--from needs a core number}; shift 2 ;;
    --ci) command=.ci/run; shift ;;
    --keep) keep=1; shift ;;
    --dir) parent=${2:?--dir needs a folder}; shift 2 ;;
    *) echo "unknown argument: $1 (see the head of $0)" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "$parent/vistrel-ci-cost.XXXXXX")
cleanup() {
  if [ "$keep" = 1 ]; then
    echo "kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
clone=$work/$(basename "$root")
git clone --quiet --no-hardlinks "$root" "$clone"
# The tests read the official vectors from ../shared beside the source tree.
shared=${VISTREL_SHARED_DIR:-}
if [ -z "$shared" ]; then
  for candidate in "$root/../shared" "$(git -C "$root" rev-parse --path-format=absolute --git-common-dir)/../../shared"; do
    if [ -d "$candidate" ]; then shared=$(cd "$candidate" && pwd); break; fi
  done
fi
if [ -n "$shared" ]; then
  ln -s "$shared" "$work/shared"
else
  echo "no shared/ folder found beside $root (set VISTREL_SHARED_DIR); tests that read it will fail" >&2
fi

pin=()
if [ "$cores" != all ]; then
  [[ $cores =~ ^[1-9][0-9]*$ ]] || { echo "--cores takes a count or all" >&2; exit 2; }
  [[ $first_core =~ ^[0-9]+$ ]] || { echo "--from takes a core number" >&2; exit 2; }
  pin=(taskset -c "$first_core-$((first_core + cores - 1))")
fi

log=$work/ci-cost.log
summary=$work/ci-cost.txt
echo "clone: $clone ($(git -C "$clone" log --oneline -1))"
echo "running $command on ${cores} cores, compiler cache off; output in $log"
status=0
# CCACHE_DISABLE makes the cache's launcher run the compiler directly, so the
# build is cold however warm the machine's cache is.
env CCACHE_DISABLE=1 "${pin[@]}" /usr/bin/time -f '%e %U %S' -o "$work/time.txt" \
  "$clone/$command" </dev/null >"$log" 2>&1 || status=$?

{
  # time writes "Command exited with non-zero status N" above its figures
  # when the run failed: the figures are its last line.
  read -r wall user sys < <(tail -n 1 "$work/time.txt") || true
  printf 'commit   %s\n' "$(git -C "$clone" log --oneline -1)"
  printf 'cores    %s (nproc under the pin: %s)\n' "$cores" "$("${pin[@]}" nproc)"
  printf 'exit     %s\n' "$status"
  awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {
    printf "wall     %.0f s (%.1f min)\n", w, w / 60
    printf "user     %.0f s (%.1f CPU-min)\n", u, u / 60
    printf "system   %.0f s (%.1f CPU-min)\n", s, s / 60
    printf "cpu      %.1f CPU-min in all\n", (u + s) / 60 }'
  if [ -f "$clone/build/.ninja_log" ]; then
    echo "build (summed job durations of build/.ninja_log):"
    { "$clone/scripts/build-cost.sh" "$clone/build" 0 || true; } | { grep -v '^slowest:' || true; } | sed 's/^/  /'
  fi
  # .ci/run's clang step (scripts/clang-check.sh): the libraries and the
  # benchmarks, syntax only; "library" there counts the benchmarks' units too.
  if [ -f "$clone/build-clang-check/.ninja_log" ]; then
    echo "clang step (summed job durations of build-clang-check/.ninja_log):"
    { "$clone/scripts/build-cost.sh" "$clone/build-clang-check" 0 || true; } | { grep -v '^slowest:' || true; } |
      sed 's/^/  /'
  fi
  # ctest prints one line per test, "  12/2627 Test  #12: name ....   Passed    3.21 sec"
  # (a parameterised case's name may hold blanks; a failure reads "***Failed").
  tests=$(sed -n -E 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: (.*[^ .]) +\.+ *(\*\*\*)?[A-Za-z ]*[A-Za-z] +([0-9.]+) sec$/\3 \1/p' "$log")
  if [ -n "$tests" ]; then
    awk '{ n++; sum += $1; if ($1 > max) { max = $1; name = substr($0, index($0, " ") + 1) } } END {
      printf "tests    %d run, %.0f s summed, longest %.1f s (%s)\n", n, sum, max, name }' <<<"$tests"
    echo "ten slowest tests:"
    # awk reads the whole list: head would close the pipe on sort, which pipefail
    # then reports as this script's failure.
    sort -rn <<<"$tests" | awk 'NR <= 10 { printf "  %7.1f s  %s\n", $1, substr($0, index($0, " ") + 1) }'
  else
    echo "tests    none reported (see $log)"
  fi
  grep -E '^fuzz: [0-9]+ passed' "$log" | tail -1 || true
  grep -E 'tests passed|tests failed' "$log" | tail -1 || true
} | tee "$summary"
if [ "$status" -ne 0 ]; then
  echo "the run failed; its last lines:"
  tail -n 40 "$log"
  keep=1
fi
exit "$status"

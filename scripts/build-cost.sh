#!/usr/bin/env bash
# What a build cost, from its .ninja_log: the summed duration of every job
# (one job runs on one core, so on a quiet machine this is the CPU time),
# split into library code, tests, PCH and links, and the slowest jobs.
#
#   scripts/build-cost.sh [build-dir] [how-many-slowest]
#
# For a cold measurement build into a fresh directory with the compiler
# cache bypassed (do not clear a shared cache):
#   CCACHE_DISABLE=1 cmake -S . -B build-cold -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
#   CCACHE_DISABLE=1 /usr/bin/time -v cmake --build build-cold -j3
#   scripts/build-cost.sh build-cold
# The user+sys time that /usr/bin/time reports is the better figure on a
# loaded machine, where job durations include time spent waiting for a core.
set -euo pipefail
build=${1:-build}
top=${2:-15}
log=$build/.ninja_log
[ -f "$log" ] || { echo "no $log" >&2; exit 1; }
# A target rebuilt within one log keeps only its last entry, as ninja does.
jobs=$(awk 'NR > 1 { last[$4] = $2 - $1 } END { for (t in last) print last[t] / 1000.0, t }' "$log")
awk '
  {
    t = $2
    if (t ~ /\.gch$/ || t ~ /cmake_pch/) kind = "pch"
    else if (t !~ /\.o$/) kind = "link"
    else if (t ~ /\/tests\// || t ~ /_tests\.dir\//) kind = "tests"
    else kind = "library"
    total += $1; sum[kind] += $1; n[kind]++
  }
  END {
    printf "total %.1f s (%.1f min) over %d jobs\n", total, total / 60, NR
    for (k in sum) printf "  %-8s %8.1f s  %5.1f%%  %4d jobs\n", k, sum[k], 100 * sum[k] / total, n[k]
  }' <<<"$jobs"
echo "slowest:"
sort -rn <<<"$jobs" | head -n "$top" | awk '{ printf "  %7.1f s  %s\n", $1, $2 }'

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
# A build made by scripts/build-cost-cold.sh also has <build-dir>/jobs.txt,
# each job's own CPU time and peak memory; the same split is then printed
# from it (a job run twice counts twice: empty the file before a rebuild that
# should be measured alone).
set -euo pipefail
build=${1:-build}
top=${2:-15}
log=$build/.ninja_log
[ -f "$log" ] || { echo "no $log" >&2; exit 1; }
# The kind of job that builds output t (an object, a header or a binary).
kinds='
  function job_kind(t) {
    if (t ~ /\.gch$/ || t ~ /cmake_pch/) return "pch"
    if (t !~ /\.o$/) return "link"
    if (t ~ /\/tests\// || t ~ /_tests\.dir\//) return "tests"
    return "library"
  }'
# A target rebuilt within one log keeps only its last entry, as ninja does.
jobs=$(awk 'NR > 1 { last[$4] = $2 - $1 } END { for (t in last) print last[t] / 1000.0, t }' "$log")
awk "$kinds"'
  {
    t = $2
    kind = job_kind(t)
    total += $1; sum[kind] += $1; n[kind]++
  }
  END {
    printf "total %.1f s (%.1f min) over %d jobs\n", total, total / 60, NR
    for (k in sum) printf "  %-8s %8.1f s  %5.1f%%  %4d jobs\n", k, sum[k], 100 * sum[k] / total, n[k]
  }' <<<"$jobs"
echo "slowest:"
sort -rn <<<"$jobs" | awk -v top="$top" 'NR <= top { printf "  %7.1f s  %s\n", $1, $2 }'
cpu_log=$build/jobs.txt
[ -s "$cpu_log" ] || exit 0
echo "per job, from $cpu_log (user+sys; peak memory of one job):"
# The output of a job is the argument of its -o.
awk "$kinds"'
  $1 ~ /^[0-9.]+$/ && $2 ~ /^[0-9.]+$/ && $3 ~ /^[0-9]+$/ {
    out = ""
    # (a syntax check hands it to the clang frontend: -Xclang -o -Xclang <file>)
    for (i = 4; i < NF; i++) if ($i == "-o") { out = $(i + 1); if (out == "-Xclang") out = $(i + 2); break }
    if (out == "") next
    k = job_kind(out); cpu = $1 + $2
    total += cpu; sum[k] += cpu; n[k]++
    if ($3 > peak[k]) peak[k] = $3
  }
  END {
    printf "total %.1f s (%.1f min)\n", total, total / 60
    for (k in sum) printf "  %-8s %8.1f s  %4d jobs  %7.1f s/job  peak %5.0f MB\n", k, sum[k], n[k], sum[k] / n[k], peak[k] / 1024
  }' "$cpu_log"

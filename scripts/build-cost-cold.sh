#!/usr/bin/env bash
# A cold build of one scope of the tree, measured: configures a fresh build
# directory, builds the scope's libraries and test executables with the
# compiler cache bypassed, and reports the CPU time (user + sys, from
# /usr/bin/time), the wall time, the load around it and the job split from
# .ninja_log (scripts/build-cost.sh). Every compile and link runs under
# scripts/lib/cost-job.sh, which logs its own CPU time and peak memory to
# <build-dir>/jobs.txt; build-cost.sh splits those too.
#
#   scripts/build-cost-cold.sh <build-dir> [-jN] [cmake -D options...]
#
# VISTREL_COST_SCOPE is an extended regular expression over target names;
# the default is the libraries common, crypto, keyring, verification and
# daskor/model with their tests, the scope the build-cost goal was set on.
# On a shared machine compare A/B runs made close together, and compare the
# per-unit times as well as the totals.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
build=${1:?build directory}
shift
jobs=-j3
if [[ ${1:-} == -j* ]]; then
  jobs=$1
  shift
fi
scope=${VISTREL_COST_SCOPE:-'^(vistrel_(common|crypto|keyring|verification|daskor_model)|(common|crypto|keyring|verification|daskor_model)_test(s|_[a-z0-9_]+)|vistrel_test_pch)$'}
[ -e "$build" ] && { echo "$build exists; a cold build needs a fresh directory" >&2; exit 1; }
export CCACHE_DISABLE=1
# The tree makes its compiler cache the compilers' launcher; the measuring
# launcher takes its place.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVISTREL_BENCH=OFF \
  "-DCCACHE_PROGRAM=$here/lib/cost-job.sh" "-DCMAKE_CXX_LINKER_LAUNCHER=$here/lib/cost-job.sh" "$@" \
  >"$build.configure.log"
# Only targets CMake defined, so a scope may name optional ones.
mapfile -t targets < <(cmake --build "$build" --target help | sed -n 's/^\([^: ]*\): .*/\1/p' | grep -E "$scope" | sort -u)
[ ${#targets[@]} -gt 0 ] || { echo "no target matches $scope" >&2; exit 1; }
echo "targets: ${#targets[@]}; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/time -f 'user %U s  sys %S s  wall %e s  cpu %P' -o "$build/time.txt" \
  cmake --build "$build" "$jobs" --target "${targets[@]}" >"$build/build.log"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '{ print; printf "cpu %.1f min (user+sys)\n", ($2 + $5) / 60 }' "$build/time.txt"
"$here/build-cost.sh" "$build" 25

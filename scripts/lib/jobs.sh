# How many compile jobs a build runs at once, for the scripts that run
# cmake --build (sourced; defines compile_jobs).
#
#   cmake --build "$build" --parallel "$(compile_jobs "${VISTREL_BUILD_JOBS:-}")"
#
# A count given (the script's VISTREL_*_JOBS) is taken as it is. Otherwise one
# job per core, but no more than the memory available now holds at
# $VISTREL_JOB_MEMORY_MB a job (default 2048: the heavier units of the
# default build peak near 2 GB; CI's one batch per library makes some of up
# to 6 GB, which the build runs in a pool of one job per 8 GB of memory,
# docs/building.md), and at least one. One job per core alone ran a 15-core machine with 24 GB to 22.2 GB
# used. The memory is MemAvailable, or what the process's memory cgroup may
# still take when that is less (a container's limit).
compile_jobs() {
  local given=${1:-}
  if [ -n "$given" ]; then
    echo "$given"
    return
  fi
  local cores per_job_kib available_kib cgroup_kib by_memory
  cores=$(nproc)
  per_job_kib=$(( ${VISTREL_JOB_MEMORY_MB:-2048} * 1024 ))
  available_kib=$(awk '/^MemAvailable:/ { print $2; exit }' /proc/meminfo 2>/dev/null || true)
  cgroup_kib=$(cgroup_room_kib)
  if [ -n "$cgroup_kib" ] && { [ -z "$available_kib" ] || [ "$cgroup_kib" -lt "$available_kib" ]; }; then
    available_kib=$cgroup_kib
  fi
  if [ -z "$available_kib" ] || [ "$per_job_kib" -le 0 ]; then
    echo "$cores"
    return
  fi
  by_memory=$(( available_kib / per_job_kib ))
  [ "$by_memory" -ge 1 ] || by_memory=1
  echo $(( by_memory < cores ? by_memory : cores ))
}

# What the memory cgroup of this process may still take, in KiB, counting the
# file cache it could drop as free (cgroup v2, else v1); nothing without a
# limit.
cgroup_room_kib() {
  local dir=/sys/fs/cgroup limit usage inactive
  if [ -r "$dir/memory.max" ] && [ -r "$dir/memory.current" ]; then
    limit=$(cat "$dir/memory.max")
    usage=$(cat "$dir/memory.current")
    inactive=$(awk '$1 == "inactive_file" { print $2 }' "$dir/memory.stat" 2>/dev/null || true)
  elif [ -r "$dir/memory/memory.limit_in_bytes" ] && [ -r "$dir/memory/memory.usage_in_bytes" ]; then
    limit=$(cat "$dir/memory/memory.limit_in_bytes")
    usage=$(cat "$dir/memory/memory.usage_in_bytes")
    inactive=$(awk '$1 == "total_inactive_file" { print $2 }' "$dir/memory/memory.stat" 2>/dev/null || true)
  else
    return 0
  fi
  # No limit: "max" (v2) or a number near 2^63 (v1).
  [ "$limit" != max ] && [ "${#limit}" -lt 19 ] || return 0
  local room=$(( limit - usage + ${inactive:-0} ))
  [ "$room" -gt 0 ] || room=0
  echo $(( room / 1024 ))
}

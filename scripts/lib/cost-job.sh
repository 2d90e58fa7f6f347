#!/usr/bin/env bash
# Compiler and linker launcher of scripts/build-cost-cold.sh: runs one build
# job under /usr/bin/time and appends a line to jobs.txt in the build folder
# (ninja's working folder): user s, sys s, peak resident KB, then the job's
# command line. The CPU time of a job, unlike its duration in .ninja_log,
# does not grow while the job waits for a core, so it compares across loads.
exec /usr/bin/time -a -o jobs.txt -f '%U %S %M %C' "$@"

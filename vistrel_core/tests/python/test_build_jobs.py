"""The build scripts size their parallelism by memory as well as by cores
(scripts/lib/jobs.sh), and a count given in the environment still wins."""

import os
import re
import subprocess
from pathlib import Path

ROOT = Path(__file__).resolve().parents[3]
JOBS = ROOT / "scripts" / "lib" / "jobs.sh"


def compile_jobs(given="", job_memory_mb=None, cores=None):
    env = dict(os.environ)
    env.pop("VISTREL_JOB_MEMORY_MB", None)
    if job_memory_mb is not None:
        env["VISTREL_JOB_MEMORY_MB"] = str(job_memory_mb)
    command = ["bash", "-c", f'set -euo pipefail; . "{JOBS}"; compile_jobs "$1"', "compile_jobs", given]
    if cores is not None:
        command = ["taskset", "-c", cores] + command
    ran = subprocess.run(command, env=env, capture_output=True, text=True, check=True)
    return int(ran.stdout.strip())


def test_one_job_per_core_as_far_as_memory_holds():
    cores = len(os.sched_getaffinity(0))
    cases = [
        ({"job_memory_mb": 1}, cores),              # memory holds far more jobs than there are cores
        ({"job_memory_mb": 1, "cores": "0"}, 1),    # one core
        ({"job_memory_mb": 10**9}, 1),              # not even one job's memory: one job all the same
        ({"given": "3", "job_memory_mb": 10**9}, 3),  # the count given wins
        ({"given": "64"}, 64),
    ]
    for arguments, expected in cases:
        assert compile_jobs(**arguments) == expected, arguments
    # The default figure, on this machine: no more jobs than cores, nor than 2 GB each of what is available.
    available_kib = int(re.search(r"^MemAvailable:\s+(\d+)", Path("/proc/meminfo").read_text(), re.M).group(1))
    assert 1 <= compile_jobs() <= max(1, min(cores, available_kib // (2048 * 1024) * 2))


def test_every_script_that_builds_sizes_its_jobs_so():
    builds = {}
    for script in sorted((ROOT / "scripts").glob("*.sh")):
        for line in script.read_text().splitlines():
            if re.search(r"\bcmake --build\b.*--parallel", line):
                builds.setdefault(script.name, []).append(line)
    assert {"build.sh", "bench.sh", "clang-check.sh", "fuzz.sh"} <= set(builds)
    unsized = {name: lines for name, lines in builds.items() if not all("$(compile_jobs " in line for line in lines)}
    assert unsized == {}

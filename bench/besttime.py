#!/usr/bin/python3
"""Times shell commands, each in a directory of its own, repeat times, with a fine clock.

Usage: besttime.py REPEAT DIR PREPARE COMMAND [DIR PREPARE COMMAND ...]

Before each run the shell command PREPARE runs in DIR (outside the timing), then
COMMAND runs in DIR with its output thrown away. Several commands are run in
turn, one run of each per round, so that a slow spell of the machine weighs on
all of them alike and their ratios hold. Prints one line per command, in the
order given: best elapsed seconds, best processor seconds (user + system of the
command and its children) and the peak resident kilobytes over the runs. Exits
1 when a run fails. Standard library only.

The command runs under /usr/bin/time, which only reports its peak memory: a
process forked from this interpreter would carry the interpreter's own resident
size into the figure.
"""
import os
import subprocess
import sys
import time


def run_once(directory, command):
    memory_file = os.path.abspath(directory.rstrip("/") + ".rss")
    devnull = os.open(os.devnull, os.O_RDWR)
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        os.chdir(directory)
        os.dup2(devnull, 0)
        os.dup2(devnull, 1)
        os.dup2(devnull, 2)
        os.execv("/usr/bin/time", ["time", "-f", "%M", "-o", memory_file, "/bin/bash", "-c", command])
    _, status, usage = os.wait4(pid, 0)
    elapsed = time.perf_counter() - start
    os.close(devnull)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        return None
    with open(memory_file) as report:
        kilobytes = int(report.read().split()[-1])
    os.remove(memory_file)
    return elapsed, usage.ru_utime + usage.ru_stime, kilobytes


def main(argv):
    if len(argv) < 5 or (len(argv) - 2) % 3 != 0:
        sys.stderr.write(__doc__)
        return 2
    repeat = int(argv[1])
    commands = [tuple(argv[i:i + 3]) for i in range(2, len(argv), 3)]
    best = [None] * len(commands)
    best_cpu = [None] * len(commands)
    peak = [0] * len(commands)
    for _ in range(repeat):
        for n, (directory, prepare, command) in enumerate(commands):
            subprocess.run(["bash", "-c", prepare], cwd=directory, check=True)
            result = run_once(directory, command)
            if result is None:
                sys.stderr.write(f"command failed: {command}\n")
                return 1
            elapsed, cpu, kilobytes = result
            best[n] = elapsed if best[n] is None else min(best[n], elapsed)
            best_cpu[n] = cpu if best_cpu[n] is None else min(best_cpu[n], cpu)
            peak[n] = max(peak[n], kilobytes)
    for n in range(len(commands)):
        print(f"{best[n]:.4f} {best_cpu[n]:.4f} {peak[n]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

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

A command of the plain form [NAME=VALUE ...] PROGRAM ARGUMENTS [> FILE] is
started directly, as a shell would start it, the assignments in its
environment and its standard output in FILE; anything else (a pipeline, a
pattern the shell expands) runs under /bin/bash -c. Either way a run is timed
from the start of the process to its end. The interpreter neither forks itself
(on a virtual machine where a page's first touch is dear, a fork of this
interpreter and the execs of a wrapper cost 15 to 20 ms a run, the same for
every command, which pulled every ratio towards 1) nor waits on a wrapper. The
peak memory comes from one more run of each command under /usr/bin/time, not
timed: the figure of a process started from this interpreter would carry the
interpreter's own resident size.
"""
import os
import shlex
import subprocess
import sys
import time


SHELL_CHARACTERS = set("|&;<()$`\\*?[]{}~")


def plain_command(command):
    """(environment, arguments, output file) of a plain command, or None."""
    if any(c in SHELL_CHARACTERS for c in command):
        return None
    try:
        words = shlex.split(command)
    except ValueError:
        return None
    output = None
    if ">" in words:
        at = words.index(">")
        if at != len(words) - 2:
            return None
        output = words[-1]
        words = words[:at]
    if any(">" in word for word in words):
        return None
    environment = dict(os.environ)
    while words and "=" in words[0] and not words[0].startswith("="):
        name, value = words.pop(0).split("=", 1)
        environment[name] = value
    if not words:
        return None
    return environment, words, output


def start(directory, command, stdout):
    plain = plain_command(command)
    if plain is None:
        return subprocess.Popen(["/bin/bash", "-c", command], cwd=directory, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.DEVNULL)
    environment, arguments, output = plain
    if output is not None:
        stdout = open(os.path.join(directory, output), "wb")
    try:
        return subprocess.Popen(arguments, cwd=directory, env=environment, stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.DEVNULL)
    finally:
        if output is not None:
            stdout.close()


def run_once(directory, command):
    start_time = time.perf_counter()
    process = start(directory, command, subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.perf_counter() - start_time
    process.returncode = 0  # reaped here
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        return None
    return elapsed, usage.ru_utime + usage.ru_stime


def peak_memory(directory, command):
    """Peak resident kilobytes of one run under /usr/bin/time, or None when it fails."""
    memory_file = os.path.abspath(directory.rstrip("/") + ".rss")
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", memory_file, "/bin/bash", "-c", command],
                            cwd=directory, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    if result.returncode != 0:
        return None
    with open(memory_file) as report:
        kilobytes = int(report.read().split()[-1])
    os.remove(memory_file)
    return kilobytes


def main(argv):
    if len(argv) < 5 or (len(argv) - 2) % 3 != 0:
        sys.stderr.write(__doc__)
        return 2
    repeat = int(argv[1])
    commands = [tuple(argv[i:i + 3]) for i in range(2, len(argv), 3)]
    best = [None] * len(commands)
    best_cpu = [None] * len(commands)
    peak = [0] * len(commands)
    for n, (directory, prepare, command) in enumerate(commands):
        subprocess.run(["bash", "-c", prepare], cwd=directory, check=True)
        peak[n] = peak_memory(directory, command)
        if peak[n] is None:
            sys.stderr.write(f"command failed: {command}\n")
            return 1
    for _ in range(repeat):
        for n, (directory, prepare, command) in enumerate(commands):
            subprocess.run(["bash", "-c", prepare], cwd=directory, check=True)
            result = run_once(directory, command)
            if result is None:
                sys.stderr.write(f"command failed: {command}\n")
                return 1
            elapsed, cpu = result
            best[n] = elapsed if best[n] is None else min(best[n], elapsed)
            best_cpu[n] = cpu if best_cpu[n] is None else min(best_cpu[n], cpu)
    for n in range(len(commands)):
        print(f"{best[n]:.4f} {best_cpu[n]:.4f} {peak[n]}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

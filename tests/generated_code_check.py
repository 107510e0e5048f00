"""Holds the generated code of the tree against the scripts that write it.

    /usr/bin/python3 tests/generated_code_check.py SOURCE_DIR

The per-group lane loops of the forward DCT are written by jpeg/encode/makefdct.py
(the four-lane and eight-lane builds) and jpeg/encode/makefdctwasm.py (the
WebAssembly SIMD build), and pasted into the files that hold them. Each script
runs here and its output must stand in its file as it is, line for line, up to
the line that closes the function; a hand edit of the loops, or a change to a
script whose output was not pasted again, shows as a difference. Exit status 1
with the differences when any, 0 otherwise.
"""
import difflib
import os
import subprocess
import sys

# (script, file holding its output), paths from the source directory.
GENERATED = [
    ('jpeg/encode/makefdct.py', 'jpeg/encode/fdctlanes.h'),
    ('jpeg/encode/makefdctwasm.py', 'jpeg/encode/wasmkernels.cpp'),
]


def generated_lines(source, script):
    run = subprocess.run([sys.executable, os.path.join(source, script)], capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f'{script} failed (status {run.returncode}):\n{run.stderr}')
    return run.stdout.rstrip('\n').split('\n')


def committed_lines(lines, first, count):
    """The count lines of lines from the one equal to first, and the line after
    them; None when first is not there exactly once."""
    starts = [i for i, line in enumerate(lines) if line == first]
    if len(starts) != 1:
        return None, None
    start = starts[0]
    after = lines[start + count] if start + count < len(lines) else None
    return lines[start:start + count], after


def check(source, script, target):
    """The differences of one script's output from its file, as text ('' when none)."""
    expected = generated_lines(source, script)
    with open(os.path.join(source, target)) as f:
        lines = f.read().split('\n')
    found, after = committed_lines(lines, expected[0], len(expected))
    regenerate = f'(write them again: python3 {script}, pasted in place of the old loops)'
    if found is None:
        return f'{target}: the first line of the output of {script} is not there once: {expected[0]!r} {regenerate}\n'
    report = ''
    if found != expected:
        diff = difflib.unified_diff(expected, found, f'{script} output', target, lineterm='')
        report += f'{target}: the loops differ from the output of {script} {regenerate}\n' + '\n'.join(diff) + '\n'
    if after != '}':
        report += f'{target}: after the output of {script} comes {after!r}, not the end of the function {regenerate}\n'
    return report


def main():
    if len(sys.argv) != 2:
        print(f'usage: {sys.argv[0]} SOURCE_DIR', file=sys.stderr)
        return 2
    source = sys.argv[1]
    failures = 0
    for script, target in GENERATED:
        report = check(source, script, target)
        if report:
            failures += 1
            sys.stdout.write(report)
        else:
            print(f'{target}: the output of {script}, unchanged')
    print(f'{len(GENERATED) - failures} passed, {failures} failed')
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())

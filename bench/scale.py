#!/usr/bin/python3
"""The cost curve: time and peak memory of one conversion as the picture grows,
and a batch of 64 files on one worker and on every core.

Usage (bench/scale.sh builds the programs and calls this):
  scale.py BIN_DIR WORK_DIR [--sizes MP,MP,...] [--repeat N] [--batch-repeat N]

For each size (megapixels, 4:3 pictures made by makesample) it times
  mirvane -a        against  cjpeg -quality 55 -sample 2x1   (GIF -> JPEG)
  dexolan -a        against  djpeg -gif -colors 256          (JPEG -> GIF)
on the same input (the JPEG is cjpeg's quality-75 picture of the GIF), taking the
best time of N runs and the largest peak resident memory seen: on a shared
machine the best run is the one least disturbed by other work. The batch run
converts 64 GIFs of 1600 x 1000 and smaller with MIRVANE_JOBS=1 and =N (N the
cores this process may use), then their outputs with DEXOLAN_JOBS=1 and =N, and
checks that both runs printed the same bytes.

Writes WORK_DIR/scale.csv, WORK_DIR/batch.csv and WORK_DIR/scale.svg (drawn
here, no plotting package), and prints a summary table.
"""

import csv
import math
import os
import shutil
import subprocess
import sys
import time


def measure(command, cwd, repeat, env=None, prepare=None):
    """Best seconds and largest peak memory (KB) over repeat runs."""
    best, peak = None, 0
    for _ in range(repeat):
        if prepare:
            prepare()
        # /usr/bin/time reports the peak of the program alone (a process forked
        # from Python would count Python's own memory from before the exec).
        report = os.path.join(cwd, "time.txt")
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + command, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        seconds = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"command failed: {' '.join(command)}")
        with open(report) as f:
            kilobytes = int(f.read().split()[-1])
        best = seconds if best is None else min(best, seconds)
        peak = max(peak, kilobytes)
    return best, peak


def shell(command, cwd):
    subprocess.run(command, cwd=cwd, shell=True, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def scaling_run(bin_dir, work, sizes, repeat):
    rows = []
    for mp in sizes:
        width = int(round(math.sqrt(mp * 1e6 * 4 / 3)))
        height = width * 3 // 4
        pixels = width * height / 1e6
        gif, jpg = f"g{mp}.gif", f"j{mp}.jpg"
        shell(f"{bin_dir}/makesample photo {width} {height} {gif}", work)
        shell(f"cjpeg -quality 75 {gif} > {jpg}", work)
        tools = [
            ("mirvane", [f"{bin_dir}/mirvane", "-a", gif]),
            ("cjpeg", ["sh", "-c", f"exec cjpeg -quality 55 -sample 2x1 {gif} > out.jpg"]),
            ("dexolan", [f"{bin_dir}/dexolan", "-a", jpg]),
            ("djpeg -gif", ["sh", "-c", f"exec djpeg -gif -colors 256 {jpg} > out.gif"]),
        ]
        for name, command in tools:
            seconds, peak = measure(command, work, repeat)
            rows.append({"tool": name, "megapixels": f"{pixels:.3f}", "width": width, "height": height,
                         "seconds": f"{seconds:.3f}", "seconds_per_megapixel": f"{seconds / pixels:.4f}",
                         "peak_mb": f"{peak / 1024:.1f}"})
            print(f"  {name:11s} {width:5d} x {height:<5d} {pixels:6.2f} MP  {seconds:7.3f} s  "
                  f"{seconds / pixels:6.3f} s/MP  {peak / 1024:7.1f} MB", flush=True)
        for name in (gif, jpg, f"g{mp}.JPG", f"j{mp}.GIF", "out.jpg", "out.gif"):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))
    return rows


def batch_run(bin_dir, work, repeat):
    workers = len(os.sched_getaffinity(0))
    gifs = os.path.join(work, "batch-gif")
    jpgs = os.path.join(work, "batch-jpg")
    for d in (gifs, jpgs):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    for i in range(64):
        width = 1600 - (i * 373) % 1200
        height = width * 5 // 8
        kind = "mixed" if i % 3 == 0 else "photo"
        shell(f"{bin_dir}/makesample {kind} {width} {height} p{i:02d}.gif", gifs)
    shell(f"MIRVANE_JOBS=1 {bin_dir}/mirvane -a '*.gif' && mv *.JPG {jpgs}/", gifs)

    rows = []
    for program, directory, pattern, made in (("mirvane", gifs, "*.gif", ".JPG"), ("dexolan", jpgs, "*.JPG", ".GIF")):
        def clean():
            for name in os.listdir(directory):
                if name.endswith(made) and not name.endswith(pattern[1:]):
                    os.remove(os.path.join(directory, name))
        texts = {}
        times = {}
        for jobs in (1, workers):
            env = dict(os.environ, **{f"{program.upper()}_JOBS": str(jobs)})
            clean()
            proc = subprocess.run([f"{bin_dir}/{program}", "-a", pattern], cwd=directory, env=env,
                                  capture_output=True, check=True)
            texts[jobs] = (proc.stdout, proc.stderr)
            times[jobs], _ = measure([f"{bin_dir}/{program}", "-a", pattern], directory, repeat, env=env,
                                     prepare=clean)
        same = texts[1] == texts[workers]
        ratio = times[workers] / times[1]
        print(f"  {program:8s} 64 files: 1 worker {times[1]:6.2f} s, {workers} workers {times[workers]:6.2f} s, "
              f"ratio {ratio:.2f}, same output: {'yes' if same else 'NO'}", flush=True)
        rows.append({"program": program, "files": 64, "workers": workers, "seconds_1": f"{times[1]:.3f}",
                     "seconds_n": f"{times[workers]:.3f}", "ratio": f"{ratio:.2f}",
                     "same_output": "yes" if same else "no"})
    return rows


# ---- The chart ----

COLOURS = {"mirvane": "#1f77b4", "cjpeg": "#aec7e8", "dexolan": "#d62728", "djpeg -gif": "#ff9896"}


def svg_panel(x0, y0, w, h, title, rows, key, log_y, unit):
    """One panel: key against megapixels (log x) for every tool."""
    xs = [float(r["megapixels"]) for r in rows]
    ys = [float(r[key]) for r in rows]
    lx = lambda v: math.log10(v)
    xmin, xmax = lx(min(xs)), lx(max(xs))
    if log_y:
        ymin, ymax = math.floor(math.log10(min(ys))), math.ceil(math.log10(max(ys)))
        fy = lambda v: math.log10(max(v, 1e-9))
    else:
        ymin, ymax = 0.0, max(ys) * 1.1
        fy = lambda v: v
    px = lambda v: x0 + 50 + (lx(v) - xmin) / max(xmax - xmin, 1e-9) * (w - 70)
    py = lambda v: y0 + h - 30 - (fy(v) - ymin) / max(ymax - ymin, 1e-9) * (h - 60)
    out = [f'<text x="{x0 + w / 2}" y="{y0 + 18}" text-anchor="middle" font-size="14">{title}</text>',
           f'<rect x="{x0 + 50}" y="{y0 + 30}" width="{w - 70}" height="{h - 60}" fill="none" stroke="#999"/>']
    for mp in sorted(set(xs)):
        out.append(f'<text x="{px(mp):.1f}" y="{y0 + h - 12}" text-anchor="middle" font-size="10">{mp:.2g}</text>')
    out.append(f'<text x="{x0 + w / 2}" y="{y0 + h + 2}" text-anchor="middle" font-size="11">megapixels</text>')
    if log_y:
        ticks = [m * 10 ** e for e in range(int(ymin), int(ymax) + 1) for m in (1, 2, 5) if m * 10 ** e <= 10 ** ymax]
    else:
        ticks = [ymax / 1.1 * i / 4 for i in range(5)]
    for t in ticks:
        out.append(f'<text x="{x0 + 46}" y="{py(t) + 3:.1f}" text-anchor="end" font-size="10">{t:.2g}</text>'.replace("e+03", "000").replace("e+02", "00"))
        out.append(f'<line x1="{x0 + 50}" x2="{x0 + w - 20}" y1="{py(t):.1f}" y2="{py(t):.1f}" stroke="#eee"/>')
    out.append(f'<text x="{x0 + 12}" y="{y0 + h / 2}" font-size="11" transform="rotate(-90 {x0 + 12} {y0 + h / 2})" '
               f'text-anchor="middle">{unit}</text>')
    if log_y and ymin <= math.log10(8) <= ymax:  # the memory target of one conversion
        out.append(f'<line x1="{x0 + 50}" x2="{x0 + w - 20}" y1="{py(8):.1f}" y2="{py(8):.1f}" stroke="#888" '
                   f'stroke-dasharray="4 3"/>')
        out.append(f'<text x="{x0 + w - 22}" y="{py(8) - 3:.1f}" text-anchor="end" font-size="10">8 MB</text>')
    for tool, colour in COLOURS.items():
        points = sorted((float(r["megapixels"]), float(r[key])) for r in rows if r["tool"] == tool)
        if not points:
            continue
        path = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in points)
        out.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"/>')
        out += [f'<circle cx="{px(x):.1f}" cy="{py(y):.1f}" r="3" fill="{colour}"/>' for x, y in points]
    return out


def write_svg(path, rows, batch):
    width, height = 900, 420
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif">',
             f'<rect width="{width}" height="{height}" fill="white"/>']
    parts += svg_panel(0, 10, 450, 330, "Time per megapixel (best run)", rows, "seconds_per_megapixel", False,
                       "seconds / MP")
    parts += svg_panel(450, 10, 450, 330, "Peak memory of one conversion", rows, "peak_mb", True, "MB")
    x = 60
    for tool, colour in COLOURS.items():
        parts.append(f'<rect x="{x}" y="365" width="14" height="4" fill="{colour}"/>')
        parts.append(f'<text x="{x + 20}" y="371" font-size="12">{tool}</text>')
        x += 130
    for i, b in enumerate(batch):
        parts.append(f'<text x="60" y="{392 + 16 * i}" font-size="12">{b["program"]}, 64 files: '
                     f'1 worker {b["seconds_1"]} s, {b["workers"]} workers {b["seconds_n"]} s '
                     f'(ratio {b["ratio"]}, same output: {b["same_output"]})</text>')
    parts.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(parts) + "\n")


def write_csv(path, rows):
    if not rows:
        return
    with open(path, "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0].keys()))
        writer.writeheader()
        writer.writerows(rows)


def main(argv):
    bin_dir, work = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    sizes = [0.25, 1, 4, 16]
    repeat, batch_repeat = 3, 3
    args = argv[3:]
    while args:
        option, value = args[0], args[1]
        args = args[2:]
        if option == "--sizes":
            sizes = [float(v) for v in value.split(",")]
        elif option == "--repeat":
            repeat = int(value)
        elif option == "--batch-repeat":
            batch_repeat = int(value)
        else:
            sys.exit(__doc__)
    os.makedirs(work, exist_ok=True)
    print(f"== one conversion per size (best of {repeat})")
    rows = scaling_run(bin_dir, work, sizes, repeat)
    write_csv(os.path.join(work, "scale.csv"), rows)
    batch = []
    if batch_repeat > 0:
        print(f"== batch of 64 files (best of {batch_repeat})")
        batch = batch_run(bin_dir, work, batch_repeat)
        write_csv(os.path.join(work, "batch.csv"), batch)
    write_svg(os.path.join(work, "scale.svg"), rows, batch)
    print(f"written: {work}/scale.csv, {work}/batch.csv, {work}/scale.svg")


if __name__ == "__main__":
    main(sys.argv)

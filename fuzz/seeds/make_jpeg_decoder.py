#!/usr/bin/python3
"""Writes a small seed corpus for the JPEG decoder fuzz target.

Usage:  /usr/bin/python3 make_jpeg_decoder.py OUTDIR

Seeds: small pictures (generated here as PPM/PGM) written by cjpeg with the
sampling layouts the decoder meets (4:2:0, 4:2:2, 4:4:4, 4:1:1, 1x2, gray),
restart markers, optimized tables, a 16-bit quantization table,
arithmetic-coded streams (colour, gray, with restart markers, with a DAC
segment), red, green and blue components (cjpeg -rgb, Huffman and
arithmetic-coded), a progressive stream (the refusal path), and a couple of damaged
streams (cut short, a marker inside the data).
"""

import os
import subprocess
import sys
import tempfile

SEEDS = [
    ("c420.jpg", 17, 9, False, ["-sample", "2x2"]),
    ("c422.jpg", 16, 8, False, ["-sample", "2x1"]),
    ("c444.jpg", 9, 7, False, ["-sample", "1x1", "-quality", "100"]),
    ("c411.jpg", 33, 8, False, ["-sample", "4x1"]),
    ("c1x2.jpg", 8, 17, False, ["-sample", "1x2"]),
    ("gray.jpg", 13, 11, True, ["-grayscale"]),
    ("gray2x2.jpg", 13, 11, True, ["-grayscale", "-sample", "2x2"]),
    ("restart.jpg", 40, 24, False, ["-sample", "2x2", "-restart", "1B"]),
    ("optimized.jpg", 24, 16, False, ["-optimize", "-quality", "10"]),
    ("quant16.jpg", 8, 8, False, ["-quality", "1"]),
    ("arith.jpg", 17, 9, False, ["-arithmetic", "-sample", "2x2"]),
    ("arith_gray_restart.jpg", 24, 17, True, ["-arithmetic", "-grayscale", "-restart", "2B"]),
    ("arith_422_restart.jpg", 40, 16, False, ["-arithmetic", "-sample", "2x1", "-restart", "1"]),
    ("rgb420.jpg", 17, 9, False, ["-rgb", "-sample", "2x2"]),
    ("rgb_arith_mixed.jpg", 16, 17, False, ["-rgb", "-arithmetic", "-sample", "1x1,2x1,1x2"]),
    ("progressive.jpg", 17, 9, False, ["-progressive"]),
]


def picture(width, height, gray):
    channels = 1 if gray else 3
    header = b"P%d\n%d %d\n255\n" % (5 if gray else 6, width, height)
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(channels):
                pixels.append((x * 37 + y * 91 + c * 53 + (x * y) % 17) % 256)
    return header + bytes(pixels)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        for name, width, height, gray, options in SEEDS:
            source = os.path.join(scratch, "in.pgm" if gray else "in.ppm")
            with open(source, "wb") as f:
                f.write(picture(width, height, gray))
            target = os.path.join(outdir, name)
            result = subprocess.run(["cjpeg"] + options + ["-outfile", target, source])
            if result.returncode != 0:
                return 1
    with open(os.path.join(outdir, "c420.jpg"), "rb") as f:
        whole = f.read()
    scan = whole.find(b"\xff\xda")
    damaged = {
        "cut_in_data.jpg": whole[: scan + 20],
        "cut_in_header.jpg": whole[: scan // 2],
        "marker_in_data.jpg": whole[: scan + 16] + b"\xff\xd3" + whole[scan + 16:],
    }
    with open(os.path.join(outdir, "arith.jpg"), "rb") as f:
        arith = f.read()
    scan = arith.find(b"\xff\xda")
    # Conditioning other than the defaults: DC tables 0 and 1 with L = 1, U = 3,
    # AC tables 0 and 1 with Kx = 2.
    dac = b"\xff\xcc\x00\x0a\x00\x31\x01\x31\x10\x02\x11\x02"
    damaged["arith_dac.jpg"] = arith[:scan] + dac + arith[scan:]
    damaged["arith_marker_in_data.jpg"] = arith[: scan + 30] + b"\xff\xd0" + arith[scan + 30:]
    for name, data in damaged.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Writes a small seed corpus for the round-trip fuzz target.

Usage:  /usr/bin/python3 make_round_trip.py OUTDIR

An input is width - 1, height - 1, colour count - 1, a flag byte (bit 0:
colours on the dithering grid, bit 1: JPEG only, bits 2-7: quality), the
palette, then the pixels. Seeds: a picture of flat blocks on the grid, a
photo-like one, one half flat and half busy, a JPEG-only one, one pixel, and
one smaller than a block.
"""

import os
import random
import sys


def seed(width, height, colours, flags, palette, pixels):
    return bytes([width - 1, height - 1, colours - 1, flags]) + bytes(palette) + bytes(pixels)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rnd = random.Random(10)
    seeds = {}
    # Flat: 4 colours in stripes of whole blocks.
    seeds["flat_grid"] = seed(64, 32, 4, 1 | (18 << 2), [0, 0, 0, 31, 0, 0, 0, 31, 0, 5, 9, 31],
                              [(x // 16 + y // 8) % 4 for y in range(32) for x in range(64)])
    pal = [rnd.randrange(256) for _ in range(256 * 3)]
    seeds["photo"] = seed(96, 64, 256, 18 << 2, pal, [rnd.randrange(256) for _ in range(96 * 64)])
    seeds["mixed"] = seed(80, 40, 256, 10 << 2, pal,
                          [rnd.randrange(256) if x < 40 else (y // 8) % 3 for y in range(40) for x in range(80)])
    seeds["jpeg_only"] = seed(40, 24, 16, 2 | (30 << 2), pal[:48], [(x * y) % 16 for y in range(24) for x in range(40)])
    seeds["one_pixel"] = seed(1, 1, 1, 0, [200, 100, 50], [0])
    seeds["small"] = seed(15, 7, 8, 1, pal[:24], [rnd.randrange(8) for _ in range(15 * 7)])
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes a small seed corpus for the round-trip fuzz target.

Usage:  /usr/bin/python3 make_round_trip.py OUTDIR

An input is width - 1, height - 1, colour count - 1, a flag byte, a quality
byte, the palette, then the bytes the picture is built from (see
round_trip_fuzz.cpp). Flags: bits 0-1 the kind of picture (0: every block
flat, 1 and 2: flat or busy block by block, 3: pixels straight from the input), bits
2 and 5 colours off the grid, bits 3 and 6 JPEG only, bits 4 and 7 the source
not padded (so that it may be copied back).

Most seeds lead to hybrid files, half of those to the colour-for-colour case
(every block flat, colours on the grid): flat pictures of several sizes and
colour counts, with blocks cut by both edges; mixed ones on and off the grid.
Fewer lead to a plain JPEG file (a photo-like picture, a JPEG-only one, one
smaller than a block) and to a copy of the source (one small unpadded flat
picture, one pixel).
"""

import os
import random
import sys

ALL_FLAT, MOSTLY_FLAT, SOME_FLAT, STRAIGHT = 0, 1, 2, 3
OFF_GRID, JPEG_ONLY, NOT_PADDED = 0x24, 0x48, 0x90


def seed(width, height, colours, flags, quality, palette, body):
    return bytes([width - 1, height - 1, colours - 1, flags, quality]) + bytes(palette) + bytes(body)


def flat_body(rnd, width, height, colours):
    """Per block: a control byte (1 to 4 colours), the colours, a pick per pixel."""
    body = []
    for top in range(0, height, 8):
        for left in range(0, width, 16):
            count = rnd.randrange(4)
            body.append(count)
            body += [rnd.randrange(colours) for _ in range(count + 1)]
            body += [rnd.randrange(256) for _ in range(min(16, width - left) * min(8, height - top))]
    return body


def mixed_body(rnd, width, height, colours):
    """Busy blocks (control bits 6 and 7) on the left half, flat ones on the right."""
    body = []
    for top in range(0, height, 8):
        for left in range(0, width, 16):
            busy = left < width // 2
            count = rnd.randrange(4)
            body.append((0xC0 if busy else 0) | count)
            body += [rnd.randrange(colours) for _ in range(count + 1)]
            body += [rnd.randrange(256) for _ in range(min(16, width - left) * min(8, height - top))]
    return body


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rnd = random.Random(10)
    pal = [rnd.randrange(256) for _ in range(256 * 3)]
    seeds = {
        "flat_grid": seed(64, 32, 4, ALL_FLAT, 18, [0, 0, 0, 31, 0, 0, 0, 31, 0, 5, 9, 31],
                          flat_body(rnd, 64, 32, 4)),
        "flat_edges": seed(93, 61, 16, ALL_FLAT, 40, pal[:48], flat_body(rnd, 93, 61, 16)),
        "flat_many_colours": seed(96, 64, 256, ALL_FLAT, 10, pal, flat_body(rnd, 96, 64, 256)),
        "mostly_flat": seed(56, 64, 16, MOSTLY_FLAT, 60, pal[48:96], mixed_body(rnd, 56, 64, 16)),
        "mixed": seed(80, 40, 256, SOME_FLAT | OFF_GRID, 10, pal, mixed_body(rnd, 80, 40, 256)),
        "mixed_grid_edges": seed(85, 30, 16, SOME_FLAT, 30, pal[:48], mixed_body(rnd, 85, 30, 16)),
        "photo": seed(96, 64, 256, STRAIGHT | OFF_GRID, 18, pal, [rnd.randrange(256) for _ in range(96 * 64)]),
        "jpeg_only": seed(40, 24, 16, ALL_FLAT | JPEG_ONLY, 30, pal[:48], flat_body(rnd, 40, 24, 16)),
        "small": seed(15, 7, 8, ALL_FLAT, 0, pal[:24], flat_body(rnd, 15, 7, 8)),
        "copied": seed(16, 8, 4, ALL_FLAT | NOT_PADDED, 18, pal[:12], flat_body(rnd, 16, 8, 4)),
        "one_pixel": seed(1, 1, 1, STRAIGHT | NOT_PADDED, 0, [200, 100, 50], [0]),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes seed hybrid files ("zel1" containers) for the hybrid reader fuzzer.

Usage:  /usr/bin/python3 make_hybrid_reader.py OUTDIR

Each seed is a header, a blockMap and two streams: a JPEG stream written by
Pillow (2x1 sampling, so that one 16 x 8 block is one coded unit, or grey with
8 x 8 units) and a GIF stream written here, holding enough pixels for every
block. Seeds vary the size (partial blocks at the right and bottom, more than
one 128-pixel column group), the map (all JPEG, all GIF, mixed), and include
a stream with 2x2 sampling that the reader must refuse.
"""

import io
import os
import struct
import sys

from PIL import Image


def gif_stream(width, height, pixels, bits=4):
    """A GIF87a stream whose LZW data is a clear code before every pixel: valid
    for any reader and trivially correct."""
    out = bytearray(b"GIF87a")
    out += struct.pack("<HHBBB", width, height, 0xF0 | (bits - 1), 0, 0)
    for i in range(1 << bits):
        out += bytes(((i * 37) & 255, (i * 91) & 255, (i * 151) & 255))
    out += b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    size = max(2, bits)
    clear, end, code_bits = 1 << size, (1 << size) + 1, size + 1
    acc = nbits = 0
    data = bytearray()

    def emit(code):
        nonlocal acc, nbits
        acc |= code << nbits
        nbits += code_bits
        while nbits >= 8:
            data.append(acc & 255)
            acc >>= 8
            nbits -= 8

    for p in pixels:
        emit(clear)
        emit(p & ((1 << bits) - 1))
    emit(end)
    if nbits:
        data.append(acc & 255)
    out.append(size)
    for i in range(0, len(data), 255):
        chunk = data[i:i + 255]
        out.append(len(chunk))
        out += chunk
    out += b"\x00\x3B"
    return bytes(out)


def jpeg_stream(width, height, grey=False, subsampling=1):
    image = Image.new("L" if grey else "RGB", (width, height))
    image.putdata([((x * 7 + y * 3) & 255) if grey else ((x * 8) & 255, (y * 16) & 255, ((x ^ y) * 4) & 255)
                   for y in range(height) for x in range(width)])
    buffer = io.BytesIO()
    if grey:
        image.save(buffer, "JPEG", quality=60)
    else:
        image.save(buffer, "JPEG", quality=60, subsampling=subsampling)
    return buffer.getvalue()


def hybrid(width, height, map_bytes, jpeg, gif):
    rows, columns = (height - 1) // 8 + 1, (width - 1) // 128 + 1
    assert len(map_bytes) == rows * columns
    jpeg_offset = 32 + len(map_bytes)
    header = b"zel1" + struct.pack(">HHHHLLLLL", 0, width, height, 16, jpeg_offset, jpeg_offset + len(jpeg), 0, 0, 0)
    return header + bytes(map_bytes) + jpeg + gif


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    seeds = []
    for width, height, kind in ((16, 8, "mixed"), (33, 9, "mixed"), (140, 20, "mixed"), (17, 9, "gif"),
                                (40, 16, "jpeg"), (24, 8, "grey"), (32, 16, "tall")):
        rows, columns = (height - 1) // 8 + 1, (width - 1) // 128 + 1
        if kind == "gif":
            map_bytes = [0xFF] * (rows * columns)
        elif kind in ("jpeg", "tall"):
            map_bytes = [0] * (rows * columns)
        else:
            map_bytes = [0x55 if i % 2 == 0 else 0xAA for i in range(rows * columns)]
        jpeg = jpeg_stream(width, height, grey=(kind == "grey"), subsampling=2 if kind == "tall" else 1)
        gif = gif_stream(width, height, [(x * 3 + y) & 15 for y in range(height) for x in range(width)])
        seeds.append(("%s_%dx%d" % (kind, width, height), hybrid(width, height, map_bytes, jpeg, gif)))
    for name, data in seeds:
        with open(os.path.join(outdir, name + ".zel"), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

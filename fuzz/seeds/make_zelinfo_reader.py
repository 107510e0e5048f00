#!/usr/bin/python3
"""Writes seeds for the zelinfo reader fuzzer: files of every kind it tells apart.

Usage:  /usr/bin/python3 make_zelinfo_reader.py OUTDIR

Hybrid files come from the hybrid reader's seed script (same folder); JPEG files
are written by Pillow (baseline, progressive, grey, 2x1 sampling) and forged
from those (other frame markers, a DHP segment, 12-bit samples, red, green and
blue components told by their identifiers or an Adobe marker after the frame
header); GIF files are
written by Pillow (87a and 89a, interlaced); and a text file.
"""

import io
import os
import sys

from PIL import Image

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_hybrid_reader  # noqa: E402


def picture(width, height, mode="RGB"):
    image = Image.new("RGB", (width, height))
    image.putdata([((x * 9) & 255, (y * 13) & 255, ((x + y) * 5) & 255) for y in range(height) for x in range(width)])
    return image.convert(mode) if mode != "RGB" else image


def jpeg(image, **options):
    buffer = io.BytesIO()
    image.save(buffer, "JPEG", quality=70, **options)
    return buffer.getvalue()


def gif(image, **options):
    buffer = io.BytesIO()
    image.convert("P", palette=Image.ADAPTIVE, colors=16).save(buffer, "GIF", **options)
    return buffer.getvalue()


def forge_frame(data, marker, precision=None):
    at = data.index(b"\xff\xc0")
    out = bytearray(data)
    out[at + 1] = marker
    if precision is not None:
        out[at + 4] = precision
    return bytes(out)


def forge_rgb(data, adobe_behind_frame):
    """The JFIF marker taken out and the components named 'R', 'G', 'B', or
    numbered 1, 2, 3 with an Adobe marker of transform 0 before the scan."""
    assert data[2:4] == b"\xff\xe0"
    out = bytearray(data[:2] + data[4 + (data[4] << 8 | data[5]):])
    ids = b"\x01\x02\x03" if adobe_behind_frame else b"RGB"
    sof, sos = out.index(b"\xff\xc0"), out.index(b"\xff\xda")
    for i in range(3):
        out[sof + 10 + 3 * i] = ids[i]
        out[sos + 5 + 2 * i] = ids[i]
    if adobe_behind_frame:
        adobe = b"\xff\xee\x00\x0eAdobe\x00\x64\x00\x00\x00\x00\x00"
        out[sos:sos] = adobe
    return bytes(out)


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    outdir = argv[1]
    make_hybrid_reader.main([argv[0], outdir])
    seeds = {}
    photo = picture(40, 24)
    base = jpeg(photo)
    seeds["baseline.jpg"] = base
    seeds["progressive.jpg"] = jpeg(photo, progressive=True)
    seeds["grey.jpg"] = jpeg(picture(17, 9, "L"))
    seeds["s2x1.jpg"] = jpeg(photo, subsampling=1)
    for marker in (0xC1, 0xC3, 0xC5, 0xC9, 0xCA, 0xCF):
        seeds["sof%02x.jpg" % marker] = forge_frame(base, marker)
    seeds["twelve.jpg"] = forge_frame(base, 0xC1, precision=12)
    seeds["rgb_ids.jpg"] = forge_rgb(base, False)
    seeds["rgb_adobe.jpg"] = forge_rgb(base, True)
    seeds["dhp.jpg"] = base[:2] + bytes([0xFF, 0xDE, 0, 11, 8, 0, 24, 0, 40, 1, 1, 0x11, 0]) + base[2:]
    seeds["a.gif"] = gif(photo)
    seeds["b.gif"] = gif(picture(33, 9), interlace=True)
    seeds["c.gif"] = gif(photo, comment=b"a comment")
    seeds["text"] = b"not a picture at all\n"
    for name, data in seeds.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

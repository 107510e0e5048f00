#!/usr/bin/python3
"""Writes a small seed corpus for the GIF reader fuzz target.

Usage:  /usr/bin/python3 make_gif_reader.py OUTDIR

Seeds: the small pictures of the GIF test set (1x1 to 17x9, interlaced, 89a
with extensions and a local colour table, 2 to 256 colours), a 100x37 one for
longer code streams, and a few damaged streams (cut short, extensions only,
a huge declared size over little data, a code beyond the table).
"""

import importlib.util
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures", "make_gifs.py")

SMALL = ["p1x1_2c", "p1x1_256c_il", "p3x3_2c_il", "p15x7_16c_flat_il", "p16x8_2c_flat", "p16x8_256c_photo",
         "p17x9_200c_photo", "p17x9_16c_grey_il", "p100x37_16c_flat_89a"]


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    spec = importlib.util.spec_from_file_location("make_gifs", FIXTURES)
    make_gifs = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(make_gifs)
    if make_gifs.main(["make_gifs.py", outdir, "--only", ",".join(SMALL)]) != 0:
        return 1
    for name in ("manifest.json", "manifest.csv"):
        os.remove(os.path.join(outdir, name))

    with open(os.path.join(outdir, "p17x9_200c_photo.gif"), "rb") as f:
        whole = f.read()
    extra = {
        "cut_in_header.gif": whole[:20],
        "cut_in_data.gif": whole[: len(whole) // 2],
        "extensions_only.gif": whole[:13] + b"\x21\xFE\x02hi\x00\x21\xF9\x04\x00\x00\x00\x00\x00\x3B",
        # 65535 x 65535 declared, a few codes of data.
        "huge.gif": b"GIF87a\x01\x00\x01\x00\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
                    + b"\x2C\x00\x00\x00\x00\xff\xff\xff\xff\x00\x02\x02\x4C\x01\x00\x3B",
        # Clear, pixel 1, then code 7 while 6 is the next free code.
        "beyond_table.gif": b"GIF87a\x02\x00\x01\x00\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
                            + b"\x2C\x00\x00\x00\x00\x02\x00\x01\x00\x00\x02\x02\xCC\x0B\x00\x3B",
    }
    for name, data in extra.items():
        with open(os.path.join(outdir, name), "wb") as f:
            f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/python3
"""Writes seeds for the library's fuzz target (zel_probe, zel_decode, zel_decode_rows).

Usage:  /usr/bin/python3 make_zel.py OUTDIR

The library takes all three kinds of file, so its seeds are those of the readers
of each: the hybrid reader's containers, the GIF reader's pictures (interlaced
ones among them, which the true-colour decoding puts in order through a
temporary file) and the JPEG decoder's files, each written by its own script
into OUTDIR.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_gif_reader  # noqa: E402
import make_hybrid_reader  # noqa: E402
import make_jpeg_decoder  # noqa: E402


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)
    for script in (make_hybrid_reader, make_gif_reader, make_jpeg_decoder):
        status = script.main([script.__name__, outdir])
        if status:
            return status
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

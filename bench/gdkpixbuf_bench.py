#!/usr/bin/python3
"""Times GdkPixbuf opening files, in pairs side by side: a hybrid file and a
JPEG file of the same picture, one run of each in turn per round, so that a slow
spell of the machine weighs on both alike; the best of REPEAT rounds.

Usage: gdkpixbuf_bench.py REPEAT HYBRID JPEG [HYBRID JPEG ...]

Prints, for each file, the loader GdkPixbuf chose and the best milliseconds of
gdk_pixbuf_new_from_file and of a GdkPixbufLoader fed 64 kB pieces, and for each
pair the ratio hybrid / JPEG. The environment is the tests' private one
(tests/hosts/gdkpixbuf_env.py): the system's loaders and the built io-zel.so.
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "hosts"))
import gdkpixbuf_env  # noqa: E402

PIECE = 65536


def from_file(GdkPixbuf, path):
    return GdkPixbuf.Pixbuf.new_from_file(path)


def in_pieces(GdkPixbuf, path):
    loader = GdkPixbuf.PixbufLoader.new()
    with open(path, "rb") as f:
        while True:
            piece = f.read(PIECE)
            if not piece:
                break
            loader.write(piece)
    loader.close()
    return loader.get_pixbuf()


def main(argv):
    repeat = int(argv[1])
    files = argv[2:]
    scratch = gdkpixbuf_env.Scratch()
    environment = gdkpixbuf_env.private_environment(scratch.path)
    os.environ.clear()
    os.environ.update(environment)
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf

    ways = (("new_from_file", from_file), ("loader, 64 kB pieces", in_pieces))
    best = {(path, way): float("inf") for path in files for way, _ in ways}
    for _ in range(repeat):
        for way, load in ways:
            for path in files:
                start = time.perf_counter()
                pixbuf = load(GdkPixbuf, path)
                elapsed = time.perf_counter() - start
                assert pixbuf is not None and pixbuf.get_width() > 0, path
                del pixbuf
                best[path, way] = min(best[path, way], elapsed)
    for path in files:
        fmt, width, height = GdkPixbuf.Pixbuf.get_file_info(path)
        size = os.path.getsize(path)
        print("  %-26s %-5s %dx%d %9d bytes   " % (path, fmt.get_name(), width, height, size) +
              "   ".join("%s %6.1f ms" % (way, best[path, way] * 1000) for way, _ in ways))
    for hybrid, jpeg in zip(files[0::2], files[1::2]):
        print("  %s / %s: " % (hybrid, jpeg) +
              "   ".join("%s %.2f" % (way, best[hybrid, way] / best[jpeg, way]) for way, _ in ways))
    scratch.remove()


if __name__ == "__main__":
    main(sys.argv)

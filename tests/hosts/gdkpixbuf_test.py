#!/usr/bin/python3
"""Hybrid files as GdkPixbuf programs meet them: the loader module io-zel.so
through python3-gi (whole files, size-only queries, incremental loading,
damaged files, threads), gdk-pixbuf-thumbnailer, the MIME type as xdg-mime and
GLib see it, and Eye of GNOME itself under Xvfb. Every picture is held against
libzel's own decoding of the same bytes (zel_decode), and scaled ones against
GdkPixbuf's own scaling of that picture.

Runs one class (or all of them) in a private environment (gdkpixbuf_env.py):
  /usr/bin/python3 gdkpixbuf_test.py [Class ...]
The screenshot of Eye of GNOME (its window, eog.png, and the whole screen,
eog-screen.png) and the sheet of thumbnails of a packed folder (thumbnails.png)
are left in ZEL_ARTIFACTS.
"""

import configparser
import glob
import os
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gdkpixbuf_env as desk  # noqa: E402

GdkPixbuf = GLib = Gio = None
scratch = None
pictures = {}
zel = None


def setUpModule():
    global GdkPixbuf, GLib, Gio, scratch, pictures, zel
    scratch = desk.Scratch()
    # GdkPixbuf reads its loaders cache once, when first used: the environment is
    # in place before gi loads it.
    environment = desk.private_environment(scratch.path)
    os.environ.clear()
    os.environ.update(environment)
    pictures.update(desk.make_pictures(scratch.file("pictures")))
    zel = desk.Zel()
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf as pixbufModule, GLib as glibModule, Gio as gioModule
    GdkPixbuf, GLib, Gio = pixbufModule, glibModule, gioModule


def tearDownModule():
    if scratch is not None:
        scratch.remove()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def packed_rows(pixbuf):
    """A pixbuf's pixels without the padding at the end of its rows."""
    width, height, stride = pixbuf.get_width(), pixbuf.get_height(), pixbuf.get_rowstride()
    row = width * pixbuf.get_n_channels()
    pixels = pixbuf.get_pixels()
    return b"".join(pixels[y * stride:y * stride + row] for y in range(height))


def reference(data):
    """libzel's picture of data: (width, height, RGB)."""
    decoded = zel.decode(data)
    assert not isinstance(decoded, str), "libzel fails on a good file: " + decoded
    return decoded


def reference_pixbuf(data):
    width, height, rgb = reference(data)
    return GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(rgb), GdkPixbuf.Colorspace.RGB, False, 8, width, height,
                                           width * 3)


class PictureCase(unittest.TestCase):
    def assertIsPicture(self, pixbuf, data, what):
        """pixbuf holds exactly libzel's picture of data, 8-bit RGB."""
        width, height, rgb = reference(data)
        self.assertIsNotNone(pixbuf, what)
        self.assertEqual((pixbuf.get_width(), pixbuf.get_height()), (width, height), what)
        self.assertEqual((pixbuf.get_n_channels(), pixbuf.get_has_alpha(), pixbuf.get_bits_per_sample()),
                         (3, False, 8), what)
        self.assertTrue(packed_rows(pixbuf) == rgb, what + ": the pixels are not zel_decode's")

    def load_in_pieces(self, data, piece, loader=None):
        """Feeds data to a loader piece bytes at a time; (loader, the signals'
        record, the bytes fed when the size was told)."""
        loader = loader or GdkPixbuf.PixbufLoader.new()
        record = {"sizes": [], "prepared": 0, "updated": [], "fed": 0, "size_at": None}

        def sized(_, width, height):
            record["sizes"].append((width, height))
            if record["size_at"] is None:
                record["size_at"] = record["fed"]

        loader.connect("size-prepared", sized)
        loader.connect("area-prepared", lambda _: record.__setitem__("prepared", record["prepared"] + 1))
        loader.connect("area-updated", lambda _, x, y, w, h: record["updated"].append((x, y, w, h)))
        for start in range(0, len(data), piece):
            chunk = data[start:start + piece]
            record["fed"] += len(chunk)
            loader.write(chunk)
        loader.close()
        return loader, record


class Pixels(PictureCase):
    """Whole files through GdkPixbuf.Pixbuf, whatever their name."""

    def test_hybrid_files_give_exactly_the_library_picture(self):
        for name in desk.HYBRID_PICTURES:
            path = pictures[name]
            pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
            self.assertIsPicture(pixbuf, read(path), name)
            fmt, width, height = GdkPixbuf.Pixbuf.get_file_info(path)
            self.assertEqual(fmt.get_name(), "zel", name)

    def test_the_name_does_not_matter(self):
        data = read(pictures["mixed640x480"])
        for name in ("holiday.JPG", "holiday.jpeg", "holiday.gif", "holiday.png", "holiday.zel", "holiday"):
            path = scratch.file(name)
            with open(path, "wb") as out:
                out.write(data)
            self.assertIsPicture(GdkPixbuf.Pixbuf.new_from_file(path), data, name)

    def test_plain_jpeg_and_gif_files_stay_with_their_own_loaders(self):
        for name, loader in (("p640x480_256c_photo", "jpeg"), ("gif", "gif")):
            fmt, width, height = GdkPixbuf.Pixbuf.get_file_info(pictures[name])
            self.assertEqual(fmt.get_name(), loader, name)
            self.assertEqual((width, height), (640, 480), name)
            GdkPixbuf.Pixbuf.new_from_file(pictures[name])

    def test_a_stream_gives_the_same_picture(self):
        data = read(pictures["p640x480_256c_mixed_il"])
        stream = Gio.MemoryInputStream.new_from_bytes(GLib.Bytes.new(data))
        self.assertIsPicture(GdkPixbuf.Pixbuf.new_from_stream(stream, None), data, "stream")

    def test_a_requested_size_is_honoured(self):
        # The loader decodes at full size; GdkPixbuf scales what it gives.
        for name, (width, height, keep) in (("mixed640x480", (160, 160, True)), ("mixed200x100", (50, 70, False)),
                                            ("mixed1000x24", (128, 128, True))):
            data = read(pictures[name])
            scaled = GdkPixbuf.Pixbuf.new_from_file_at_scale(pictures[name], width, height, keep)
            full = reference_pixbuf(data)
            expected = full.scale_simple(scaled.get_width(), scaled.get_height(), GdkPixbuf.InterpType.BILINEAR)
            if keep:
                self.assertEqual(max(scaled.get_width() / width, scaled.get_height() / height), 1.0, name)
            else:
                self.assertEqual((scaled.get_width(), scaled.get_height()), (width, height), name)
            self.assertTrue(packed_rows(scaled) == packed_rows(expected), name)


class SizeOnly(PictureCase):
    """Size-only queries read the header (zel_probe), never the pixels."""

    def test_file_info_gives_the_size(self):
        for name in desk.HYBRID_PICTURES:
            status, info = zel.probe(read(pictures[name]))
            fmt, width, height = GdkPixbuf.Pixbuf.get_file_info(pictures[name])
            self.assertEqual((fmt.get_name(), width, height), ("zel", info.width, info.height), name)

    def test_file_info_needs_no_pixel_data(self):
        # The JPEG stream's coded data overwritten: the header still tells the
        # size, the picture no longer decodes.
        data = bytearray(read(pictures["mixed640x480"]))
        jpeg, gif = struct.unpack(">II", data[12:20])
        data[jpeg + 700:gif - 64] = b"\xff" * (gif - 64 - jpeg - 700)
        path = scratch.file("no-pixels.JPG")
        with open(path, "wb") as out:
            out.write(data)
        self.assertIsInstance(zel.decode(bytes(data)), str)
        fmt, width, height = GdkPixbuf.Pixbuf.get_file_info(path)
        self.assertEqual((fmt.get_name(), width, height), ("zel", 640, 480))
        with self.assertRaises(GLib.Error):
            GdkPixbuf.Pixbuf.new_from_file(path)

    def test_asking_for_no_pixels_stops_the_loading(self):
        # A size of 0 x 0 from size-prepared: the loader stops, no picture.
        data = read(pictures["mixed640x480"])
        for piece in (4096, len(data)):
            loader = GdkPixbuf.PixbufLoader.new()
            told = []
            loader.connect("size-prepared", lambda l, w, h: (told.append((w, h)), l.set_size(0, 0)))
            prepared = []
            loader.connect("area-prepared", lambda l: prepared.append(1))
            for start in range(0, len(data), piece):
                loader.write(data[start:start + piece])
            loader.close()
            self.assertEqual(told, [(640, 480)], piece)
            self.assertEqual(prepared, [], piece)
            self.assertIsNone(loader.get_pixbuf(), piece)

    def test_the_size_is_told_before_the_end(self):
        # The size comes as soon as the bytes zel_probe needs are in (the header
        # points into the file, as far as the GIF stream's start), give or take
        # 4 kB, not at the end: here the GIF stream is 28 kB.
        data = read(pictures["smooth640x480"])
        jpeg, gif = struct.unpack(">II", data[12:20])
        self.assertGreater(len(data) - gif, 16384)
        for piece in (1, 4096):
            loader, record = self.load_in_pieces(data, piece)
            self.assertEqual(record["sizes"], [(640, 480)], piece)
            self.assertGreater(record["size_at"], gif, piece)
            self.assertLessEqual(record["size_at"], gif + 4096 + piece, piece)


class Incremental(PictureCase):
    """GdkPixbufLoader fed in pieces gives the same picture, however cut."""

    def test_any_pieces_give_the_same_picture(self):
        for name in desk.HYBRID_PICTURES:
            data = read(pictures[name])
            width, height, _ = reference(data)
            for piece in (1, 7, 1000, 4096, len(data)):
                what = "%s in pieces of %d" % (name, piece)
                loader, record = self.load_in_pieces(data, piece)
                self.assertEqual(loader.get_format().get_name(), "zel", what)
                self.assertIsPicture(loader.get_pixbuf(), data, what)
                self.assertEqual(record["sizes"], [(width, height)], what)
                self.assertEqual(record["prepared"], 1, what)
                self.assertEqual(record["updated"], [(0, 0, width, height)], what)

    def test_loaders_named_by_type_or_mime_type(self):
        data = read(pictures["mixed200x100"])
        for loader in (GdkPixbuf.PixbufLoader.new_with_type("zel"),
                       GdkPixbuf.PixbufLoader.new_with_mime_type("image/x-zel")):
            loader, record = self.load_in_pieces(data, 4096, loader)
            self.assertIsPicture(loader.get_pixbuf(), data, "loader by name")

    def test_the_format_describes_the_loader(self):
        fmt = [f for f in GdkPixbuf.Pixbuf.get_formats() if f.get_name() == "zel"]
        self.assertEqual(len(fmt), 1)
        self.assertEqual(fmt[0].get_mime_types(), ["image/x-zel"])
        self.assertEqual(fmt[0].get_extensions(), ["zel"])
        self.assertFalse(fmt[0].is_writable())
        self.assertFalse(fmt[0].is_disabled())


def damaged_variants(data):
    """(label, bytes) of files made from a good hybrid file: cut short anywhere,
    its header forged, its streams spoilt."""
    jpeg, gif = struct.unpack(">II", data[12:20])
    size = len(data)
    variants = [("empty", b"")]
    for cut in sorted({3, 4, 10, 20, 31, 32, 40, jpeg - 1, jpeg, jpeg + 2, jpeg + 300, (jpeg + gif) // 2, gif - 1, gif,
                       gif + 6, gif + 13, gif + 100, (gif + size) // 2, size - 2, size - 1}):
        variants.append(("cut at %d" % cut, data[:cut]))

    def forged(offset, value, fmt):
        out = bytearray(data)
        out[offset:offset + struct.calcsize(fmt)] = struct.pack(fmt, value)
        return bytes(out)

    width, height = struct.unpack(">HH", data[6:10])
    variants += [
        ("width 0", forged(6, 0, ">H")),
        ("height 0", forged(8, 0, ">H")),
        ("width one more", forged(6, width + 1, ">H")),
        ("height doubled", forged(8, height * 2, ">H")),
        ("largest size", forged(6, 0xFFFFFFFF, ">I")),
        ("JPEG offset past the end", forged(12, size + 10, ">I")),
        ("JPEG offset in the header", forged(12, 4, ">I")),
        ("GIF offset past the end", forged(16, size, ">I")),
        ("GIF offset 0", forged(16, 0, ">I")),
        ("offsets swapped", forged(12, (gif << 32) | jpeg, ">Q")),
        ("GIF stream's signature", forged(gif, 0x58585858, ">I")),
        ("JPEG stream's start", forged(jpeg, 0, ">I")),
    ]
    spoilt = bytearray(data)
    spoilt[gif + 13:size - 1] = bytes((i * 97 + 13) & 0xFF for i in range(size - 1 - gif - 13))
    variants.append(("GIF stream's data garbled", bytes(spoilt)))
    spoilt = bytearray(data)
    spoilt[jpeg + 600:gif - 2] = bytes((i * 31 + 7) & 0xFF for i in range(gif - 2 - jpeg - 600))
    variants.append(("JPEG stream's data garbled", bytes(spoilt)))
    spoilt = bytearray(data)
    for i in range(32, size, 61):
        spoilt[i] ^= 0x5A
    variants.append(("bytes flipped all over", bytes(spoilt)))
    noise = bytearray(b"zel1")
    state = 12345
    while len(noise) < 5000:
        state = (state * 1103515245 + 12345) & 0x7FFFFFFF
        noise.append(state >> 16 & 0xFF)
    variants.append(("noise after zel1", bytes(noise)))
    return variants


class Damaged(PictureCase):
    """Damaged files: the outcome libzel gives the same bytes, a GError with its
    message or its picture, through every way in; never a crash or a hang."""

    def expected(self, data):
        """libzel's picture, or the message the loader must give."""
        if data[:4] != b"zel1":
            return "Not a hybrid file (it does not start with zel1)"
        return zel.decode(data)

    def check_outcome(self, load, data, what):
        expected = self.expected(data)
        try:
            pixbuf = load()
        except GLib.Error as error:
            self.assertIsInstance(expected, str, what + ": fails where libzel decodes: " + error.message)
            self.assertEqual(error.domain, "gdk-pixbuf-error-quark", what)
            self.assertTrue(error.message.endswith(expected),
                            "%s: %r does not give libzel's message %r" % (what, error.message, expected))
            return
        self.assertNotIsInstance(expected, str, what + ": loads, but libzel says " + str(expected))
        self.assertIsPicture(pixbuf, data, what)

    def test_damaged_files_through_every_way_in(self):
        for name in ("mixed640x480", "p300x20_256c_mixed"):
            good = read(pictures[name])
            for label, data in damaged_variants(good):
                what = "%s, %s" % (name, label)
                path = scratch.file("damaged.JPG")
                with open(path, "wb") as out:
                    out.write(data)
                if data[:4] == b"zel1":
                    # Named .JPG: GdkPixbuf's content sniffing leads to the loader.
                    self.check_outcome(lambda: GdkPixbuf.Pixbuf.new_from_file(path), data, what + ", from the file")
                    expected = self.expected(data)
                    if isinstance(expected, str):
                        # At a scale: through GdkPixbuf's loader and the size function.
                        with self.assertRaises(GLib.Error, msg=what) as caught:
                            GdkPixbuf.Pixbuf.new_from_file_at_scale(path, 100, 100, True)
                        self.assertTrue(caught.exception.message.endswith(expected), what)
                for piece in (4096, 1) if len(data) < 20000 else (4096,):
                    self.check_outcome(lambda: self.load_in_pieces(data, piece,
                                                                   GdkPixbuf.PixbufLoader.new_with_type("zel"))[0]
                                       .get_pixbuf(), data, "%s, in pieces of %d" % (what, piece))

    def test_random_damage_gives_the_library_outcome(self):
        # Seeded: bytes changed, cut short or both, in a small hybrid file, each
        # through the file and the incremental loader.
        good = read(pictures["p300x20_256c_mixed"])
        state = 2024
        for case in range(300):
            data = bytearray(good)
            state = (state * 6364136223846793005 + 1442695040888963407) & (2 ** 64 - 1)
            changes = 1 + (state >> 60)
            for change in range(changes):
                state = (state * 6364136223846793005 + 1442695040888963407) & (2 ** 64 - 1)
                data[4 + (state >> 33) % (len(data) - 4)] = (state >> 8) & 0xFF
            if case % 3 == 0:
                data = data[:4 + (state >> 20) % (len(data) - 4)]
            data = bytes(data)
            path = scratch.file("random.JPG")
            with open(path, "wb") as out:
                out.write(data)
            what = "random case %d" % case
            self.check_outcome(lambda: GdkPixbuf.Pixbuf.new_from_file(path), data, what)
            self.check_outcome(lambda: self.load_in_pieces(data, 512)[0].get_pixbuf(), data, what + " in pieces")

    def test_other_files_forced_into_the_loader_are_refused(self):
        for name in ("p640x480_256c_photo", "gif"):
            data = read(pictures[name])
            loader = GdkPixbuf.PixbufLoader.new_with_type("zel")
            loader.write(data)
            with self.assertRaises(GLib.Error) as caught:
                loader.close()
            self.assertEqual(caught.exception.code, GdkPixbuf.PixbufError.UNKNOWN_TYPE, name)
            self.assertEqual(caught.exception.message, "Not a hybrid file (it does not start with zel1)", name)

    def test_a_message_is_libzels_word_for_word(self):
        data = read(pictures["mixed640x480"])
        jpeg, gif = struct.unpack(">II", data[12:20])
        loader = GdkPixbuf.PixbufLoader.new_with_type("zel")
        loader.write(data[:40])
        with self.assertRaises(GLib.Error) as caught:
            loader.close()
        self.assertEqual(caught.exception.message, "Hybrid file <input> has stream offsets outside the file")
        self.assertEqual(caught.exception.code, GdkPixbuf.PixbufError.CORRUPT_IMAGE)


class Threads(PictureCase):
    """The loader is declared thread-safe: GdkPixbuf calls it from many threads
    at once, without its global lock; libzel serialises the decoding."""

    def test_many_threads_at_once(self):
        names = list(desk.HYBRID_PICTURES)
        expected = {name: reference(read(pictures[name])) for name in names}
        failures = []

        def work(index):
            try:
                for round in range(4):
                    name = names[(index + round) % len(names)]
                    if (index + round) % 2:
                        pixbuf = GdkPixbuf.Pixbuf.new_from_file(pictures[name])
                    else:
                        loader = GdkPixbuf.PixbufLoader.new()
                        loader.write(read(pictures[name]))
                        loader.close()
                        pixbuf = loader.get_pixbuf()
                    if packed_rows(pixbuf) != expected[name][2]:
                        failures.append("%s in thread %d" % (name, index))
            except Exception as error:  # a failure in a thread is reported by the test
                failures.append("thread %d: %s" % (index, error))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        self.assertEqual(failures, [])


class Installed(PictureCase):
    """"cmake --install" into a prefix of its own: each piece where its host
    looks, under the prefix, and the installed loader at work, reaching the
    installed libzel, through the commands the installation prints."""

    def test_installed_pieces_work_where_they_are(self):
        if desk.MODE != "build":
            self.skipTest("the build's installation (system mode checks the packages)")
        prefix = scratch.file("prefix")
        printed = ""
        for component in ("library", "gdk-pixbuf-loader"):
            installed = desk.run(["cmake", "--install", desk.BUILD, "--prefix", prefix, "--component", component])
            self.assertEqual(installed.returncode, 0, installed.stderr)
            printed += installed.stdout
        loaders_dir = desk.pkg_config_variable("gdk_pixbuf_moduledir")
        relative = os.path.relpath(loaders_dir, desk.pkg_config_variable("prefix"))
        loader = os.path.join(prefix, relative, "io-zel.so")
        for path in (loader, os.path.join(prefix, "share", "mime", "packages", "zel.xml"),
                     os.path.join(prefix, "share", "thumbnailers", "zel.thumbnailer")):
            self.assertTrue(os.path.isfile(path), path)
        # Outside gdk-pixbuf's own folder the installation says how to reach the
        # loader: a cache of the system's loaders and it, named by
        # GDK_PIXBUF_MODULE_FILE, and the MIME database compiled.
        commands = [line.strip() for line in printed.splitlines() if line.startswith("  ")]
        self.assertEqual(len(commands), 3, printed)
        self.assertIn("export GDK_PIXBUF_MODULE_FILE=", commands[1])
        child = dict(os.environ, XDG_DATA_DIRS=os.path.join(prefix, "share") + ":/usr/share")
        child.pop("GDK_PIXBUF_MODULE_FILE")
        script = "; ".join(commands[0:1] + [commands[1], commands[2].split("   ")[0]])
        done = desk.run(["/bin/sh", "-c", script + "; echo $GDK_PIXBUF_MODULE_FILE"], env=child)
        self.assertEqual(done.returncode, 0, done.stderr)
        child["GDK_PIXBUF_MODULE_FILE"] = done.stdout.strip().splitlines()[-1]
        # Under gdk-pixbuf's own prefix: the two commands that refresh the
        # system's caches; when staged for a package (DESTDIR): nothing.
        script = os.path.join(desk.BUILD, "hosts", "gdkpixbuf", "after-install.cmake")
        said = desk.run(["cmake", "-DCMAKE_INSTALL_PREFIX=" + desk.pkg_config_variable("prefix"), "-P", script])
        self.assertEqual([line.strip() for line in said.stdout.splitlines() if line.startswith("  ")],
                         [desk.pkg_config_variable("gdk_pixbuf_query_loaders") + " --update-cache",
                          "update-mime-database " + os.path.join(desk.pkg_config_variable("prefix"), "share", "mime")],
                         said.stdout + said.stderr)
        staged = desk.run(["cmake", "-DCMAKE_INSTALL_PREFIX=/usr", "-P", script], env=dict(os.environ, DESTDIR=prefix))
        self.assertEqual(staged.stdout + staged.stderr, "")
        # A fresh process, as a program started after the installation: which
        # loader and which libzel it used, and the picture.
        path = pictures["mixed640x480"]
        probe = ("import gi, sys; gi.require_version('GdkPixbuf', '2.0'); from gi.repository import GdkPixbuf; "
                 "p = GdkPixbuf.Pixbuf.new_from_file(sys.argv[1]); "
                 "open(sys.argv[2], 'wb').write(p.get_pixels()); print(p.get_rowstride()); "
                 "print(''.join(l for l in open('/proc/self/maps') if 'libzel' in l or 'io-zel' in l))")
        out = scratch.file("installed.rgb")
        loaded = desk.run(["/usr/bin/python3", "-c", probe, path, out], env=child)
        self.assertEqual(loaded.returncode, 0, loaded.stderr)
        lines = loaded.stdout.split("\n")
        maps = {line.split()[-1] for line in lines[1:] if line.strip()}
        self.assertEqual(maps, {os.path.realpath(loader), os.path.realpath(os.path.join(prefix, "lib", "libzel.so.1.0.0"))})
        width, height, rgb = reference(read(path))
        stride = int(lines[0])
        pixels = read(out)
        self.assertTrue(b"".join(pixels[y * stride:y * stride + width * 3] for y in range(height)) == rgb)


# ---- Whole programs ----

def thumbnailer_entries():
    """{MIME type: Exec line} of the thumbnailer entries the system has, and
    ours (in build mode, from the source; in system mode, installed)."""
    files = glob.glob("/usr/share/thumbnailers/*.thumbnailer")
    if desk.MODE == "build":
        files.append(os.path.join(desk.SOURCE, "hosts", "gdkpixbuf", "zel.thumbnailer"))
    entries = {}
    for path in files:
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(path)
        entry = parser["Thumbnailer Entry"]
        for mime in entry.get("MimeType", "").split(";"):
            if mime:
                entries.setdefault(mime, []).append((entry.get("TryExec", ""), entry["Exec"], path))
    return entries


def thumbnail(exec_line, source, size, out):
    """Runs an entry's Exec line as a file manager's thumbnail factory does."""
    args = []
    for word in exec_line.split():
        args.append({"%s": str(size), "%u": Gio.File.new_for_path(source).get_uri(), "%i": source,
                     "%o": out}.get(word, word))
    return desk.run(args, timeout=60)


class Thumbnails(PictureCase):
    """gdk-pixbuf-thumbnailer, which the file managers run for pictures."""

    def assertIsThumbnail(self, path, data, size, what):
        thumb = GdkPixbuf.Pixbuf.new_from_file(path)
        full = reference_pixbuf(data)
        scale = min(size / full.get_width(), size / full.get_height())
        self.assertEqual(max(thumb.get_width(), thumb.get_height()), size, what)
        self.assertAlmostEqual(thumb.get_width(), full.get_width() * scale, delta=1, msg=what)
        expected = full.scale_simple(thumb.get_width(), thumb.get_height(), GdkPixbuf.InterpType.BILINEAR)
        self.assertTrue(packed_rows(thumb) == packed_rows(expected), what + ": not the picture, scaled")

    def test_gdk_pixbuf_thumbnailer_on_hybrid_files(self):
        for name in desk.HYBRID_PICTURES:
            out = scratch.file(name + ".png")
            made = desk.run(["gdk-pixbuf-thumbnailer", "-s", "128", pictures[name], out], timeout=60)
            self.assertEqual(made.returncode, 0, name + ": " + made.stderr)
            self.assertIsThumbnail(out, read(pictures[name]), 128, name)

    def test_damaged_files_fail_cleanly(self):
        good = read(pictures["mixed640x480"])
        for label, data in damaged_variants(good):
            if data[:4] != b"zel1" or not isinstance(zel.decode(data), str):
                continue
            path = scratch.file("damaged.JPG")
            with open(path, "wb") as out:
                out.write(data)
            out = scratch.file("damaged.png")
            made = desk.run(["gdk-pixbuf-thumbnailer", "-s", "128", path, out], timeout=60)
            self.assertGreater(made.returncode, 0, label)  # an exit status, not a signal
            self.assertFalse(os.path.exists(out), label)

    def test_the_file_managers_way(self):
        # A file manager types a file (GIO, by its name first: a .JPG file is
        # image/jpeg to it, a .zel one image/x-zel), finds a thumbnailer entry for
        # that type and runs it: both ways lead to gdk-pixbuf-thumbnailer, which
        # sniffs the data and reaches the loader.
        entries = thumbnailer_entries()
        data = read(pictures["mixed640x480"])
        for name in ("holiday.JPG", "holiday.zel"):
            path = scratch.file(name)
            with open(path, "wb") as out:
                out.write(data)
            info = Gio.File.new_for_path(path).query_info("standard::content-type", Gio.FileQueryInfoFlags.NONE, None)
            mime = info.get_content_type()
            self.assertIn(mime, entries, name)
            try_exec, exec_line, entry = entries[mime][0]
            self.assertTrue(os.access(try_exec, os.X_OK), entry)
            self.assertEqual(os.path.basename(exec_line.split()[0]), "gdk-pixbuf-thumbnailer", entry)
            out = scratch.file(name + ".png")
            made = thumbnail(exec_line, path, 256, out)
            self.assertEqual(made.returncode, 0, name + ": " + made.stderr)
            self.assertIsThumbnail(out, data, 256, "%s (%s, %s)" % (name, mime, os.path.basename(entry)))
        self.assertIn("image/x-zel", entries)

    def test_a_packed_folder_as_a_sheet_of_thumbnails(self):
        # A folder of GIF pictures packed with "mirvane -a -k": hybrid files, plain
        # JPEG files and GIF files, all named .JPG. Each gets its thumbnail; the
        # sheet of them, names below, is left in thumbnails.png.
        folder = scratch.file("packed")
        made = desk.run(["/usr/bin/python3", os.path.join(desk.SOURCE, "tests", "fixtures", "make_gifs.py"), folder,
                         "--only", "p640x480_200c_mixed,p640x480_256c_mixed_il,p640x480_256c_photo,"
                         "p640x480_16c_flat,p640x480_16c_grey_mixed,p300x20_256c_mixed,p640x480_256c_grey"])
        self.assertEqual(made.returncode, 0, made.stderr)
        for kind, width, height in (("mixed", 800, 600), ("smooth", 640, 400), ("mixed", 400, 400)):
            desk.run([os.path.join(desk.BUILD, "makesample"), kind, str(width), str(height),
                      os.path.join(folder, "%s%dx%d.gif" % (kind, width, height))], check=True)
        for extra in glob.glob(os.path.join(folder, "manifest.*")):
            os.remove(extra)
        gifs = sorted(os.path.basename(g) for g in glob.glob(os.path.join(folder, "*.gif")))
        packed = desk.run([os.path.join(desk.BUILD, "mirvane"), "-a", "-k"] + gifs, cwd=folder)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        files = sorted(glob.glob(os.path.join(folder, "*")))
        self.assertEqual([os.path.splitext(f)[1] for f in files], [".JPG"] * len(gifs))
        kinds = {read(f)[:4] for f in files}
        self.assertIn(b"zel1", kinds)
        self.assertTrue(kinds - {b"zel1"}, "the folder holds hybrid files only")
        tiles = []
        for path in files:
            out = scratch.file(os.path.basename(path) + ".png")
            made = desk.run(["gdk-pixbuf-thumbnailer", "-s", "128", path, out], timeout=60)
            self.assertEqual(made.returncode, 0, path + ": " + made.stderr)
            kind = {b"zel1": "hybrid", b"GIF8": "GIF"}.get(read(path)[:4], "JPEG")
            if kind == "hybrid":
                self.assertIsThumbnail(out, read(path), 128, path)
            tiles.append((out, os.path.basename(path), kind))
        os.makedirs(desk.ARTIFACTS, exist_ok=True)
        sheet = os.path.join(desk.ARTIFACTS, "thumbnails.png")
        laid = desk.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "thumbnail_sheet.py"),
                         sheet] + [part for tile in tiles for part in tile])
        self.assertEqual(laid.returncode, 0, laid.stderr)


class MimeType(unittest.TestCase):
    """The system's idea of the file: image/x-zel from the data."""

    def write(self, name, source):
        path = scratch.file(name)
        shutil.copy(source, path)
        return path

    def test_xdg_mime_types_by_content(self):
        cases = ((self.write("holiday.JPG", pictures["mixed640x480"]), "image/x-zel"),
                 (self.write("holiday.zel", pictures["mixed200x100"]), "image/x-zel"),
                 (self.write("renamed.gif", pictures["mixed200x100"]), "image/x-zel"),
                 (self.write("photo.JPG", pictures["p640x480_256c_photo"]), "image/jpeg"),
                 (self.write("flat.gif", pictures["gif"]), "image/gif"))
        for path, expected in cases:
            queried = desk.run(["xdg-mime", "query", "filetype", path])
            self.assertEqual(queried.returncode, 0, queried.stderr)
            self.assertEqual(queried.stdout.strip(), expected, path)

    def test_glib_sniffs_the_data(self):
        data = read(pictures["mixed640x480"])
        self.assertEqual(Gio.content_type_guess(None, data[:4096]), ("image/x-zel", False))
        self.assertEqual(Gio.content_type_guess(None, b"zel1"), ("image/x-zel", False))
        self.assertEqual(Gio.content_type_guess("holiday.zel", None)[0], "image/x-zel")
        self.assertEqual(Gio.content_type_guess(None, read(pictures["p640x480_256c_photo"])[:4096])[0], "image/jpeg")
        self.assertEqual(Gio.content_type_get_description("image/x-zel"), "hybrid GIF+JPEG picture")
        self.assertTrue(Gio.content_type_is_mime_type("image/x-zel", "image/x-zel"))
        self.assertFalse(Gio.content_type_is_a("image/x-zel", "image/jpeg"))


class EyeOfGnome(unittest.TestCase):
    """Eye of GNOME under Xvfb shows a hybrid file named .JPG: its window is
    screenshot until libzel's picture appears in it, pixel for pixel."""

    SCREEN = (1280, 960)

    def test_eog_shows_a_hybrid_file(self):
        path = scratch.file("holiday.JPG")
        shutil.copy(pictures["mixed640x480"], path)
        width, height, rgb = reference(read(path))
        display_fd_read, display_fd_write = os.pipe()
        server = subprocess.Popen(["Xvfb", "-displayfd", str(display_fd_write), "-screen", "0",
                                   "%dx%dx24" % self.SCREEN, "-nolisten", "tcp", "-noreset"],
                                  pass_fds=(display_fd_write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(display_fd_write)
        viewer = None
        try:
            with os.fdopen(display_fd_read) as reader:
                display = ":" + reader.readline().strip()
            env = dict(os.environ, DISPLAY=display)
            log = scratch.file("eog.log")
            with open(log, "w") as err:
                viewer = subprocess.Popen(["eog", "--new-instance", path], env=env, stdout=err, stderr=err)
            shot = scratch.file("eog.png")
            found = None
            deadline = time.monotonic() + 60
            while found is None and time.monotonic() < deadline and viewer.poll() is None:
                time.sleep(0.5)
                taken = desk.run(["import", "-window", "root", shot], env=env, timeout=30)
                if taken.returncode == 0:
                    found = find_picture(shot, width, height, rgb)
            self.assertIsNone(viewer.poll(), "eog ended: " + read(log).decode(errors="replace"))
            os.makedirs(desk.ARTIFACTS, exist_ok=True)
            if os.path.exists(shot):
                keep_screenshot(shot, desk.ARTIFACTS)
            self.assertIsNotNone(found, "the picture never appeared in eog's window (last screenshot: eog.png)")
            titles = desk.run(["xwininfo", "-root", "-tree"], env=env).stdout
            self.assertIn('"holiday.JPG"', titles)
        finally:
            for process in (viewer, server):
                if process is not None and process.poll() is None:
                    process.terminate()
                    try:
                        process.wait(timeout=10)
                    except subprocess.TimeoutExpired:
                        process.kill()
                        process.wait()


def keep_screenshot(shot, folder):
    """The whole screen as eog-screen.png, and eog's window (what is not the
    screen's black background, with a margin) as eog.png."""
    from PIL import Image
    shutil.copy(shot, os.path.join(folder, "eog-screen.png"))
    with Image.open(shot) as image:
        screen = image.convert("RGB")
    box = screen.getbbox() or (0, 0) + screen.size
    margin = 12
    box = (max(box[0] - margin, 0), max(box[1] - margin, 0), min(box[2] + margin, screen.width),
           min(box[3] + margin, screen.height))
    screen.crop(box).save(os.path.join(folder, "eog.png"))


def find_picture(screenshot, width, height, rgb):
    """Where (x, y) the picture is shown unchanged in the screenshot, or None."""
    from PIL import Image
    with Image.open(screenshot) as image:
        shot = image.convert("RGB")
    shot_width, shot_height = shot.size
    raw = shot.tobytes()
    first_row = rgb[:width * 3]
    for y in range(shot_height - height + 1):
        row = raw[y * shot_width * 3:(y + 1) * shot_width * 3]
        at = row.find(first_row)
        while at >= 0:
            if at % 3 == 0 and shot.crop((at // 3, y, at // 3 + width, y + height)).tobytes() == rgb:
                return at // 3, y
            at = row.find(first_row, at + 1)
    return None


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The Pillow plugin as a Python program meets it: Debian's python3 with its
python3-pil, "import zel_pillow", files named as mirvane names them (.JPG):

  Opening       the size from the header alone, before load()
  Pixels        the picture exactly zel_decode's (through a ctypes call of this
                file's own), from a file, a file object without a name and any
                file name; converted, scaled and saved by Pillow as any picture
  DamagedFiles  an OSError (ZelError) whose text is libzel's message for the
                same bytes, at Image.open for a damaged header, at load() for
                damaged streams; never a crash or a hang
  OtherKinds    plain JPEG and GIF files still opened by Pillow's own plugins,
                to the same pixels as without this one
  Threads       several threads at once get the same pictures
  Installed     "cmake --install" puts the module where Debian's python3 looks
                for the prefix /usr and for /usr/local, and it works from there

The module is imported from PYTHONPATH (the source tree, or the unpacked
package in the package check), libzel from the loader's path; the pictures are
made by this build's makesample and mirvane (ZEL_BUILD) in a scratch directory.
"""

import ctypes
import io
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

from PIL import Image, UnidentifiedImageError

import zel_pillow

BUILD = os.environ["ZEL_BUILD"]
scratch = None


class _Info(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in
                ("kind", "width", "height", "colours", "flat_blocks", "busy_blocks", "images")]


zel = ctypes.CDLL("libzel.so.1")
zel.zel_message.restype = ctypes.c_char_p


def zel_decode(data):
    """(width, height, RGB bytes) as libzel decodes data, or (status, message)."""
    info = _Info()
    status = zel.zel_probe(data, ctypes.c_size_t(len(data)), ctypes.byref(info))
    if status == 0:
        pixels = ctypes.create_string_buffer(info.width * info.height * 3)
        status = zel.zel_decode(data, ctypes.c_size_t(len(data)), 3, pixels, ctypes.c_size_t(0))
        if status == 0:
            return info.width, info.height, pixels.raw
    return status, zel.zel_message().decode()


def path(name):
    return os.path.join(scratch, name)


def read(name):
    with open(path(name), "rb") as f:
        return f.read()


def write(name, data):
    with open(path(name), "wb") as f:
        f.write(data)
    return path(name)


def setUpModule():
    global scratch
    scratch = tempfile.mkdtemp(prefix="zel-pillow-")
    # Two hybrid files (333 pixels across, 320), a plain JPEG file named .JPG
    # (a photo, which mirvane packs as plain JPEG) and the GIF files.
    for kind, width, height, name in (("mixed", 333, 203, "odd"), ("mixed", 320, 200, "even"),
                                      ("photo", 64, 40, "photo")):
        subprocess.run([os.path.join(BUILD, "makesample"), kind, str(width), str(height), path(name + ".gif")],
                       check=True, capture_output=True)
        subprocess.run([os.path.join(BUILD, "mirvane"), "-a", name + ".gif"], cwd=scratch, check=True,
                       capture_output=True)
    assert read("odd.JPG")[:4] == b"zel1" and read("even.JPG")[:4] == b"zel1"
    assert read("photo.JPG")[:3] == b"\xff\xd8\xff"


def tearDownModule():
    shutil.rmtree(scratch)


class Opening(unittest.TestCase):
    def test_size_before_load_from_the_header(self):
        with Image.open(path("odd.JPG")) as im:
            self.assertEqual((im.format, im.mode, im.size), ("ZEL", "RGB", (333, 203)))
            self.assertEqual(im.get_format_mimetype(), "image/x-zel")
            self.assertTrue(im.tile, "nothing decoded yet")

    def test_a_file_with_damaged_streams_still_tells_its_size(self):
        # The header alone is read: the GIF stream cut short at the end does not
        # show until the picture is loaded.
        damaged = write("streamcut.JPG", read("odd.JPG")[:-30])
        with Image.open(damaged) as im:
            self.assertEqual(im.size, (333, 203))
            with self.assertRaises(zel_pillow.ZelError):
                im.load()

    def test_registration(self):
        self.assertEqual(Image.registered_extensions()[".zel"], "ZEL")
        self.assertEqual(Image.MIME["ZEL"], "image/x-zel")
        with Image.open(path("odd.JPG"), formats=["ZEL"]) as im:
            self.assertEqual(im.format, "ZEL")
        with self.assertRaises(UnidentifiedImageError):
            Image.open(path("photo.JPG"), formats=["ZEL"])


class Pixels(unittest.TestCase):
    def expect_zel_decodes(self, opened, data, what):
        width, height, pixels = zel_decode(data)
        with opened as im:
            self.assertEqual(im.size, (width, height), what)
            im.load()
            self.assertEqual(im.mode, "RGB", what)
            self.assertTrue(im.tobytes() == pixels, what + ": the pixels are not zel_decode's")

    def test_pixels_are_zel_decodes(self):
        for name in ("odd.JPG", "even.JPG"):
            self.expect_zel_decodes(Image.open(path(name)), read(name), name)
        data = read("odd.JPG")
        for name in ("odd.zel", "odd.gif.bak", "odd"):
            self.expect_zel_decodes(Image.open(write(name, data)), data, name)
        self.expect_zel_decodes(Image.open(io.BytesIO(data)), data, "a file object without a name")
        with open(path("odd.JPG"), "rb") as f:
            self.expect_zel_decodes(Image.open(f), data, "an open file")

    def test_converted_scaled_and_saved_as_any_picture(self):
        _, _, pixels = zel_decode(read("odd.JPG"))
        with Image.open(path("odd.JPG")) as im:
            im.save(path("odd.png"))
            gray = im.convert("L")
            self.assertEqual(gray.size, (333, 203))
            im.thumbnail((111, 111))
            self.assertEqual(im.size, (111, 68))
        with Image.open(path("odd.png")) as png:
            self.assertEqual(png.format, "PNG")
            self.assertTrue(png.convert("RGB").tobytes() == pixels)


class DamagedFiles(unittest.TestCase):
    def damaged_copies(self):
        whole = read("odd.JPG")
        jpeg_at = int.from_bytes(whole[12:16], "big")
        gif_at = int.from_bytes(whole[16:20], "big")

        def changed(at, data):
            return whole[:at] + data + whole[at + len(data):]

        # (name, bytes, whether the header is sound and only the streams damaged)
        return [
            ("magic only", b"zel1", False),
            ("header cut", whole[:20], False),
            ("map cut", whole[:36], False),
            ("width 0", changed(6, b"\0\0"), False),
            ("width forged", changed(6, b"\x0f\xa0"), False),
            ("JPEG stream damaged", changed(jpeg_at + 200, b"\xff" * 60), True),
            ("GIF signature damaged", changed(gif_at, b"XXX"), True),
            ("GIF stream cut", whole[:-30], True),
        ]

    def test_damaged_files_raise_libzels_message(self):
        for name, data, header_sound in self.damaged_copies():
            status, message = zel_decode(data)
            self.assertNotEqual(status, 0, name)
            file = write("damaged.JPG", data)
            named = message.replace("<input>", file)
            if header_sound:
                with Image.open(file) as im:
                    with self.assertRaises(zel_pillow.ZelError) as caught:
                        im.load()
            else:
                with self.assertRaises(zel_pillow.ZelError) as caught:
                    Image.open(file)
            self.assertIsInstance(caught.exception, OSError, name)
            self.assertEqual(str(caught.exception), named, name)
            self.assertEqual(caught.exception.status, status, name)

    def test_a_file_object_without_a_name_keeps_the_librarys_wording(self):
        status, message = zel_decode(b"zel1")
        with self.assertRaises(OSError) as caught:
            Image.open(io.BytesIO(b"zel1"))
        self.assertEqual(str(caught.exception), message)
        self.assertIn("<input>", message)


class OtherKinds(unittest.TestCase):
    def test_plain_jpeg_and_gif_stay_with_pillows_plugins(self):
        # The same pixels as in a Python that never imported the plugin.
        script = ("import sys\nfrom PIL import Image\n"
                  "for name in sys.argv[1:]:\n"
                  "    with Image.open(name) as im:\n"
                  "        sys.stdout.buffer.write(im.format.encode() + b' ' + im.tobytes())\n")
        for name, format in (("photo.JPG", "JPEG"), ("odd.gif", "GIF"), ("photo.gif", "GIF")):
            without = subprocess.run([sys.executable, "-c", script, path(name)], check=True,
                                     capture_output=True).stdout
            with Image.open(path(name)) as im:
                self.assertEqual(im.format, format, name)
                self.assertTrue(format.encode() + b" " + im.tobytes() == without, name)


class Threads(unittest.TestCase):
    def test_threads_get_the_same_pictures(self):
        names = ("odd.JPG", "even.JPG")
        expected = {name: zel_decode(read(name))[2] for name in names}
        wrong = []

        def reader(first):
            for round in range(4):
                name = names[(first + round) % 2]
                with Image.open(path(name)) as im:
                    if im.tobytes() != expected[name]:
                        wrong.append(name)

        threads = [threading.Thread(target=reader, args=(t,)) for t in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(wrong, [])


class Installed(unittest.TestCase):
    def install(self, prefix, destdir=None):
        environment = dict(os.environ)
        if destdir:
            environment["DESTDIR"] = destdir
        subprocess.run(["cmake", "--install", BUILD, "--component", "pillow", "--prefix", prefix], check=True,
                       capture_output=True, env=environment)

    def test_installed_where_debians_python_looks(self):
        version = "%d.%d" % sys.version_info[:2]
        # Debian's python3 reads these for the two prefixes (and nothing under
        # lib/python3/dist-packages for /usr/local).
        cases = (("/usr", "/usr/lib/python3/dist-packages"),
                 ("/usr/local", "/usr/local/lib/python%s/dist-packages" % version))
        for prefix, directory in cases:
            self.assertIn(directory, sys.path, prefix)
            staging = tempfile.mkdtemp(dir=scratch)
            self.install(prefix, destdir=staging)
            installed = staging + directory
            self.assertTrue(os.path.isfile(os.path.join(installed, "zel_pillow.py")), prefix)
            # Imported from there, the installed module reads a hybrid file.
            script = ("import sys, zel_pillow\nfrom PIL import Image\n"
                      "assert zel_pillow.__file__.startswith(sys.argv[1]), zel_pillow.__file__\n"
                      "print(Image.open(sys.argv[2]).size)\n")
            run = subprocess.run([sys.executable, "-c", script, installed, path("odd.JPG")], capture_output=True,
                                 text=True, env=dict(os.environ, PYTHONPATH=installed))
            self.assertEqual((run.returncode, run.stdout, run.stderr), (0, "(333, 203)\n", ""), prefix)
        # Another prefix: the same place as for /usr/local, which PYTHONPATH names.
        other = os.path.join(scratch, "prefix")
        self.install(other)
        self.assertTrue(os.path.isfile(os.path.join(other, "lib/python%s/dist-packages/zel_pillow.py" % version)))


if __name__ == "__main__":
    unittest.main()

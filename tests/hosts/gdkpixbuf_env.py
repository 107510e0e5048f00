"""What the tests of the GdkPixbuf loader share: a private desktop environment,
the pictures they open, and libzel's own decoding to hold the loader against.

The environment never touches the machine's configuration: a scratch home (its
cache, configuration and data folders, GSettings in memory), and

  build mode   (the release build's tests) a loaders cache of the system's
               loaders plus the built io-zel.so, named by GDK_PIXBUF_MODULE_FILE
               (a cache of ours alone would lose the GIF loader and the others),
               and the MIME type compiled by update-mime-database into the
               scratch XDG_DATA_HOME;
  system mode  (the package stage, after the Debian packages are installed)
               the system's own loaders cache and MIME database, which dpkg's
               triggers refreshed.

Settings come from the environment (the build sets them for ctest):
  ZEL_HOST_MODE   build (default) or system
  ZEL_BUILD       the build folder: mirvane, makesample, and in build mode
                  libzel.so.1 and hosts/gdkpixbuf/io-zel.so
  ZEL_SOURCE      the source folder (the MIME XML, the picture scripts)
  ZEL_ARTIFACTS   where the screenshots are left (default ZEL_BUILD/host-test)
"""

import ctypes
import glob
import os
import shutil
import subprocess
import tempfile

SOURCE = os.environ.get("ZEL_SOURCE", os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("ZEL_BUILD", os.path.join(SOURCE, "build", "release"))
MODE = os.environ.get("ZEL_HOST_MODE", "build")
ARTIFACTS = os.environ.get("ZEL_ARTIFACTS", os.path.join(BUILD, "host-test"))
LOADER = os.path.join(BUILD, "hosts", "gdkpixbuf", "io-zel.so")
MIME_XML = os.path.join(SOURCE, "hosts", "gdkpixbuf", "zel.xml")

ZEL_RGB8 = 3
ZEL_HYBRID, ZEL_JPEG, ZEL_GIF = 1, 2, 3


def pkg_config_variable(name):
    return subprocess.run(["pkg-config", "--variable=" + name, "gdk-pixbuf-2.0"], check=True,
                          capture_output=True, text=True).stdout.strip()


def system_loaders():
    """The system's loader modules, and the program that writes a cache of them."""
    folder = pkg_config_variable("gdk_pixbuf_moduledir")
    query = pkg_config_variable("gdk_pixbuf_query_loaders")
    return sorted(glob.glob(os.path.join(folder, "*.so"))), query


def run(command, **options):
    return subprocess.run(command, capture_output=True, text=True, **options)


# ---- The private environment ----

# Variables of the caller's desktop that would lead the programs to its
# configuration or its display.
FOREIGN = ("GDK_PIXBUF_MODULE_FILE", "GDK_PIXBUF_MODULEDIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
           "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION", "KDE_SESSION_VERSION",
           "MATE_DESKTOP_SESSION_ID", "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
           "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR")


def private_environment(scratch, loaders=None):
    """The environment of a program under test, its files in scratch. loaders:
    the loader modules beside the system's for the private cache (build mode:
    the built one)."""
    env = {k: v for k, v in os.environ.items() if k not in FOREIGN}
    home = os.path.join(scratch, "home")
    runtime = os.path.join(scratch, "runtime")
    for folder in (home, runtime):
        os.makedirs(folder, exist_ok=True)
    os.chmod(runtime, 0o700)
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_STATE_HOME=os.path.join(home, ".local", "state"),
               XDG_RUNTIME_DIR=runtime, XDG_DATA_DIRS="/usr/local/share:/usr/share", GSETTINGS_BACKEND="memory",
               NO_AT_BRIDGE="1", LC_ALL="C.UTF-8")
    if MODE == "build":
        modules, query = system_loaders()
        cache = os.path.join(scratch, "loaders.cache")
        written = run([query] + modules + list(loaders or [LOADER]), env=env)
        if written.returncode != 0:
            raise RuntimeError("gdk-pixbuf-query-loaders failed: " + written.stderr)
        with open(cache, "w") as out:
            out.write(written.stdout)
        env["GDK_PIXBUF_MODULE_FILE"] = cache
        packages = os.path.join(env["XDG_DATA_HOME"], "mime", "packages")
        os.makedirs(packages)
        shutil.copy(MIME_XML, packages)
        compiled = run(["update-mime-database", os.path.dirname(packages)], env=env)
        if compiled.returncode != 0:
            raise RuntimeError("update-mime-database failed: " + compiled.stderr)
    return env


# ---- libzel, the reference ----

class ZelInfo(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_int), ("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("colours", ctypes.c_uint32), ("flat_blocks", ctypes.c_uint32), ("busy_blocks", ctypes.c_uint32),
                ("images", ctypes.c_uint32)]


class Zel:
    """libzel through ctypes: the build's library, or in system mode the
    installed one."""

    def __init__(self):
        path = os.path.join(BUILD, "libzel.so.1") if MODE == "build" else "libzel.so.1"
        self.lib = ctypes.CDLL(path)
        self.lib.zel_probe.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ZelInfo)]
        self.lib.zel_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_char_p,
                                        ctypes.c_size_t]
        self.lib.zel_message.restype = ctypes.c_char_p

    def probe(self, data):
        """(status, info)"""
        info = ZelInfo()
        return self.lib.zel_probe(data, len(data), ctypes.byref(info)), info

    def decode(self, data):
        """(width, height, RGB bytes) of the picture, or (message) on a failure."""
        status, info = self.probe(data)
        if status == 0:
            pixels = ctypes.create_string_buffer(info.width * info.height * 3)
            status = self.lib.zel_decode(data, len(data), ZEL_RGB8, pixels, 0)
            if status == 0:
                return info.width, info.height, pixels.raw
        return self.lib.zel_message().decode()


# ---- Pictures ----

HYBRID_PICTURES = ("mixed640x480", "mixed1000x24", "mixed200x100", "smooth640x480", "p300x20_256c_mixed",
                   "p640x480_256c_mixed_il")


def make_pictures(folder):
    """Hybrid files of several sizes and sources, a plain JPEG and a GIF, made
    by mirvane in folder; {name: path}. Every hybrid one is checked to be one."""
    makesample = os.path.join(BUILD, "makesample")
    mirvane = os.path.join(BUILD, "mirvane")
    os.makedirs(folder, exist_ok=True)
    # Photo-like on the left, flat areas on the right: busy and flat blocks. The
    # sizes cross the 16 x 8 blocks and the 128-pixel groups of the map.
    # Smooth areas of a few colours a block: mostly flat, a large GIF stream.
    for kind, width, height in (("mixed", 640, 480), ("mixed", 1000, 24), ("mixed", 200, 100),
                                ("smooth", 640, 480)):
        made = run([makesample, kind, str(width), str(height), "%s%dx%d.gif" % (kind, width, height)], cwd=folder)
        assert made.returncode == 0, made.stderr
    subset = "p300x20_256c_mixed,p640x480_256c_mixed_il,p640x480_256c_photo,p640x480_16c_flat"
    made = run(["/usr/bin/python3", os.path.join(SOURCE, "tests", "fixtures", "make_gifs.py"), folder, "--only", subset])
    assert made.returncode == 0, made.stderr
    gifs = sorted(glob.glob(os.path.join(folder, "*.gif")))
    packed = run([mirvane, "-a"] + [os.path.basename(g) for g in gifs], cwd=folder)
    assert packed.returncode == 0, packed.stderr
    pictures = {}
    for gif in gifs:
        name = os.path.splitext(os.path.basename(gif))[0]
        pictures[name] = os.path.join(folder, name + ".JPG")
    kinds = {}
    for name, path in pictures.items():
        with open(path, "rb") as f:
            kinds[name] = f.read(4)
    for name in HYBRID_PICTURES:
        assert kinds[name] == b"zel1", "%s was not packed into a hybrid file" % name
    assert kinds["p640x480_256c_photo"][:3] == b"\xff\xd8\xff", "the photo was not packed into a JPEG file"
    pictures["gif"] = os.path.join(folder, "p640x480_16c_flat.gif")
    return pictures




class Scratch:
    """A temporary folder, removed at the end."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="zel-gdkpixbuf-")

    def file(self, name):
        return os.path.join(self.path, name)

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)

"""Hybrid GIF+JPEG pictures ("zel1" files, as mirvane writes them) for Pillow.

    import zel_pillow            # registers the plugin
    from PIL import Image
    im = Image.open("photo.JPG") # a hybrid file, whatever its name
    im.size                      # from the header alone: nothing decoded yet
    im.load()                    # the picture in true colour, as libzel decodes it

Pillow then opens, converts, scales and saves hybrid files as any other kind;
its own plugins keep plain JPEG and GIF files (this one claims only data that
starts with b"zel1"). A damaged file raises ZelError (an OSError) whose text is
libzel's message, the one mirvane and dexolan print for it. The pictures come
from libzel (libzel.so.1) through ctypes: no compiled extension.
"""

import ctypes
import os

from PIL import Image, ImageFile

__all__ = ["ZelError", "ZelImageFile", "register", "FORMAT", "MIME"]

FORMAT = "ZEL"
MIME = "image/x-zel"
MAGIC = b"zel1"

_ZEL_OK = 0
_ZEL_HYBRID = 1
_ZEL_RGB8 = 3


class ZelError(OSError):
    """A file libzel does not take, with libzel's message and return code."""

    def __init__(self, message, status):
        super().__init__(message)
        self.status = status


class _Info(ctypes.Structure):
    _fields_ = [(name, ctypes.c_uint32) for name in
                ("kind", "width", "height", "colours", "flat_blocks", "busy_blocks", "images")]


def _load_library():
    library = ctypes.CDLL("libzel.so.1")
    library.zel_probe.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(_Info)]
    library.zel_probe.restype = ctypes.c_int
    library.zel_decode.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int,
                                   ctypes.c_void_p, ctypes.c_size_t]
    library.zel_decode.restype = ctypes.c_int
    library.zel_message.argtypes = []
    library.zel_message.restype = ctypes.c_char_p
    return library


_library = None


def _zel():
    # Loaded at the first hybrid file, not at import: importing the plugin costs
    # a program that never meets one nothing.
    global _library
    if _library is None:
        _library = _load_library()
    return _library


def _failure(status, name):
    message = _zel().zel_message().decode("utf-8", "replace")
    if name:
        message = message.replace("<input>", name)
    return ZelError(message, status)


def _name_of(image):
    name = image.filename
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    return name if isinstance(name, str) else ""


def _accept(prefix):
    return prefix[:4] == MAGIC


class ZelImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "hybrid GIF+JPEG picture"

    def _open(self):
        data = self.fp.read()
        info = _Info()
        status = _zel().zel_probe(data, len(data), ctypes.byref(info))
        if status != _ZEL_OK:
            raise _failure(status, _name_of(self))
        if info.kind != _ZEL_HYBRID:
            raise SyntaxError("not a hybrid file")
        # Pillow 10.1 made mode a property of its own; before, it was a plain
        # attribute.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = "RGB"
        else:
            self.mode = "RGB"
        self._size = (info.width, info.height)
        self.info["flat_blocks"] = info.flat_blocks
        self.info["busy_blocks"] = info.busy_blocks
        # Decoded at load() by _ZelDecoder, from the start of the file, which
        # names the file in a message as this does.
        self.tile = [(FORMAT, (0, 0) + self.size, 0, _name_of(self))]


class _ZelDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def init(self, args):
        self.name = args[0] if args else ""

    def decode(self, buffer):
        data = self.fd.read()
        width, height = self.state.xsize, self.state.ysize
        pixels = ctypes.create_string_buffer(width * height * 3)
        status = _zel().zel_decode(data, len(data), _ZEL_RGB8, pixels, 0)
        if status != _ZEL_OK:
            raise _failure(status, self.name)
        self.set_as_raw(pixels, "RGB")
        return -1, 0


def register():
    """Registers the plugin with Pillow (done when the module is imported)."""
    Image.register_open(FORMAT, ZelImageFile, _accept)
    Image.register_decoder(FORMAT, _ZelDecoder)
    Image.register_extensions(FORMAT, [".zel"])
    Image.register_mime(FORMAT, MIME)


register()

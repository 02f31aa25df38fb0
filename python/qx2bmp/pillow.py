"""A Pillow plugin: once this module is imported, PIL.Image.open reads every
file with a bitmap signature ("BM", so .bmp and .dib files alike) through
qx2bmp, ahead of Pillow's own BMP plugin, whose place it takes.

    import qx2bmp.pillow
    from PIL import Image
    im = Image.open("photo.bmp")     # headers only: mode, size, info
    im.load()                        # the pixels, decoded now

Images come in mode "P" (1 to 8 bits, with the palette), "RGB", or "RGBA"
(bit fields with alpha, run-length pixels the stream leaves uncoded); bit fields
wider than 8 bits are narrowed to 8. The colours are those qx2bmp.read
gives: where the file embeds an ICC profile, turned to sRGB's primaries
through it. info holds "dpi" (from the pels per metre) and "icc_profile",
the profile the colours are in where they are not plain sRGB (for an
embedded profile, sRGB's primaries with the profile's tone curves). A
truncated file raises OSError at load() unless
ImageFile.LOAD_TRUNCATED_IMAGES is set, which delivers what is there.
Saving as BMP stays Pillow's.
"""
from PIL import Image, ImageFile, ImagePalette

from . import Error, NotABitmap
from . import open as open_bitmap
from ._qxread import is_bitmap

__all__ = ["QxBitmapFile", "register"]

DECODER = "qx2bmp"

METRES_PER_INCH = 0.0254


def _accept(prefix):
    return is_bitmap(bytes(prefix[:2]))


class QxBitmapFile(ImageFile.ImageFile):
    format = "BMP"
    format_description = "Windows and OS/2 bitmap (qx2bmp)"

    def _open(self):
        try:
            bitmap = open_bitmap(self.fp)
        except NotABitmap as e:
            # Not ours: Pillow goes on to its other plugins.
            raise SyntaxError(str(e)) from e
        except Error as e:
            raise OSError(str(e)) from e
        self._bitmap = bitmap
        mode = bitmap.mode
        if mode == "RGBA16":
            mode = "RGBA" if bitmap.info["alpha"] else "RGB"
        self._set_mode(mode)
        self._size = bitmap.size
        # The colours are chosen now, so that info tells their profile; the
        # rows are decoded at load().
        output = bitmap._prepare(mode, srgb=True)
        if mode == "P":
            colours = b"".join(bytes(c) for c in output["palette"])
            self.palette = ImagePalette.raw("RGB", colours)
        resolution = bitmap.info["pels_per_meter"]
        if resolution and resolution["x"] > 0 and resolution["y"] > 0:
            self.info["dpi"] = (resolution["x"] * METRES_PER_INCH,
                                resolution["y"] * METRES_PER_INCH)
        if output["profile"] is not None:
            self.info["icc_profile"] = output["profile"]
        # One tile: the decoder reads the whole picture through the bitmap
        # opened here, when the image is loaded.
        self.tile = [(DECODER, (0, 0) + self.size, 0, (bitmap,))]

    def _set_mode(self, mode):
        # Newer Pillows make `mode` a property over `_mode`.
        if isinstance(getattr(type(self), "mode", None), property):
            self._mode = mode
        else:
            self.mode = mode

    def close(self):
        self._bitmap.close()
        super().close()


class QxDecoder(ImageFile.PyDecoder):
    _pulls_fd = True  # the bitmap reads its own input: decode() is called once

    def decode(self, buffer):
        (bitmap,) = self.args
        partial = ImageFile.LOAD_TRUNCATED_IMAGES
        try:
            bitmap._refuse_damage(partial)
            pixels = bitmap._whole(partial)
        except Error as e:
            raise OSError(str(e)) from e
        finally:
            bitmap.close()
        self.set_as_raw(pixels, self.mode)
        return -1, 0


def register():
    """Puts the plugin in the place of Pillow's own BMP plugin (done on
    import; again after anything that registers Pillow's anew)."""
    # Pillow's own plugins first, so that they cannot take the place back.
    Image.preinit()
    Image.register_open(QxBitmapFile.format, QxBitmapFile, _accept)
    Image.register_decoder(DECODER, QxDecoder)
    # register_open appends the name again: keep it once, at its old place.
    Image.ID[:] = list(dict.fromkeys(Image.ID))


register()

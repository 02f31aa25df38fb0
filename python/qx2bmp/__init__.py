"""Windows and OS/2 bitmaps of every kind, read into numpy arrays through
libqxread.

    import qx2bmp
    pixels = qx2bmp.read("photo.bmp")            # (height, width, 4) uint8, top row first
    qx2bmp.info("photo.bmp")["bit_count"]        # what `qxhost info --json` says
    qx2bmp.check("photo.bmp")["verdict"]         # what `qxhost check --json` says
    with qx2bmp.open("huge.bmp") as bitmap:      # band by band, in bounded memory
        for band in bitmap.bands(256, "RGB"):
            ...

A source is a path (str or os.PathLike), bytes (bytes, bytearray,
memoryview) or a binary file object, read from where it stands. Failures
raise NotABitmap, Refused or Damaged (all Error, a ValueError), OSError for
the system's, MemoryError when memory runs out. The GIL is released while
the library opens and decodes, so threads decode at once.
"""
from . import _qxread
from ._qxread import Damaged, Error, NotABitmap, Refused
from ._records import examine, info_record, palette, pixel_bits, size_of
from ._source import name_of, open_source

__all__ = ["read", "info", "check", "open", "Bitmap",
           "Error", "NotABitmap", "Refused", "Damaged", "MODES"]

# Modes and the arrays they give: RGBA and RGB, (height, width, 4 or 3)
# uint8; P, (height, width) palette indices; RGBA16, (height, width, 4)
# uint16 in the machine's byte order, bit fields wider than 8 bits exact.
MODES = ("RGBA", "RGB", "P", "RGBA16")

library_version = _qxread.version()


class Bitmap:
    """An open bitmap (qx2bmp.open): what its headers say, and its rows,
    band by band. A context manager; close() lets the decoder go."""

    def __init__(self, decoder, name):
        self._decoder = decoder
        self._started = False
        raw = decoder.info()
        self._raw = raw
        #: The members of `qxhost info --json`, and the palette.
        self.info = info_record(raw, name)
        #: (width, height) in pixels.
        self.size = (raw["width"], raw["height"])
        #: The mode that holds every pixel as the file does.
        self.mode = ("RGBA16" if raw["channel_bits"] > 8 else
                     "RGBA" if raw["alpha"] else
                     "P" if pixel_bits(raw) <= 8 else "RGB")
        #: For 1 to 8 bits a pixel: an (r, g, b) for each index, as the file
        #: stores it (read() in RGB turns it through an embedded profile); else None.
        self.palette = palette(raw)
        #: An embedded ICC profile's bytes, or None.
        self.icc_profile = raw["profile"]

    @property
    def width(self):
        return self.size[0]

    @property
    def height(self):
        return self.size[1]

    def bands(self, rows, mode="RGBA", *, partial=False, srgb=True):
        """The picture, top row first, as arrays of `rows` rows each (the
        last may hold fewer), in `mode` (see MODES). Read once per open.

        A damaged bitmap raises Damaged unless `partial`, which delivers
        every row with the missing pixels filled as the library fills them
        (0 in every channel). `srgb`: the colours of a bitmap with an
        embedded ICC profile are turned to sRGB's primaries through it, as
        qxhost shows them (icc_profile keeps the profile); False keeps them
        as stored."""
        if not isinstance(rows, int) or rows < 1:
            raise ValueError(f"rows must be a whole number of 1 or more, not {rows!r}")
        self._refuse_damage(partial)
        self._prepare(mode, srgb)
        return self._band_iterator(rows, partial)

    def read(self, mode="RGBA", *, partial=False, srgb=True):
        """The whole picture as one array; as bands() says."""
        self._refuse_damage(partial)
        self._prepare(mode, srgb)
        return self._whole(partial)

    def close(self):
        self._decoder.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<qx2bmp.Bitmap {self.info['file']!r} {self.width}x{self.height} {self.mode}>"

    def _prepare(self, mode, srgb):
        """Chooses how the rows come; answers the library's account of them
        (qxr_output: "palette", "srgb", "profile" they are in, "note")."""
        if mode not in MODES:
            raise ValueError(f"mode must be one of {', '.join(MODES)}, not {mode!r}")
        if mode == "P" and self.palette is None:
            raise ValueError(f"mode P is for bitmaps of 1 to 8 bits a pixel; this one has "
                             f"{self._raw['bit_count']}")
        if self._started:
            raise ValueError("the bitmap is read once: open it again to read it again")
        output = self._decoder.start(mode, srgb)
        self._started = True
        return output

    def _refuse_damage(self, partial):
        if self._raw["status"] == "damaged" and not partial:
            raise Damaged(f"{self._raw['reason']} (partial=True reads it anyway)")

    def _whole(self, partial):
        pixels = self._decoder.read(self.height)
        self._finish(partial)
        return pixels

    def _band_iterator(self, rows, partial):
        for _ in range(0, self.height, rows):
            yield self._decoder.read(rows)
        self._finish(partial)

    def _finish(self, partial):
        if self._decoder.damaged and not partial:
            raise Damaged(f"{self._decoder.message} (partial=True reads it anyway)")


def open(src, *, offset=0, max_pixels=None, packed=False):
    """Opens a bitmap: reads and checks its headers, decodes nothing yet.

    `offset`: the bitmap starts at that byte of `src`; `max_pixels`: the
    most pixels held whole (run-length pictures, embedded images, truncated
    ones), 2**28 by default; `packed`: `src` may be a packed DIB, its info
    header first with no file header (a path or named file ending .dib is
    read so anyway, as qxhost reads it). Raises NotABitmap, Refused, or
    Damaged for a file that ends before its headers do."""
    opened = open_source(src, offset=offset, max_pixels=max_pixels, packed=packed)
    return Bitmap(opened.decoder, opened.name)


def read(src, mode="RGBA", partial=False, *, srgb=True, offset=0, max_pixels=None,
         packed=False):
    """The whole picture as a numpy array, top row first: (height, width,
    channels) for RGBA, RGB and RGBA16, (height, width) indices for P, whose
    colours are info(src)["palette"] or open(src).palette."""
    with open(src, offset=offset, max_pixels=max_pixels, packed=packed) as bitmap:
        return bitmap.read(mode, partial=partial, srgb=srgb)


def info(src, *, offset=0, max_pixels=None, packed=False):
    """What the library finds in `src`, as a dict with the members of
    `qxhost info --json` and "palette". Anything that can be read is
    described, files that are no bitmap or are refused included (their
    "error" or "refusal" says why); `packed` as open() takes it. Raises
    OSError where it cannot be read."""
    opened = open_source(src, offset=offset, max_pixels=max_pixels, describe=True,
                         packed=packed)
    try:
        return info_record(opened.decoder.info(), opened.name)
    finally:
        opened.decoder.close()


def check(src, *, max_pixels=None, packed=False):
    """The verdict of `qxhost check` on `src`, every row decoded, as a dict
    with the members of one `check --json` line: "verdict" is "ok",
    "damaged", "refused", "unreadable" or "not-bitmap"; "path" is `src` as
    given (None for bytes); `packed` as open() takes it. Raises nothing for
    what the file holds."""
    return examine(src, name_of(src), None, size_of(src), max_pixels=max_pixels, packed=packed)

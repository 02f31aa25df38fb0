/* qxread: Windows and OS/2 bitmaps read whole, for any program.
 *
 * The library reads every bitmap the qx2bmp reader module reads and
 * everything else a complete reader shows: 12-, 16- to 64-, 40-, 52-, 56-,
 * 108- and 124-byte info headers, bit fields and alpha, 64-bit pixels
 * (read by the library itself, sRGB-encoded from linear light), top-down
 * rows, run-length data with deltas and early ends, OS/2 RLE24 and
 * Huffman 1D data, embedded PNG and JPEG images, pictures past the
 * module's 16-bit limits (uncompressed and run-length), embedded colour
 * profiles. It loads the module itself and shows it each picture in a
 * form it reads by its own rules: data the module has no decoder for is
 * decoded by the library into uncompressed rows first.
 *
 * The road of one picture:
 *
 *   qxr_decoder* d = NULL;
 *   if (qxr_open_path("in.bmp", NULL, &d) != QXR_OK) puts(qxr_message(NULL));
 *   qxr_info info = {sizeof info};
 *   qxr_get_info(d, &info);                        width, height, the rest
 *   qxr_start(d, QXR_FORMAT_RGBA8, 0);
 *   qxr_read_rows(d, pixels, stride, rows, &got);  top row first, any band
 *   qxr_close(d);
 *
 * Rules:
 * - Every call answers a status; a failure's sentence is qxr_message's.
 *   Nothing is printed, no exception or signal leaves the library, and no
 *   message names a program's options.
 * - Rows come top row first, in bands of whatever size the caller asks
 *   for. Memory stays bounded: uncompressed pictures stream from the
 *   input, run-length pictures are held as palette indices, RLE24 data
 *   and embedded images as the rows the library decodes them into.
 * - A truncated or damaged bitmap opens with QXR_OK and its info says
 *   QXR_DAMAGED and why; every row is delivered, the missing pixels filled
 *   (qxr_set_fill), and the read that completes the picture answers
 *   QXR_DAMAGED.
 * - Any number of decoders may live at once, on any number of threads.
 *   One decoder serves one call at a time: calls on the same decoder from
 *   two threads at once answer QXR_BAD_CALL rather than race.
 * - Records that grow (qxr_options, qxr_info, qxr_output) begin with their
 *   size, which the caller sets to sizeof the record it was compiled with.
 * - Texts and bytes that a record points to live as long as the decoder.
 */
#ifndef QX2BMP_READ_H
#define QX2BMP_READ_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QXR_API __attribute__((visibility("default")))

typedef struct qxr_decoder qxr_decoder;

typedef enum qxr_status {
  QXR_OK = 0,
  QXR_NOT_BITMAP,   /* no bitmap signature ("BM") where the bitmap should start (nor,
                       with QXR_OPEN_PACKED, a packed DIB's info header) */
  QXR_REFUSED,      /* a bitmap this library does not decode: the message says why */
  QXR_DAMAGED,      /* truncated or damaged: what is there is delivered */
  QXR_IO_ERROR,     /* the input cannot be opened or read, or changed while read */
  QXR_NO_MEMORY,    /* memory (or the platform's handles) ran out */
  QXR_TOO_LARGE,    /* over a limit: qxr_info's `limit` says which */
  QXR_CANCELLED,    /* the progress report answered 0 */
  QXR_BAD_CALL,     /* a call out of order, or with arguments it cannot take */
  QXR_MODULE_ERROR, /* the reader module cannot be loaded, or failed */
  QXR_NEED_INPUT    /* a fed decoder waits for bytes not fed yet: feed them, then ask again */
} qxr_status;

/* How delivered pixels are laid out, a row after another:
 *   RGBA8   red, green, blue, alpha: 4 bytes a pixel; opaque where the
 *           bitmap has no alpha. Every bitmap.
 *   RGB8    red, green, blue: 3 bytes; alpha is dropped. Every bitmap.
 *   INDEX8  one palette index a byte, the colours in qxr_output's palette.
 *           Bitmaps of 1 to 8 bits a pixel only.
 *   RGBA16  four uint16_t in the machine's byte order, 8 bytes: every
 *           channel scaled exactly to 16 bits, so bit fields wider than 8
 *           bits lose nothing (64-bit pixels: sRGB-encoded, rounded to 16
 *           bits). Every bitmap; rows need not be aligned.
 * Pixels that a run-length stream leaves uncoded (skipped by a delta, or
 * left by an end of line before the row's end or an end of bitmap before
 * the last row) are transparent (alpha 0) in RGBA8 and RGBA16, the colour
 * of index 0 in RGB8 (black for RLE24), index 0 in INDEX8, whatever else
 * the stream holds. Pixels the file lacks (cut short) are missing instead:
 * qxr_set_fill. */
typedef enum qxr_format {
  QXR_FORMAT_RGBA8,
  QXR_FORMAT_RGB8,
  QXR_FORMAT_INDEX8,
  QXR_FORMAT_RGBA16
} qxr_format;

/* qxr_options.flags */
/* Open whatever can be read, a file that is no bitmap or is refused
 * included, so that qxr_get_info describes it: its `status` and `reason`
 * then say what an open without this flag would have answered, and
 * qxr_start answers that status where it is not QXR_OK or QXR_DAMAGED. */
#define QXR_OPEN_DESCRIBE 0x1u
/* Look at the fourth byte of every stored pixel of a 32-bit bitmap without
 * masks (BI_RGB), which is not part of its colour but where some writers
 * keep alpha: qxr_info's alpha_byte_scanned and alpha_byte_varies say what
 * was found. It reads the pixel data once more, stopping at the first
 * pixel whose byte differs; a fed decoder looks once its last bytes came. */
#define QXR_OPEN_SCAN_ALPHA_BYTE 0x2u
/* Read a packed DIB: a bitmap that begins with its info header, with no
 * 14-byte file header, as the clipboard holds one (CF_DIB) and as some
 * programs write `.dib` files. The colour table or the masks follow the
 * info header, and the pixels follow them. An input that begins with the
 * signature "BM" is read as a bitmap with its file header all the same;
 * one whose first 4 bytes are no info header's length is QXR_NOT_BITMAP.
 * qxr_info's `packed` says which it was. */
#define QXR_OPEN_PACKED 0x4u

typedef struct qxr_options {
  uint32_t size;           /* sizeof(qxr_options), for growth */
  uint64_t offset;         /* the bitmap starts at this byte of the input */
  uint64_t max_pixels;     /* the most pixels held whole (run-length pictures, embedded
                              images, truncated ones); 0: 2^28 */
  uint32_t flags;          /* QXR_OPEN_... */
  uint32_t band_rows;      /* rows the module decodes at a time; 0: as many as fit 1 MiB */
  const char* module_path; /* the reader module; NULL: $QXREAD_MODULE, else the
                              libqx2bmp.so beside this library */
} qxr_options;

typedef enum qxr_header_kind {
  QXR_HEADER_NONE,   /* the file holds no info header length */
  QXR_HEADER_CORE,   /* 12 bytes, OS/2 1.x */
  QXR_HEADER_OS2,    /* OS/2 2.x: 64 bytes, or 16 to 60 of them */
  QXR_HEADER_INFO,   /* 40 */
  QXR_HEADER_V2,     /* 52: the masks */
  QXR_HEADER_V3,     /* 56: and the alpha mask */
  QXR_HEADER_V4,     /* 108: and the colour space */
  QXR_HEADER_V5,     /* 124: and the intent and an ICC profile */
  QXR_HEADER_UNKNOWN /* any other length */
} qxr_header_kind;

/* The limit a QXR_TOO_LARGE bitmap meets. */
typedef enum qxr_limit {
  QXR_LIMIT_NONE,
  QXR_LIMIT_HELD_PIXELS,    /* a picture held whole (run-length data, embedded images) over
                               max_pixels */
  QXR_LIMIT_CLAIMED_PIXELS, /* a truncated picture, whose missing rows are made, over max_pixels */
  QXR_LIMIT_ROW_BYTES       /* a stored row longer than the library holds at once */
} qxr_limit;

/* How the module is shown the bitmap. */
typedef enum qxr_shown_as {
  QXR_SHOWN_NONE,      /* not shown: nothing to decode, or 64-bit pixels, read by the library */
  QXR_SHOWN_FILE,      /* the file itself */
  QXR_SHOWN_VIEW,      /* views of the file behind a 40-byte header, in `tiles` tiles */
  QXR_SHOWN_REWRITTEN, /* run-length data rewritten without deltas, in `tiles` tiles */
  QXR_SHOWN_DECODED /* rows the library decoded itself (RLE24, Huffman 1D, embedded PNG and JPEG),
                       as views of uncompressed rows behind a 40-byte header, in `tiles` tiles */
} qxr_shown_as;

typedef struct qxr_info {
  uint32_t size;          /* set by the caller: sizeof(qxr_info) */
  uint32_t width, height; /* the picture in pixels; 0 where there is none to decode */

  /* What reading it comes to. */
  qxr_status status;  /* QXR_OK, QXR_DAMAGED, or (QXR_OPEN_DESCRIBE) why it is not decoded */
  const char* reason; /* why, for every status but QXR_OK; "" for QXR_OK */
  const char* damage; /* what the file lacks where rows are missing; "" when it is whole */
  qxr_limit limit;    /* QXR_TOO_LARGE: the limit met, what is needed and what is allowed */
  uint64_t limit_needed;
  uint64_t limit_allowed;

  /* The input and its headers, as the file gives them. */
  uint64_t file_size; /* bytes of the input */
  uint64_t offset;    /* where the bitmap starts in it */
  uint8_t signature;  /* the bitmap signature is there */
  uint8_t has_file_header, has_header_size,
      has_geometry;     /* how much of the headers the file holds */
  uint32_t off_bits;    /* bfOffBits */
  uint32_t header_size; /* the info header's length */
  qxr_header_kind header_kind;
  const char* header_name; /* "BITMAPINFOHEADER", "OS/2 1.x BITMAPCOREHEADER", ... */
  int32_t stored_width;    /* as the header stores them (12-byte headers: unsigned 16 bits) */
  int32_t stored_height;   /* negative: rows stored top row first */
  uint16_t bit_count;      /* embedded PNG and JPEG images: as the header says (0, as a rule);
                              the rows delivered have dib_bit_count bits (24, or 32 with alpha) */
  uint8_t top_down;
  uint8_t run_length; /* RLE8 or RLE4 data */
  uint32_t compression;
  const char* compression_name; /* "none", "RLE8", "RLE4", "bit fields", "Huffman 1D", ... */
  uint8_t has_resolution;       /* every header but the 12-byte one */
  int32_t x_pels_per_meter, y_pels_per_meter;

  /* Colours. */
  uint32_t colour_entries;  /* 1 to 8 bits: the colour table's length, biClrUsed or 2^bits */
  uint32_t palette_entries; /* entries of `palette` the bitmap carries */
  uint8_t palette[256][4];  /* red, green, blue, 255; black past palette_entries */
  uint8_t has_masks;        /* 16- and 32-bit pixels, and 24-bit ones with bit fields */
  uint8_t has_alpha_mask;
  uint8_t alpha;                 /* the pixels carry alpha: a mask, or skipped pixels */
  uint8_t channel_bits;          /* the widest colour or alpha channel, in bits */
  uint32_t masks[4];             /* red, green, blue, alpha, as applied; alpha 0 without one */
  uint32_t colour_space;         /* a V4 or V5 header's bV4CSType */
  const char* colour_space_name; /* "sRGB", "an embedded ICC profile", ...; NULL without one */
  uint32_t intent;               /* a V5 header's bV5Intent */
  const uint8_t* profile;        /* an embedded ICC profile's bytes; NULL without one */
  size_t profile_size;
  const char* profile_note; /* why an embedded profile is left out; "" otherwise */

  /* The pixel data. */
  uint64_t pixel_start;   /* its first byte in the input */
  uint8_t complete;       /* the file holds every row */
  uint64_t rows_complete; /* rows whole, from the bottom (top-down files and embedded PNG
                             and JPEG images: from the top) */
  uint64_t missing_rows, missing_pixels;
  uint8_t has_delta_escapes; /* the RLE8 or RLE4 data was walked: delta_escapes holds */
  uint32_t delta_escapes;    /* delta escapes before the data's end */
  uint64_t skipped_pixels;   /* pixels the stream leaves uncoded (deltas, an end of line
                                before the row's end, an end of bitmap before the last
                                row; RLE8, RLE4, RLE24): transparent; not those the file
                                lacks */

  /* The reader module, and what it was shown. */
  const char* module_version; /* QXDLGET_VER's text */
  const char* file_types;     /* the module's file-type text (string 1000) */
  qxr_shown_as shown_as;
  uint32_t tiles;
  uint8_t has_dib_header; /* the DIB header the module built: */
  uint16_t dib_bit_count;
  int32_t dib_width, dib_height;
  uint32_t dib_palette_entries;
  uint64_t dib_row_length;
  int64_t dib_row_count;

  /* What else was found, a sentence each. */
  const char* const* notes;
  uint32_t note_count;

  /* The fourth byte of 32-bit pixels without masks (BI_RGB), under
   * QXR_OPEN_SCAN_ALPHA_BYTE: */
  uint8_t alpha_byte_scanned; /* every stored pixel the file holds was looked at */
  uint8_t alpha_byte_varies;  /* and the byte is not the same in all of them: it may
                                 hold alpha (QXR_START_ALPHA_BYTE takes it) */

  /* Where the headers do not say where the pixels are: */
  uint8_t packed;     /* read as a packed DIB (QXR_OPEN_PACKED): the info header is at
                         `offset`, there is no file header (has_file_header 0, off_bits 0),
                         and the pixels follow the colour table; a note says so */
  const char* repair; /* the pixel data offset lies inside the headers or a colour table
                         the header states, and the pixels are read from where that table
                         ends (pixel_start): why, in a sentence, which is also a note. The
                         file reads as QXR_OK. "" otherwise */
} qxr_info;

/* qxr_start flags */
/* Turn the colours of a bitmap with an embedded ICC profile into sRGB's
 * primaries through the profile. */
#define QXR_START_SRGB 0x1u
/* Deliver the rows in the order the file stores them: a bottom-up file's
 * bottom row first, so that a picture fed as it comes shows as its bytes
 * arrive. Without it, the top row comes first. */
#define QXR_START_STORED_ORDER 0x2u
/* Take the fourth byte of 32-bit pixels without masks (BI_RGB) as alpha
 * (straight, 255 opaque), as some writers store it; the pixels of other
 * bitmaps come as they would without it. qxr_output's `alpha` says whether
 * the delivered pixels carry alpha. */
#define QXR_START_ALPHA_BYTE 0x4u

/* The pixels as delivered, from qxr_start on. */
typedef struct qxr_output {
  uint32_t size; /* set by the caller: sizeof(qxr_output) */
  qxr_format format;
  uint32_t bytes_per_pixel;
  uint32_t palette_entries; /* INDEX8: the palette's entries, 2^bits */
  uint8_t palette[256][4];  /* red, green, blue, 255 */
  uint8_t srgb;             /* the colours are sRGB: a V4 or V5 header says so, they
                               are 64-bit pixels encoded from linear light, or
                               QXR_START_SRGB made them so; 0 where nothing says */
  uint32_t srgb_intent;     /* ICC rendering intent, 0 to 3 */
  const uint8_t* profile;   /* the ICC profile the colours are in, where not plain sRGB */
  size_t profile_size;
  const char* note; /* why an embedded profile is not applied (QXR_START_SRGB) or handed
                       on in `profile` (without it): it cannot be read; "" otherwise */
  uint8_t alpha;    /* the pixels carry alpha: an alpha mask, skipped pixels, or the
                       fourth byte taken by QXR_START_ALPHA_BYTE */
} qxr_output;

/* Opening reads the headers, checks them and shows the bitmap to the
 * module. On failure `*decoder` is NULL and qxr_message(NULL) says why.
 * The path and the descriptor are read through a descriptor of the
 * library's own (`fd` stays the caller's, its position untouched, and may
 * be closed once the open returns); bytes in memory are copied. The input
 * must be a regular file: anything else (a pipe, a device) is
 * QXR_IO_ERROR. */
QXR_API qxr_status qxr_open_path(const char* path, const qxr_options* options,
                                 qxr_decoder** decoder);
QXR_API qxr_status qxr_open_fd(int fd, const qxr_options* options, qxr_decoder** decoder);
QXR_API qxr_status qxr_open_memory(const void* bytes, size_t length, const qxr_options* options,
                                   qxr_decoder** decoder);

/* A decoder over bytes that come in pieces (a download, a viewer loading
 * a file as it arrives), fed with qxr_feed; the library holds what it is
 * fed, so the caller need not, in memory and only while it may read it:
 * rows read in the file's order let their bytes go (the headers and the
 * colour table stay). It answers as one opened with
 * QXR_OPEN_DESCRIBE does, and QXR_NEED_INPUT where it waits for bytes:
 * qxr_get_info and qxr_start until the headers have come (all of the data
 * for a run-length picture, which is walked through first, and for data
 * the library decodes itself: RLE24, embedded images), qxr_read_rows
 * where the next row's bytes have not come, with the rows it could
 * deliver. Once the last bytes came, rows the file lacks are missing as in
 * a file cut short. */
QXR_API qxr_status qxr_open_feed(const qxr_options* options, qxr_decoder** decoder);
/* The next `length` bytes of the input; `last` non-zero: there are no
 * more. Answers QXR_OK, or, once the decoder knows it cannot decode the
 * input, why (and takes no more). */
QXR_API qxr_status qxr_feed(qxr_decoder* decoder, const void* bytes, size_t length, int last);

QXR_API qxr_status qxr_get_info(const qxr_decoder* decoder, qxr_info* info);

/* Chooses the format, once; QXR_BAD_CALL for INDEX8 of a bitmap without a
 * palette, or a value that is no format. Answers the info's status where
 * the bitmap cannot be decoded. qxr_get_output answers QXR_BAD_CALL before
 * it. */
QXR_API qxr_status qxr_start(qxr_decoder* decoder, qxr_format format, uint32_t flags);
QXR_API qxr_status qxr_get_output(const qxr_decoder* decoder, qxr_output* output);

/* What missing pixels become: `rgba` in RGBA8 and RGB8 (scaled to 16 bits
 * in RGBA16), `index` in INDEX8. Default: 0, 0, 0, 0 and index 0. Chosen
 * before the first qxr_read_rows that asks for rows; later, QXR_BAD_CALL. */
QXR_API qxr_status qxr_set_fill(qxr_decoder* decoder, const uint8_t rgba[4], uint8_t index);

/* Delivers up to `rows` rows, top row first from where the last read
 * stopped, the k-th at pixels + k * stride; `*rows_read` says how many.
 * The read that completes the picture answers QXR_OK, or QXR_DAMAGED for
 * a damaged file; later reads deliver 0 rows and answer the same. A
 * failure ends the decoding: later reads answer it again. */
QXR_API qxr_status qxr_read_rows(qxr_decoder* decoder, void* pixels, size_t stride, uint32_t rows,
                                 uint32_t* rows_read);

/* Called while rows are decoded, with the rows decoded so far and the
 * picture's height: as they stream, or during the decode of a whole
 * run-length picture, which the first read makes. Answering 0 stops the
 * read with QXR_CANCELLED. The report may not open, start or read any
 * decoder (those calls answer QXR_BAD_CALL there); it may close its own
 * decoder, which stops the read. */
QXR_API void qxr_set_progress(qxr_decoder* decoder,
                              int (*report)(void* context, uint64_t done, uint64_t total),
                              void* context);

/* The last failure's sentence ("" when none); NULL: this thread's last
 * failed open or module probe. Valid until the next call on the same
 * decoder, or this thread's next open. */
QXR_API const char* qxr_message(const qxr_decoder* decoder);
QXR_API void qxr_close(qxr_decoder* decoder);

/* The library's version, "1.0.0". */
QXR_API const char* qxr_version(void);

/* Whether `bytes` begin with the bitmap signature "BM". */
QXR_API int qxr_is_bitmap(const void* bytes, size_t length);
/* Whether `bytes` begin as a packed DIB does (QXR_OPEN_PACKED): with the
 * length of an info header the library knows, 4 bytes little-endian. */
QXR_API int qxr_is_packed_dib(const void* bytes, size_t length);

/* The reader module at `module_path` (NULL: as qxr_options says), loaded
 * to check that it can be, and its texts. */
typedef struct qxr_module {
  uint32_t size;          /* set by the caller: sizeof(qxr_module) */
  const char* path;       /* where it was loaded from */
  const char* version;    /* QXDLGET_VER's text */
  const char* file_types; /* string 1000 of its resources */
} qxr_module;
QXR_API qxr_status qxr_probe_module(const char* module_path, qxr_module* module);
/* Where the module is loaded from when no path is given: the file that
 * QXREAD_MODULE names, else libqx2bmp.so beside this library. The text
 * lasts until the thread's next call. */
QXR_API const char* qxr_default_module_path(void);

/* Where the module's debugger output goes (NULL: nowhere, the default).
 * The texts are the module's own, with its line breaks. */
QXR_API void qxr_set_debug_output(void (*sink)(void* context, const char* text), void* context);

#ifdef __cplusplus
}
#endif

#endif

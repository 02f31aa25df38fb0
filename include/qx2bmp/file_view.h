/* qx2bmp platform layer, for hosts: file views.
 *
 * A view is a read-only file made of pieces: bytes held in memory, ranges
 * of open files, and strided ranges (`length` bytes every `stride` bytes,
 * `count` times: one column of tiles of a wide picture, with no list of
 * rows). A host opens a view as an ordinary file handle and hands that to
 * a reader, which cannot tell it from a file: _lread, _llseek, _lclose,
 * QxFileSize and the read windows behave exactly as they do for a file,
 * and each open handle counts against the file table. While the view
 * lives, OpenFile of its name opens it again, so a reader that closes the
 * file and reopens it by name finds the same bytes.
 *
 * This is not part of the reader module's interface; readers never see it.
 */
#ifndef QX2BMP_FILE_VIEW_H
#define QX2BMP_FILE_VIEW_H

#include <qx2bmp/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_PIECE_BYTES 1u   /* `length` bytes at `bytes`, copied into the view */
#define QX_PIECE_FILE 2u    /* `length` bytes of `file` from `offset` */
#define QX_PIECE_STRIDED 3u /* `count` takes of `length` bytes, the k-th at offset + k * stride */

typedef struct QxViewPiece {
  uint32_t kind;
  const void* bytes; /* QX_PIECE_BYTES */
  int16_t file;      /* QX_PIECE_FILE and QX_PIECE_STRIDED: an open file handle */
  uint64_t offset;
  uint64_t length;
  uint64_t stride;
  uint64_t count;
} QxViewPiece;

/* Most views alive at once; a released view that handles still read does
 * not count. */
#define QX_VIEW_MAX 4096u

/* A new view of `count` pieces in order, or 0 when a piece is malformed (an
 * unknown kind, a bytes piece with bytes to give and no `bytes`, a file
 * that is neither an open regular file nor a memory file (memory_file.h),
 * or is itself a view, a strided piece
 * whose stride is below its length, a piece that reaches past the largest
 * file offset, 2^63 - 1, or a view whose size would), when memory or
 * descriptors are short, or when QX_VIEW_MAX views live. Every field a
 * piece's kind does not name is ignored; an empty piece adds nothing but
 * is checked all the same. The view keeps its own copy of bytes pieces, its
 * own descriptors of the files it reads and a hold on the bytes of the
 * memory files it reads, so the host may free those bytes and close those
 * handles at once. A memory file's bytes appended or let go later are read
 * as they are then, as a file's are.
 *
 * A file piece whose file ends early ends a read there: the read answers
 * the bytes before the first byte its file cannot supply, as a read stops
 * at a file's end, and a read from that byte answers 0. The view's size
 * stays the sum of its pieces' lengths, and a read that starts past that
 * byte, in a later piece, answers that piece's bytes. A file's read error
 * is met as in a file: a read answers the bytes before the failing one,
 * and -1 when it is the first byte asked for. Nothing is read from a file
 * before a read asks for it. */
QX_PLATFORM_API uint16_t QxCreateView(const QxViewPiece* pieces, uint32_t count);

/* The view's name: OpenFile of exactly this text opens the view while it
 * lives. Copies at most size - 1 characters and a zero (nothing when
 * `name` is null or `size` below 1), and answers the name's whole length;
 * 0 for a view that does not live. Names are never given twice in a
 * process, so a released view's name opens nothing.
 *
 * A name is "qxview:" and the view's serial number in decimal, then "/":
 * "qxview:12/". As a path that could only name a folder, which OpenFile
 * refuses, so a view's name never hides a file OpenFile would open. */
QX_PLATFORM_API int32_t QxViewName(uint16_t view, char* name, int32_t size);

/* A new file handle on the view, positioned at 0, which counts as an open
 * file; HFILE_ERROR for a view that does not live or a full file table.
 * As in a file, no seek goes past 2^31 - 1, so a larger view is read no
 * further than one read beyond that. */
QX_PLATFORM_API int16_t QxOpenView(uint16_t view);

/* The sum of its pieces' lengths; -1 for a view that does not live. */
QX_PLATFORM_API int64_t QxViewSize(uint16_t view);

/* Ends the view: its name opens nothing from then on, and it is freed when
 * its last handle closes (handles open on it read on until then). Answers
 * 0, or -1 for a view that does not live. */
QX_PLATFORM_API int16_t QxReleaseView(uint16_t view);

#ifdef __cplusplus
}
#endif

#endif

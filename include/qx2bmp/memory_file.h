/* qx2bmp platform layer, for hosts: memory files.
 *
 * A memory file is a file whose bytes live in memory, in blocks of 64 KiB,
 * appended by the host as they come (a picture fed in pieces). A reader
 * gets an ordinary file handle on it and cannot tell it from a file:
 * _lread, _llseek, _lclose and QxFileSize behave as they do for a regular
 * file that grows, and each open handle counts against the file table.
 * A read copies straight from the blocks, as the bytes are when it reads
 * them: there is no window of older bytes to answer from, so what
 * platform.h says a reader can rely on for a file holds, and what it says
 * a reader cannot rely on never arises. A view's file pieces may read a
 * memory file too.
 *
 * Once its readers are done with some bytes, the host may let them go: the
 * memory of the blocks wholly within them is freed, the file keeps its
 * size, and reads there answer zeros from then on, as over a hole in a
 * file.
 *
 * The bytes live while any handle on the memory file is open or a view
 * reads them. The calls here take the handle's turn like every call on it;
 * handles and views on one memory file may be read on different threads.
 *
 * This is not part of the reader module's interface; readers never see it.
 */
#ifndef QX2BMP_MEMORY_FILE_H
#define QX2BMP_MEMORY_FILE_H

#include <qx2bmp/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A handle on a new, empty memory file, positioned at 0; HFILE_ERROR when
 * memory is short or the file table is full. */
QX_PLATFORM_API int16_t QxCreateMemoryFile(void);

/* Another handle on the memory file that `file` is a handle on, positioned
 * at 0, with a position of its own; HFILE_ERROR when `file` is no open
 * handle on a memory file or the file table is full. */
QX_PLATFORM_API int16_t QxOpenMemoryFile(int16_t file);

/* Appends `length` bytes at the end; readers of any handle see them at
 * once. Answers 0, or -1 when `file` is no open handle on a memory file,
 * `bytes` is null and `length` is not 0, memory is short, or the size would
 * pass 2^63 - 1; then nothing is appended. */
QX_PLATFORM_API int32_t QxAppendMemoryFile(int16_t file, const void* bytes, size_t length);

/* Copies up to `count` bytes from `at` into `dest`, moving no handle's
 * position: the bytes copied, fewer at the end, 0 at or past it; -1 when
 * `file` is no open handle on a memory file or `dest` is null and `count`
 * is not 0. */
QX_PLATFORM_API int64_t QxReadMemoryFile(int16_t file, uint64_t at, void* dest, size_t count);

/* Lets go of bytes [from, to): frees the blocks that lie wholly within
 * them and below the end (whole blocks only: the bytes of a block partly
 * outside stay), which read as zeros from then on. Bytes appended later
 * are held as any others. Answers 0, or -1 when `file` is no open handle
 * on a memory file. */
QX_PLATFORM_API int32_t QxLetGoMemoryFile(int16_t file, uint64_t from, uint64_t to);

#ifdef __cplusplus
}
#endif

#endif

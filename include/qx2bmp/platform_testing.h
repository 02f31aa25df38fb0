/* Test hooks of the qx2bmp platform layer. Hosts never need these; tests and
 * fuzz targets use them to inject failures and to count what is live. */
#ifndef QX2BMP_PLATFORM_TESTING_H
#define QX2BMP_PLATFORM_TESTING_H

#include <qx2bmp/platform.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Makes the n-th next GlobalAlloc fail (1: the very next one); 0 cancels. */
QX_PLATFORM_API void QxTestFailAlloc(uint32_t n);
/* While `fail` is non-zero every _lread of `file` answers -1. */
QX_PLATFORM_API void QxTestFailReads(int16_t file, int fail);
/* How many _lread calls `file` has served since it was opened. */
QX_PLATFORM_API uint32_t QxTestReadCalls(int16_t file);

QX_PLATFORM_API uint32_t QxTestLiveBlocks(void);
QX_PLATFORM_API uint32_t QxTestOpenFiles(void);

/* Reads a live block's flags, size and lock count; answers 0 for a handle
 * that names no live block (then nothing is written). */
QX_PLATFORM_API int QxTestBlockInfo(uint16_t block, uint16_t* flags, uint32_t* size,
                                    uint32_t* locks);

#ifdef __cplusplus
}
#endif

#endif

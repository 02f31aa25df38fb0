/* QX2BMP, the BMP image file reader module: what a host may rely on.
 *
 * A host loads the module with LoadLibrary (qx2bmp/platform.h), resolves the
 * entry points below with GetProcAddress, by name or by ordinal, and calls
 * them one at a time. Every entry point that takes an image handle answers
 * ST_BAD_HANDLE for a handle that names no open image.
 */
#ifndef QX2BMP_QX2BMP_H
#define QX2BMP_QX2BMP_H

#include <qx2bmp/platform.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Statuses ---------------------------------------------------------- */

#define ST_NOT_SUPPORTED 0u
#define ST_OK 1u
#define ST_BAD_FILE 3u
#define ST_OPEN_FAILED 4u
#define ST_NO_MEMORY 6u
#define ST_BAD_HANDLE 8u
#define ST_ABORTED 23u

/* ---- Error codes: also the ids of their messages ------------------------ */

#define ERR_OPEN 1u
#define ERR_READ 2u
#define ERR_MEMORY 3u
#define ERR_HANDLE 4u
#define ERR_EOF 5u
#define ERR_PRINT 6u
#define ERR_HEADER 7u
#define ERR_VERSION 8u
#define ERR_24BIT 9u
#define ERR_COMPRESSED 10u

/* The string that names the file types the module reads. */
#define ID_FILE_TYPES 1000u

/* ---- Records shared with the host --------------------------------------- */

#pragma pack(push, 1)

/* Receives the DIB header: a locked block holding a 40-byte
 * BITMAPINFOHEADER and its RGBQUAD colour table, which the host owns from
 * then on (its handle: GlobalHandle(header)). */
typedef struct DibHeadInfo {
  uint32_t host_data; /* the host's own; the module never touches it */
  void* header;
  uint16_t reserved; /* set to 0 */
  int32_t width;
  int32_t height;
} DibHeadInfo;

/* Answers 0 to stop the read. */
typedef uint16_t (*ProgressCallback)(uint16_t user_word, int16_t percent, uint32_t user_data);

/* The host's progress record; the module writes only done and pending. */
typedef struct ProgressRecord {
  ProgressCallback callback; /* null: no reports, pending still counts */
  int32_t interval;          /* report once pending exceeds this */
  int32_t total;             /* the amount that makes 100 percent */
  int32_t done;
  int32_t pending;
  uint32_t user_data;
  uint16_t user_word;
} ProgressRecord;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(DibHeadInfo) == 22, "DibHeadInfo layout");
static_assert(offsetof(DibHeadInfo, header) == 4, "DibHeadInfo layout");
static_assert(offsetof(DibHeadInfo, reserved) == 12, "DibHeadInfo layout");
static_assert(offsetof(DibHeadInfo, width) == 14, "DibHeadInfo layout");
static_assert(offsetof(DibHeadInfo, height) == 18, "DibHeadInfo layout");
static_assert(sizeof(ProgressRecord) == 30, "ProgressRecord layout");
static_assert(offsetof(ProgressRecord, interval) == 8, "ProgressRecord layout");
static_assert(offsetof(ProgressRecord, total) == 12, "ProgressRecord layout");
static_assert(offsetof(ProgressRecord, done) == 16, "ProgressRecord layout");
static_assert(offsetof(ProgressRecord, pending) == 20, "ProgressRecord layout");
static_assert(offsetof(ProgressRecord, user_data) == 24, "ProgressRecord layout");
static_assert(offsetof(ProgressRecord, user_word) == 28, "ProgressRecord layout");
#endif

/* ---- Entry points, with their ordinals ---------------------------------- */

#define QX_ORD_EXPORTEDSTUB 1
#define QX_ORD_SET_EXT 2
#define QX_ORD_INIT_IMAGE 3
#define QX_ORD_CLOSE_IMAGE 4
#define QX_ORD_OPEN 5
#define QX_ORD_CLOSE_KEEP 6
#define QX_ORD_READ_ROWS 7
#define QX_ORD_SET_ROW 8
#define QX_ORD_BUILDDIBHEAD 9
#define QX_ORD_PRINT 11
#define QX_ORD_RENDER 13
#define QX_ORD_ERROR_STRING 14
#define QX_ORD_GET_VER 15
#define QX_ORD_IMG_NAME 16
#define QX_ORD_ESCAPE 18
#define QX_ORD_VERIFY_IMG 22
#define QX_ORD_WEP 100

typedef uint16_t (*QXDLEXPORTEDSTUB_FN)(void);
typedef uint16_t (*QXDLSET_EXT_FN)(int16_t value, const char* text);
typedef uint16_t (*QXDLINIT_IMAGE_FN)(const char* name, uint16_t* image_out, int16_t file,
                                      int32_t position, uint32_t host_value);
typedef uint16_t (*QXDLCLOSE_IMAGE_FN)(uint16_t image);
typedef uint16_t (*QXDLOPEN_FN)(uint16_t image, int16_t value);
typedef uint16_t (*QXDLCLOSE_KEEP_FN)(uint16_t image);
typedef uint16_t (*QXDLREAD_ROWS_FN)(uint16_t image, uint8_t* dest, uint16_t rows,
                                     uint16_t row_bytes, uint16_t start_byte,
                                     ProgressRecord* progress);
typedef uint16_t (*QXDLSET_ROW_FN)(uint16_t image, uint16_t row);
typedef uint16_t (*QXDLBUILDDIBHEAD_FN)(uint16_t image, DibHeadInfo* info);
typedef uint16_t (*QXDLUNSUPPORTED_FN)(uint16_t a, uint16_t b, uint32_t c, uint32_t d);
typedef uint16_t (*QXDLERROR_STRING_FN)(char* buffer, int16_t size);
typedef const char* (*QXDLGET_VER_FN)(void);
typedef uint16_t (*QXDLIMG_NAME_FN)(uint16_t image, uint16_t* name_block_out);
typedef uint16_t (*QXDLVERIFY_IMG_FN)(const uint8_t* bytes, uint16_t value);
typedef uint16_t (*WEP_FN)(int16_t exit_code);

/* The same entry points, for a host that links the module directly. */
uint16_t ___EXPORTEDSTUB(void);
uint16_t QXDLSET_EXT(int16_t value, const char* text);
uint16_t QXDLINIT_IMAGE(const char* name, uint16_t* image_out, int16_t file, int32_t position,
                        uint32_t host_value);
uint16_t QXDLCLOSE_IMAGE(uint16_t image);
uint16_t QXDLOPEN(uint16_t image, int16_t value);
uint16_t QXDLCLOSE_KEEP(uint16_t image);
uint16_t QXDLREAD_ROWS(uint16_t image, uint8_t* dest, uint16_t rows, uint16_t row_bytes,
                       uint16_t start_byte, ProgressRecord* progress);
uint16_t QXDLSET_ROW(uint16_t image, uint16_t row);
uint16_t QXDLBUILDDIBHEAD(uint16_t image, DibHeadInfo* info);
uint16_t QXDLPRINT(uint16_t a, uint16_t b, uint32_t c, uint32_t d);
uint16_t QXDLRENDER(uint16_t a, uint16_t b, uint32_t c, uint32_t d);
uint16_t QXDLERROR_STRING(char* buffer, int16_t size);
const char* QXDLGET_VER(void);
uint16_t QXDLIMG_NAME(uint16_t image, uint16_t* name_block_out);
uint16_t QXDLESCAPE(uint16_t a, uint16_t b, uint32_t c, uint32_t d);
uint16_t QXDLVERIFY_IMG(const uint8_t* bytes, uint16_t value);
uint16_t WEP(int16_t exit_code);

#ifdef __cplusplus
}
#endif

#endif

/* qx2bmp platform layer: the services a reader module and its host share.
 *
 * Memory blocks and files are named by 16-bit handles, as the module's
 * interface expects. Every call is safe on any handle: 0, -1, a freed, a
 * closed or a never-issued handle fails without touching anything.
 */
#ifndef QX2BMP_PLATFORM_H
#define QX2BMP_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_PLATFORM_API __attribute__((visibility("default")))

/* ---- Memory blocks ------------------------------------------------------ */

#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_DDESHARE 0x2000u

/* The largest block GlobalAlloc grants; larger requests answer 0. */
#define QX_GLOBAL_MAX_BYTES (16u * 1024u * 1024u)
/* At most this many blocks are live at once. */
#define QX_GLOBAL_MAX_BLOCKS 65535u

/* A new block's handle (never 0), or 0 when the size is over the limit, the
 * table is full or memory is short. A 0-byte block is valid and lockable. */
QX_PLATFORM_API uint16_t GlobalAlloc(uint16_t flags, uint32_t size);
/* The block's bytes, valid until its last unlock; null for a bad handle. */
QX_PLATFORM_API void* GlobalLock(uint16_t block);
/* Undoes one lock; answers non-zero while the block stays locked. */
QX_PLATFORM_API uint16_t GlobalUnlock(uint16_t block);
/* 0 when freed; the handle itself when nothing was freed (a bad handle, or
 * a block that is still locked). */
QX_PLATFORM_API uint16_t GlobalFree(uint16_t block);
/* The handle of the locked block that holds `bytes`, else 0. */
QX_PLATFORM_API uint16_t GlobalHandle(const void* bytes);
/* The block's size in bytes, as GlobalAlloc was asked for it; 0 for a bad
 * handle. */
QX_PLATFORM_API uint32_t GlobalSize(uint16_t block);

/* ---- Files ------------------------------------------------------------- */

/* Any thread may call these. Calls on different handles run in parallel;
 * calls on one handle take turns. A handle closed while another thread
 * reads through it lets a read under way finish, and its later calls fail
 * as on any closed handle. */

#define HFILE_ERROR (-1)
#define OF_READ 0x0000u

#pragma pack(push, 1)
typedef struct OFSTRUCT {
  uint8_t cBytes;     /* size of this record, 136 */
  uint8_t fFixedDisk; /* non-zero for a file on a fixed disk */
  uint16_t nErrCode;  /* the system's error number when the open failed */
  uint8_t Reserved[4];
  char szPathName[128]; /* the path that was opened, cut to fit */
} OFSTRUCT;
#pragma pack(pop)

/* A file handle from 1 to 32767, or HFILE_ERROR. Only OF_READ is offered. */
QX_PLATFORM_API int16_t OpenFile(const char* name, OFSTRUCT* of, uint16_t style);
/* Bytes read (0 at the end), or -1.
 *
 * A read of fewer than 8 KiB from a regular file may be answered from a
 * copy that the handle took of up to 128 KiB around an earlier small read;
 * it is answered from there only when every byte it asks for lies in that
 * copy. Any other read goes to the file. So while another program changes
 * an open file, a reader can rely on this:
 * - a read that answers fewer bytes than asked, 0 included, stops at the
 *   end the file has at that moment, never at an end it had before, and
 *   a read that goes on from there sees the bytes appended since;
 * - a read of 8 KiB or more answers what the file holds; after it, no
 *   small read through that handle answers bytes older than that read
 *   within its range, or past an end that read found;
 * - a newly opened handle holds no copy.
 * It cannot rely on this: a small read that lies wholly within the copy
 * answers the bytes as they were when the copy was taken. Bytes rewritten
 * in place since then, and bytes a truncation has cut off since then, may
 * be answered as they were, in full, until the handle reads outside the
 * copy or reads 8 KiB or more over it. Handles do not share copies: what
 * one handle reads never refreshes another's. */
QX_PLATFORM_API int32_t _lread(int16_t file, void* dest, uint16_t count);
/* Origin 0 from the start, 1 from the current position, 2 from the end.
 * Answers the new position, or -1. A seek to a negative position answers
 * -1 and leaves the file where every read answers 0 until the next good
 * seek. */
QX_PLATFORM_API int32_t _llseek(int16_t file, int32_t offset, int16_t origin);
/* 0, or -1 for a handle that is not open. */
QX_PLATFORM_API int16_t _lclose(int16_t file);

/* For hosts: a file they opened themselves. Takes over the open descriptor
 * `fd` as a file handle positioned at 0, which reads and closes it from
 * then on; HFILE_ERROR for a descriptor that is not open, a directory or a
 * full table, and then `fd` is closed too. */
QX_PLATFORM_API int16_t QxOpenDescriptor(int fd);
/* The file's size now, however far it was read; -1 for a handle that is not
 * open. */
QX_PLATFORM_API int64_t QxFileSize(int16_t file);

/* ---- Text and resources ------------------------------------------------ */

/* The length of `text` without its terminator; 0 for null. */
QX_PLATFORM_API int32_t lstrlen(const char* text);
/* Copies `src` with its terminator into `dest` and answers `dest`. */
QX_PLATFORM_API char* lstrcpy(char* dest, const char* src);
/* Copies string `id` of the module loaded as `instance`: at most size - 1
 * characters, then a zero. An unknown id or instance gives an empty text;
 * a size below 1 writes nothing. Answers the characters copied. */
QX_PLATFORM_API int16_t LoadString(uint16_t instance, uint16_t id, char* buffer, int16_t size);

/* ---- Debugger output --------------------------------------------------- */

typedef void (*QxDebugSink)(const char* text, void* context);
/* Hands `text` to the installed sink; dropped when none is installed. */
QX_PLATFORM_API void OutputDebugString(const char* text);
/* Installs the sink that receives debugger output (null removes it). */
QX_PLATFORM_API void QxSetDebugSink(QxDebugSink sink, void* context);

/* ---- Loader ------------------------------------------------------------ */

/* What a module publishes, as the data symbol QX_MODULE_DEFINITION_SYMBOL,
 * for the loader to read. */
#define QX_MODULE_DEFINITION_SYMBOL "qx_module_definition"
#define QX_MODULE_FORMAT 1u

#define QX_LIBRARY_WINDOWS30 0x0001u   /* marked as a Windows 3.0 library */
#define QX_LIBRARY_SINGLE_DATA 0x0002u /* one data area, shared by callers */

typedef struct QxExportEntry {
  const char* name;
  uint16_t ordinal;
  uint16_t resident; /* 1 for a resident name, 0 for a non-resident one */
} QxExportEntry;

typedef struct QxStringEntry {
  uint16_t id;
  const char* text;
} QxStringEntry;

typedef struct QxVersionKey {
  const char* key;
  const char* value;
} QxVersionKey;

typedef struct QxVersionRecord {
  uint32_t file_version_ms; /* most significant word first */
  uint32_t file_version_ls;
  uint32_t product_version_ms;
  uint32_t product_version_ls;
  uint32_t flags_mask;
  uint32_t flags;
  uint32_t os;
  uint32_t file_type;
  uint32_t file_subtype;
  uint32_t file_date_ms;
  uint32_t file_date_ls;
  const char* string_block; /* language and code page, as "040904E4" */
  const QxVersionKey* keys;
  uint16_t key_count;
  uint16_t translation_language;
  uint16_t translation_code_page;
} QxVersionRecord;

typedef struct QxModuleDefinition {
  uint32_t format; /* QX_MODULE_FORMAT */
  const char* name;
  const char* description;
  uint16_t heap_size;
  uint16_t library_flags;
  const QxExportEntry* exports;
  uint16_t export_count;
  const QxStringEntry* strings;
  uint16_t string_count;
  const QxVersionRecord* version;
} QxModuleDefinition;

/* At most this many modules are loaded at once, private copies included;
 * a load beyond them answers 0. */
#define QX_LOADER_MAX_MODULES 255u

/* Loads the module at `path` and runs its LibMain; answers its instance
 * handle, or 0. Loading a loaded module again answers the same instance.
 * A name without a slash is looked for where the system looks for
 * libraries, then beside the platform layer's own file, where an install
 * puts the module. A private copy is never answered: where the system
 * would answer a bare name with a loaded copy (a copy keeps the module's
 * soname), LoadLibrary answers 0. */
QX_PLATFORM_API uint16_t LoadLibrary(const char* path);
/* For hosts: loads a private copy of the module at `path` and runs its
 * LibMain; answers the copy's instance handle, or 0. Every call makes a new
 * copy, whose data no other instance shares (not another copy, not the
 * module LoadLibrary loads from the same file), so that decoders on
 * different threads each have a module of their own. A name without a
 * slash names the file beside the platform layer's own. A copy holds a
 * file descriptor while it is loaded; FreeLibrary unloads it as any module. */
QX_PLATFORM_API uint16_t QxLoadLibraryCopy(const char* path);
/* Why this thread's last LoadLibrary or QxLoadLibraryCopy answered 0, in a
 * sentence that names the path given and, where it has one, the system's
 * reason; "" after one that succeeded. Valid until the thread's next load. */
QX_PLATFORM_API const char* QxLoaderError(void);
/* The export `name`, or the export with ordinal (uintptr_t)name when that is
 * below 65536; null when there is none. */
QX_PLATFORM_API void* GetProcAddress(uint16_t instance, const char* name);
/* Counts a load down; at zero runs the module's WEP and unloads it. */
QX_PLATFORM_API void FreeLibrary(uint16_t instance);
/* The definition a loaded module published, or null. */
QX_PLATFORM_API const QxModuleDefinition* QxModuleInfo(uint16_t instance);

#ifdef __cplusplus
}
#endif

#endif

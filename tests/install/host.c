/* A host built only against the installed qx2bmp package: it loads the
 * installed module, reads its file-type text, and opens every BMP Suite image
 * whose info header the module reads, checking the DIB header it gets
 * against the file's own bytes; and reads a file view by its name.
 *
 * usage: installed_host MODULE [CORPUS_DIR]
 */
#include <qx2bmp/file_view.h>
#include <qx2bmp/qx2bmp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Counts failed checks across the whole run; main turns a count above zero into exit code 1. */
static int failures = 0;

/* Reports and counts a mismatch but does not stop, so one run can list several. */
static void fail(const char* file, const char* what, long got, long want) {
  ++failures;
  fprintf(stderr, "%s: %s is %ld, want %ld\n", file, what, got, want);
}

/* Answers a heap buffer that the caller frees, or NULL if the file cannot be opened. An empty file
   gives a buffer with size 0, not NULL. */
static unsigned char* read_file(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  unsigned char* bytes = NULL;
  size_t used = 0, room = 0;
  for (;;) {
    /* Growing as soon as the buffer is full keeps the count passed to fread above zero, so a
       result of 0 means the end of the file or a read error. */
    if (used == room) {
      room = room == 0 ? 65536 : room * 2;
      unsigned char* grown = realloc(bytes, room);
      if (grown == NULL) break;
      bytes = grown;
    }
    const size_t got = fread(bytes + used, 1, room - used, f);
    if (got == 0) break;
    used += got;
  }
  fclose(f);
  *size = used;
  return bytes;
}

/* A little-endian field of the file; 0 where the file has ended. */
static uint32_t field(const unsigned char* b, size_t size, size_t at, size_t width) {
  uint32_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    /* The bound is tested for each byte, so a field cut off by the end of the file keeps the bytes
       that are there. For example, 36 04 00 00 gives 0x0436 = 1078. */
    if (at + i < size) v |= (uint32_t)b[at + i] << (8 * i);
  }
  return v;
}

typedef struct Module {
  QXDLINIT_IMAGE_FN init_image;
  QXDLBUILDDIBHEAD_FN build_dib_head;
  QXDLCLOSE_IMAGE_FN close_image;
} Module;

/* Opens one image with a 40- or 12-byte header and checks its DIB header. */
static void check_image(const Module* m, const char* path, const unsigned char* b, size_t size) {
  const uint32_t header_size = field(b, size, 14, 4);
  const int core = header_size == 12;
  OFSTRUCT of;
  /* init_image takes this handle over: it closes it on failure, and otherwise close_image does.
     That is why it is not closed here. */
  const int16_t file = OpenFile(path, &of, OF_READ);
  uint16_t image = 0;
  const uint16_t status = m->init_image(path, &image, file, 0, 0);
  if (status != ST_OK) {
    fail(path, "QXDLINIT_IMAGE", status, ST_OK);
    return;
  }
  DibHeadInfo info;
  memset(&info, 0, sizeof info);
  const uint16_t head_status = m->build_dib_head(image, &info);
  if (head_status != ST_OK) {
    fail(path, "QXDLBUILDDIBHEAD", head_status, ST_OK);
    m->close_image(image);
    return;
  }
  const unsigned char* head = info.header;
  /* A 12-byte header has 16-bit sizes at 18 and 20, a 40-byte header 32-bit ones at 18 and 22. The
     cast keeps a negative height of a top-down image negative. */
  const int32_t width = (int32_t)(core ? field(b, size, 18, 2) : field(b, size, 18, 4));
  const int32_t height = (int32_t)(core ? field(b, size, 20, 2) : field(b, size, 22, 4));
  const uint32_t bit_count = core ? field(b, size, 24, 2) : field(b, size, 28, 2);
  if (info.width != width) fail(path, "width", info.width, width);
  if (info.height != height) fail(path, "height", info.height, height);
  /* The block starts with a 40-byte info header for both kinds of file; its bit count is at bytes
     14 and 15, low byte first. */
  const uint32_t head_bits = (uint32_t)head[14] | (uint32_t)head[15] << 8;
  if (head_bits != bit_count) fail(path, "bit count", head_bits, bit_count);

  /* The colour table against the file's entries up to the pixel data;
   * entries that fit the block but not the file's table are zero. */
  const uint32_t off_bits = field(b, size, 10, 4);
  uint32_t entries;
  if (core) {
    entries = bit_count == 4 ? 16 : bit_count == 8 ? 256 : bit_count == 24 ? 0 : 2;
  } else {
    const uint32_t clr_used = field(b, size, 46, 4);
    /* A colour count of 0 stands for the full table: 8 bits give 1 << 8 = 256 entries, and above 8
       bits there is none. */
    entries = clr_used != 0 ? clr_used : bit_count <= 8 ? 1u << bit_count : 0;
  }
  const uint32_t source = 14 + header_size;
  const uint32_t entry_size = core ? 3 : 4;
  /* Stops at the table's end or where an entry would pass off_bits + 270. With pixel data at 54
     the limit is 324, so at most entries 0 to 70 are compared. */
  for (uint32_t k = 0; k < entries && 40 + 4 * k + 4 <= off_bits + 270; ++k) {
    const uint32_t at = source + entry_size * k;
    const int in_file = at + entry_size <= off_bits && at + entry_size <= size;
    for (uint32_t c = 0; c < 4; ++c) {
      /* Entries of a 12-byte-header file have three bytes, so the fourth byte in the block must be
         0. */
      const unsigned want = !in_file || (core && c == 3) ? 0 : b[at + c];
      if (head[40 + 4 * k + c] != want) {
        fail(path, "a palette byte", head[40 + 4 * k + c], want);
        /* Ends the outer loop as well, so a wrong palette is reported once per image and not byte
           by byte. */
        k = entries;
        break;
      }
    }
  }

  const uint16_t block = GlobalHandle(info.header);
  /* The header block belongs to the host and is released separately from the image. */
  GlobalUnlock(block);
  GlobalFree(block);
  m->close_image(image);
}

/* A view of two held pieces, opened by its name, reads as their bytes. */
static void check_view(void) {
  static const unsigned char head[] = {'B', 'M'}, tail[] = {1, 2, 3};
  QxViewPiece pieces[2];
  /* Clears the fields that are not set below, so that no piece carries stray values. */
  memset(pieces, 0, sizeof pieces);
  pieces[0].kind = pieces[1].kind = QX_PIECE_BYTES;
  pieces[0].bytes = head;
  pieces[0].length = sizeof head;
  pieces[1].bytes = tail;
  pieces[1].length = sizeof tail;
  const uint16_t view = QxCreateView(pieces, 2);
  char name[64] = "";
  QxViewName(view, name, sizeof name);
  OFSTRUCT of;
  const int16_t file = OpenFile(name, &of, OF_READ);
  /* Larger than the 2 + 3 = 5 bytes of the view, so a read that ran past its end would show in the
     count. */
  unsigned char bytes[8] = {0};
  const int32_t got = file > 0 ? _lread(file, bytes, sizeof bytes) : -1;
  if (got != 5 || memcmp(bytes, "BM\1\2\3", 5) != 0) fail(name, "a view's read", got, 5);
  _lclose(file);
  QxReleaseView(view);
}

/* Every image the manifest lists; answers how many were checked. */
static int check_corpus(const Module* m, const char* corpus) {
  char path[4096];
  snprintf(path, sizeof path, "%s/bmpsuite/MANIFEST.tsv", corpus);
  FILE* manifest = fopen(path, "r");
  if (manifest == NULL) {
    ++failures;
    fprintf(stderr, "cannot read %s\n", path);
    return 0;
  }
  int checked = 0;
  char line[1024];
  int first = 1;
  while (fgets(line, sizeof line, manifest) != NULL) {
    if (first) { /* column names */
      first = 0;
      continue;
    }
    /* Keeps the first column, the file's name, by cutting the line at the first tab or line end. */
    line[strcspn(line, "\t\r\n")] = '\0';
    snprintf(path, sizeof path, "%s/bmpsuite/%s", corpus, line);
    size_t size = 0;
    unsigned char* bytes = read_file(path, &size);
    if (bytes == NULL) {
      ++failures;
      fprintf(stderr, "cannot read %s\n", path);
      continue;
    }
    const uint32_t header_size = field(bytes, size, 14, 4);
    /* Images with other header sizes are passed over, because the module refuses them. */
    if (size >= 14 && (header_size == 40 || header_size == 12)) {
      check_image(m, path, bytes, size);
      ++checked;
    }
    free(bytes);
  }
  fclose(manifest);
  return checked;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MODULE [CORPUS_DIR]\n", argv[0]);
    return 2;
  }
  const uint16_t instance = LoadLibrary(argv[1]);
  if (instance == 0) {
    fprintf(stderr, "LoadLibrary(%s) failed\n", argv[1]);
    return 1;
  }
  char types[64];
  LoadString(instance, ID_FILE_TYPES, types, sizeof types);
  if (strcmp(types, "Windows Bitmap~*.bmp;*.dib;*.rle~") != 0) {
    ++failures;
    fprintf(stderr, "string %u is \"%s\"\n", ID_FILE_TYPES, types);
  }

  Module m;
  m.init_image = (QXDLINIT_IMAGE_FN)GetProcAddress(instance, "QXDLINIT_IMAGE");
  m.build_dib_head = (QXDLBUILDDIBHEAD_FN)GetProcAddress(instance, "QXDLBUILDDIBHEAD");
  /* Looked up by ordinal, passed as a small integer in the pointer argument; the other two go by
     name, so both ways of export are tested. */
  m.close_image =
      (QXDLCLOSE_IMAGE_FN)GetProcAddress(instance, (const char*)(uintptr_t)QX_ORD_CLOSE_IMAGE);
  if (m.init_image == NULL || m.build_dib_head == NULL || m.close_image == NULL) {
    fprintf(stderr, "entry points missing\n");
    FreeLibrary(instance);
    return 1;
  }

  check_view();
  if (argc > 2) {
    const int checked = check_corpus(&m, argv[2]);
    printf("checked %d corpus images\n", checked);
    /* A corpus that yields no image counts as a failure, so an empty manifest cannot pass as
       success. */
    if (checked == 0) ++failures;
  } else {
    printf("corpus absent: only the module and its strings were checked\n");
  }
  /* The pointers in m lead into the module, so it is unloaded after the last call through them. */
  FreeLibrary(instance);
  return failures == 0 ? 0 : 1;
}

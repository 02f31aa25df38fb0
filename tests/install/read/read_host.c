/* A program built only against the installed qxread package: it reads four
 * bitmaps that make_read_fixtures wrote (a V5 bit-field file, a top-down
 * one, a run-length one with a delta, an OS/2 2.x one) through the library
 * and checks what it describes and some pixels; and that the library it
 * runs is the installed one, with the module beside it.
 *
 * usage: read_host FIXTURE_DIR PREFIX
 */
#include <qx2bmp/read.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(const char* file, const char* what, long got, long want) {
  if (got == want) return;
  ++failures;
  fprintf(stderr, "%s: %s is %ld, want %ld\n", file, what, got, want);
}

/* A pixel to check: x, y from the top, and its RGBA8. */
typedef struct Pixel {
  unsigned x, y;
  unsigned char rgba[4];
} Pixel;

typedef struct Fixture {
  const char* name;
  unsigned width, height;
  qxr_header_kind header_kind;
  int top_down;
  unsigned delta_escapes;
  unsigned long skipped_pixels;
  Pixel pixels[4];
} Fixture;

/* The pixels tests/read_fixtures.h gives. */
static const Fixture kFixtures[] = {
    {"v5-1010102.bmp",
     3,
     2,
     QXR_HEADER_V5,
     0,
     0,
     0,
     {{0, 0, {255, 128, 0, 255}},
      {1, 0, {0, 0, 0, 170}},
      {2, 1, {2, 2, 2, 255}},
      {0, 1, {255, 255, 255, 255}}}},
    {"top-down-rgb24.bmp",
     3,
     4,
     QXR_HEADER_INFO,
     1,
     0,
     0,
     {{0, 0, {10, 20, 30, 255}},
      {2, 3, {250, 240, 233, 255}},
      {1, 2, {130, 150, 132, 255}},
      {0, 3, {10, 140, 33, 255}}}},
    {"rle8-deltas.bmp",
     6,
     4,
     QXR_HEADER_INFO,
     0,
     1,
     13,
     {{0, 3, {35, 250, 5, 255}},
      {0, 0, {63, 246, 9, 255}},
      {5, 2, {49, 248, 7, 255}},
      {2, 1, {21, 252, 3, 255}}}},
    {"os2v2-pal8.bmp",
     5,
     3,
     QXR_HEADER_OS2,
     0,
     0,
     0,
     {{0, 0, {70, 245, 10, 255}},
      {4, 2, {28, 251, 4, 255}},
      {2, 1, {49, 248, 7, 255}},
      {0, 2, {0, 255, 0, 255}}}},
};

static void read_fixture(const char* dir, const Fixture* f) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", dir, f->name);
  qxr_decoder* d = NULL;
  qxr_status status = qxr_open_path(path, NULL, &d);
  if (status != QXR_OK) {
    ++failures;
    fprintf(stderr, "%s: open answers %d: %s\n", f->name, (int)status, qxr_message(NULL));
    return;
  }
  qxr_info info;
  memset(&info, 0, sizeof info);
  info.size = sizeof info;
  check(f->name, "qxr_get_info", qxr_get_info(d, &info), QXR_OK);
  check(f->name, "status", info.status, QXR_OK);
  check(f->name, "width", (long)info.width, (long)f->width);
  check(f->name, "height", (long)info.height, (long)f->height);
  check(f->name, "header_kind", info.header_kind, f->header_kind);
  check(f->name, "top_down", info.top_down, f->top_down);
  check(f->name, "delta_escapes", (long)info.delta_escapes, (long)f->delta_escapes);
  check(f->name, "skipped_pixels", (long)info.skipped_pixels, (long)f->skipped_pixels);

  check(f->name, "qxr_start", qxr_start(d, QXR_FORMAT_RGBA8, 0), QXR_OK);
  const size_t stride = (size_t)info.width * 4;
  unsigned char* pixels = calloc(stride, info.height);
  if (pixels == NULL) {
    qxr_close(d);
    return;
  }
  uint32_t rows = 0;
  /* Two bands: one row, then the rest. */
  check(f->name, "the first read", qxr_read_rows(d, pixels, stride, 1, &rows), QXR_OK);
  uint32_t more = 0;
  check(f->name, "the last read", qxr_read_rows(d, pixels + stride, stride, info.height, &more),
        QXR_OK);
  check(f->name, "rows", (long)(rows + more), (long)info.height);
  for (size_t k = 0; k < sizeof f->pixels / sizeof f->pixels[0]; ++k) {
    const Pixel* p = &f->pixels[k];
    const unsigned char* got = pixels + p->y * stride + p->x * 4;
    for (int c = 0; c < 4; ++c) {
      char what[64];
      snprintf(what, sizeof what, "pixel (%u, %u) channel %d", p->x, p->y, c);
      check(f->name, what, got[c], p->rgba[c]);
    }
  }
  free(pixels);
  qxr_close(d);
}

/* The V5 file's top-left pixel in RGBA16: 10-bit (1023, 512, 1), alpha 3. */
static void read_sixteen_bits(const char* dir) {
  char path[4096];
  snprintf(path, sizeof path, "%s/v5-1010102.bmp", dir);
  qxr_decoder* d = NULL;
  if (qxr_open_path(path, NULL, &d) != QXR_OK) return;
  check("v5-1010102.bmp", "qxr_start RGBA16", qxr_start(d, QXR_FORMAT_RGBA16, 0), QXR_OK);
  uint16_t row[3 * 4];
  uint32_t rows = 0;
  check("v5-1010102.bmp", "an RGBA16 read", qxr_read_rows(d, row, sizeof row, 1, &rows), QXR_OK);
  const uint16_t want[4] = {65535, 32800, 64, 65535};
  for (int c = 0; c < 4; ++c) check("v5-1010102.bmp", "RGBA16 channel", row[c], want[c]);
  qxr_close(d);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: read_host FIXTURE_DIR PREFIX\n");
    return 2;
  }
  const char* dir = argv[1];
  const char* prefix = argv[2];
  if (strcmp(qxr_version(), "1.0.0") != 0) {
    ++failures;
    fprintf(stderr, "qxr_version is %s\n", qxr_version());
  }
  qxr_module module;
  memset(&module, 0, sizeof module);
  module.size = sizeof module;
  if (qxr_probe_module(NULL, &module) != QXR_OK) {
    ++failures;
    fprintf(stderr, "the module beside the library does not load: %s\n", qxr_message(NULL));
  } else if (strncmp(module.path, prefix, strlen(prefix)) != 0) {
    ++failures;
    fprintf(stderr, "the module loaded is %s, not the one installed in %s\n", module.path, prefix);
  }
  for (size_t k = 0; k < sizeof kFixtures / sizeof kFixtures[0]; ++k) {
    read_fixture(dir, &kFixtures[k]);
  }
  read_sixteen_bits(dir);
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("read the four fixtures through the installed qxread\n");
  return 0;
}

// BI_PNG: the pixel data is a whole PNG file, read through libpng as it
// streams from the input, into 24-bit stored rows (32-bit where the image
// has alpha), top row first as the PNG keeps them. libpng stops a bad
// stream with a long jump, so each step that may meet one is a function
// of its own with nothing to destroy on its frame.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "read/own_rows.h"

namespace qx::read {
namespace {

struct PngJob {
  ByteStream stream;
  png_structp png = nullptr;
  png_infop info = nullptr;
  bool ended = false;      // the file ended inside the PNG data
  bool no_memory = false;  // an allocation of libpng's failed
  char message[160] = {};  // libpng's first error
  // Where the rows stood when it stopped: pass, row.
  uint32_t pass = 0;
  uint32_t row = 0;
};

PngJob& job_of(png_structp png) { return *static_cast<PngJob*>(png_get_error_ptr(png)); }

void on_error(png_structp png, png_const_charp text) {
  PngJob& job = job_of(png);
  if (job.message[0] == '\0') std::snprintf(job.message, sizeof job.message, "%s", text);
  png_longjmp(png, 1);
}

// Warnings are about ancillary chunks, which are not read.
void on_warning(png_structp /*png*/, png_const_charp /*text*/) {}

png_voidp on_malloc(png_structp png, png_alloc_size_t size) {
  void* p = std::malloc(size);
  if (p == nullptr) static_cast<PngJob*>(png_get_mem_ptr(png))->no_memory = true;
  return p;
}

void on_free(png_structp /*png*/, png_voidp p) { std::free(p); }

void on_read(png_structp png, png_bytep data, size_t length) {
  PngJob& job = *static_cast<PngJob*>(png_get_io_ptr(png));
  if (next_bytes(job.stream, data, length) == length) return;
  if (job.stream.failed) png_error(png, "read error");
  job.ended = true;
  png_error(png, "the file ends inside it");
}

struct Header {
  png_uint_32 width = 0, height = 0;
  bool alpha = false;
  uint32_t passes = 1;
  size_t row_bytes = 0;
};

// The header, and the transforms to blue, green, red (and alpha) bytes.
bool read_header(PngJob* job, Header* h) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  // The header's own size is checked against the bitmap's, not libpng's
  // default bounds.
  png_set_user_limits(job->png, 0x7FFFFFFF, 0x7FFFFFFF);
  png_read_info(job->png, job->info);
  int depth = 0, colour = 0, interlace = 0;
  png_get_IHDR(job->png, job->info, &h->width, &h->height, &depth, &colour, &interlace, nullptr,
               nullptr);
  h->alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 ||
             png_get_valid(job->png, job->info, PNG_INFO_tRNS) != 0;
  png_set_expand(job->png);
  png_set_scale_16(job->png);
  png_set_gray_to_rgb(job->png);
  png_set_bgr(job->png);
  h->passes = static_cast<uint32_t>(png_set_interlace_handling(job->png));
  png_read_update_info(job->png, job->info);
  h->row_bytes = png_get_rowbytes(job->png, job->info);
  return true;
}

// Every row of every pass into the stored rows; an interlaced image's
// rows are read back for each later pass, which adds its pixels.
bool read_rows(PngJob* job, const Header* h, StoredRows* out, uint8_t* row, bool* unwritable) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  for (uint32_t pass = 0; pass < h->passes; ++pass) {
    for (uint32_t y = 0; y < h->height; ++y) {
      job->pass = pass;
      job->row = y;
      const bool in_pass = h->passes == 1 || PNG_ROW_IN_INTERLACE_PASS(y, pass) != 0;
      if (!in_pass) {
        png_read_row(job->png, nullptr, nullptr);
        continue;
      }
      if (pass != 0 && !get_row(*out, y, row)) {
        *unwritable = true;
        return true;
      }
      png_read_row(job->png, row, nullptr);
      if (!put_row(*out, y, row)) {
        *unwritable = true;
        return true;
      }
    }
  }
  job->pass = h->passes;
  job->row = 0;
  return true;
}

bool read_end(PngJob* job) {
  if (setjmp(png_jmpbuf(job->png))) return false;
  png_read_end(job->png, nullptr);
  return true;
}

struct PngGuard {
  PngJob& job;
  ~PngGuard() { png_destroy_read_struct(&job.png, &job.info, nullptr); }
};

}  // namespace

Verdict decode_png(const Source& in, const BitmapFacts& f, StoredRows& out) {
  PngJob job;
  start_stream(job.stream, in, pixel_start(f));
  job.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning, &job,
                                     on_malloc, on_free);
  if (job.png == nullptr) return {QXR_NO_MEMORY, "cannot start the PNG decoder: out of memory"};
  PngGuard guard{job};
  job.info = png_create_info_struct(job.png);
  if (job.info == nullptr) return {QXR_NO_MEMORY, "cannot start the PNG decoder: out of memory"};
  png_set_read_fn(job.png, &job, on_read);

  const auto width = static_cast<uint64_t>(f.width);
  Header h;
  if (!read_header(&job, &h)) {
    if (job.no_memory) return {QXR_NO_MEMORY, "out of memory in the PNG decoder"};
    if (job.stream.failed) return {QXR_IO_ERROR, "cannot read: read error"};
    return embedded_header_failed(f, "PNG", job.ended, job.message, out);
  }
  if (Verdict v = embedded_size_agrees("PNG", h.width, h.height, f); v.status != QXR_OK) return v;
  if (Verdict v = start_rows(f, h.alpha ? 32 : 24, true, h.alpha, out); v.status != QXR_OK) {
    return v;
  }
  const size_t length = stored_row_length(out);
  if (h.row_bytes != width * (h.alpha ? 4 : 3)) {
    return {QXR_REFUSED, "the embedded PNG image's pixels cannot be turned into RGB"};
  }
  std::vector<uint8_t> row(length, 0);
  bool unwritable = false;
  const bool whole = read_rows(&job, &h, &out, row.data(), &unwritable);
  if (unwritable) return rows_unwritable();
  if (job.no_memory) return {QXR_NO_MEMORY, "out of memory in the PNG decoder"};
  if (job.stream.failed) return {QXR_IO_ERROR, "cannot read: read error"};
  if (!whole) {
    // Rows are whole once the last pass has been over them.
    const uint32_t rows = job.pass + 1 == h.passes ? job.row : 0;
    embedded_damaged_after("PNG", job.ended, job.message, rows, f, out);
    return {};
  }
  if (!read_end(&job)) {
    if (job.no_memory) return {QXR_NO_MEMORY, "out of memory in the PNG decoder"};
    out.notes.push_back(std::string("the embedded PNG image is damaged after its last row (") +
                        job.message + "); every row is there");
  }
  return {};
}

}  // namespace qx::read

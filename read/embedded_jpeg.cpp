// BI_JPEG: the pixel data is a whole JPEG file, read through libjpeg as it
// streams from the input (a source manager over the input's byte stream),
// into 24-bit stored rows, top row first as the JPEG keeps them. libjpeg
// stops a bad stream with a long jump, so each step that may meet one is
// a function of its own with nothing to destroy on its frame. Data it
// finds corrupt, or that ends early, it goes on decoding with made-up
// pixels: the rows delivered before it noticed are kept, the rest are
// missing.
#include <cstdio>
// jpeglib.h needs size_t and FILE first, and jerror.h its configuration.
#include <jpeglib.h>
//
#include <jerror.h>

#include <csetjmp>
#include <cstring>
#include <memory>

#include "read/own_rows.h"

namespace qx::read {
namespace {

// A stream of more scans than this is refused as damaged: each scan is a
// pass over the whole picture.
constexpr int kMaxScans = 1000;

struct JpegJob {
  jpeg_decompress_struct cinfo{};
  jpeg_error_mgr errors{};
  jpeg_source_mgr source{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  ByteStream stream;
  bool created = false;
  bool ended = false;    // the file ended inside the JPEG data
  bool damaged = false;  // corrupt data, or the end: rows from here on are missing
  uint32_t good_rows = 0;
  bool no_memory = false;
  char message[JMSG_LENGTH_MAX] = {};
};

// The job holds the error manager, the source manager and the progress
// manager; libjpeg hands each back through the decompressor.
JpegJob& job_of(j_common_ptr c) { return *static_cast<JpegJob*>(c->client_data); }

void note_damage(JpegJob& job, j_common_ptr c) {
  if (job.damaged) return;
  job.damaged = true;
  job.good_rows = job.cinfo.output_scanline;
  if (job.message[0] == '\0' && c != nullptr) c->err->format_message(c, job.message);
}

void on_error_exit(j_common_ptr c) {
  JpegJob& job = job_of(c);
  if (c->err->msg_code == JERR_OUT_OF_MEMORY) job.no_memory = true;
  if (job.message[0] == '\0') c->err->format_message(c, job.message);
  std::longjmp(job.jump, 1);
}

// Warnings that say the data is corrupt; the others (extra bytes between
// markers, odd colour transforms) leave the pixels sound.
void on_message(j_common_ptr c, int level) {
  if (level >= 0) return;
  switch (c->err->msg_code) {
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
#if JPEG_LIB_VERSION >= 70 || defined(C_ARITH_CODING_SUPPORTED) || defined(D_ARITH_CODING_SUPPORTED)
    case JWRN_ARITH_BAD_CODE:
#endif
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_JPEG_EOF:
      note_damage(job_of(c), c);
      break;
    default:
      break;
  }
}

void on_progress(j_common_ptr c) {
  JpegJob& job = job_of(c);
  if (job.cinfo.input_scan_number <= kMaxScans) return;
  std::snprintf(job.message, sizeof job.message, "more than %d scans", kMaxScans);
  std::longjmp(job.jump, 1);
}

void on_init_source(j_decompress_ptr /*cinfo*/) {}
void on_term_source(j_decompress_ptr /*cinfo*/) {}

// The next bytes straight from the stream's buffer; at the end an end of
// image marker, as libjpeg expects of a source that runs dry.
boolean on_fill(j_decompress_ptr cinfo) {
  JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(cinfo));
  ByteStream& s = job.stream;
  if (!job.ended && refill(s)) {
    cinfo->src->next_input_byte = s.buffer.data();
    cinfo->src->bytes_in_buffer = s.fill;
    s.position = s.fill;
    return TRUE;
  }
  if (!job.ended) {
    job.ended = true;
    if (!job.damaged) {
      std::snprintf(job.message, sizeof job.message, "%s",
                    s.failed ? "read error" : "the file ends inside it");
    }
    note_damage(job, nullptr);
  }
  static const JOCTET kEnd[2] = {0xFF, JPEG_EOI};
  cinfo->src->next_input_byte = kEnd;
  cinfo->src->bytes_in_buffer = sizeof kEnd;
  return TRUE;
}

void on_skip(j_decompress_ptr cinfo, long count) {
  jpeg_source_mgr* src = cinfo->src;
  const JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(cinfo));
  while (count > static_cast<long>(src->bytes_in_buffer)) {
    count -= static_cast<long>(src->bytes_in_buffer);
    on_fill(cinfo);
    // Past the end only the end marker is left, and it is not skipped.
    if (job.ended) return;
  }
  if (count > 0) {
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
  }
}

bool create(JpegJob* job) {
  if (setjmp(job->jump)) return false;
  jpeg_create_decompress(&job->cinfo);
  job->created = true;
  return true;
}

bool read_header(JpegJob* job) {
  if (setjmp(job->jump)) return false;
  jpeg_read_header(&job->cinfo, TRUE);
  return true;
}

bool start(JpegJob* job) {
  if (setjmp(job->jump)) return false;
  job->cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&job->cinfo);
  return true;
}

// Rows until the last or the first sign of damage; each row turned from
// red, green, blue into the stored blue, green, red.
bool read_rows(JpegJob* job, StoredRows* out, uint8_t* rgb, uint8_t* row, bool* unwritable) {
  if (setjmp(job->jump)) return false;
  jpeg_decompress_struct& c = job->cinfo;
  const uint32_t width = c.output_width;
  while (c.output_scanline < c.output_height && !job->damaged) {
    const uint32_t y = c.output_scanline;
    JSAMPROW rows[1] = {rgb};
    if (jpeg_read_scanlines(&c, rows, 1) != 1) break;
    if (job->damaged) break;
    for (uint32_t x = 0; x < width; ++x) {
      row[3 * x] = rgb[3 * x + 2];
      row[3 * x + 1] = rgb[3 * x + 1];
      row[3 * x + 2] = rgb[3 * x];
    }
    if (!put_row(*out, y, row)) {
      *unwritable = true;
      return true;
    }
  }
  return true;
}

struct JpegGuard {
  JpegJob& job;
  ~JpegGuard() {
    if (job.created) jpeg_destroy_decompress(&job.cinfo);
  }
};

// The rows the data gave before it went wrong; the rest are missing.
void damaged_from(JpegJob& job, const BitmapFacts& f, StoredRows& out) {
  const bool cut_off = job.ended && std::strcmp(job.message, "the file ends inside it") == 0;
  embedded_damaged_after("JPEG", cut_off, job.message, job.good_rows, f, out);
}

}  // namespace

Verdict decode_jpeg(const Source& in, const BitmapFacts& f, StoredRows& out) {
  auto job_owner = std::make_unique<JpegJob>();
  JpegJob& job = *job_owner;
  start_stream(job.stream, in, pixel_start(f));
  job.cinfo.err = jpeg_std_error(&job.errors);
  job.errors.error_exit = on_error_exit;
  job.errors.emit_message = on_message;
  job.cinfo.client_data = &job;
  JpegGuard guard{job};
  if (!create(&job)) return {QXR_NO_MEMORY, "cannot start the JPEG decoder: out of memory"};
  job.cinfo.client_data = &job;
  job.source.init_source = on_init_source;
  job.source.fill_input_buffer = on_fill;
  job.source.skip_input_data = on_skip;
  job.source.resync_to_restart = jpeg_resync_to_restart;
  job.source.term_source = on_term_source;
  job.cinfo.src = &job.source;
  job.progress.progress_monitor = on_progress;
  job.cinfo.progress = &job.progress;

  const auto width = static_cast<uint64_t>(f.width);
  const auto unreadable = [&]() -> Verdict {
    if (job.no_memory) return {QXR_NO_MEMORY, "out of memory in the JPEG decoder"};
    if (job.stream.failed) return {QXR_IO_ERROR, "cannot read: read error"};
    return {};
  };
  if (!read_header(&job)) {
    if (Verdict v = unreadable(); v.status != QXR_OK) return v;
    return embedded_header_failed(f, "JPEG", job.ended, job.message, out);
  }
  jpeg_decompress_struct& c = job.cinfo;
  if (Verdict v = embedded_size_agrees("JPEG", c.image_width, c.image_height, f);
      v.status != QXR_OK) {
    return v;
  }
  if (c.jpeg_color_space == JCS_CMYK || c.jpeg_color_space == JCS_YCCK) {
    return {QXR_REFUSED,
            "the embedded JPEG image is in CMYK, which this reader does not turn into RGB"};
  }
  if (c.jpeg_color_space != JCS_GRAYSCALE && c.jpeg_color_space != JCS_YCbCr &&
      c.jpeg_color_space != JCS_RGB) {
    return {QXR_REFUSED, "the embedded JPEG image's " + std::to_string(c.num_components) +
                             " components are in no colour space this reader turns into RGB"};
  }
  if (Verdict v = start_rows(f, 24, true, false, out); v.status != QXR_OK) return v;
  if (!start(&job) || c.output_components != 3 || c.output_width != width) {
    if (Verdict v = unreadable(); v.status != QXR_OK) return v;
    if (job.message[0] == '\0') {
      std::snprintf(job.message, sizeof job.message, "its colours cannot be turned into RGB");
    }
    job.good_rows = 0;
    damaged_from(job, f, out);
    return {};
  }
  std::vector<uint8_t> rgb(size_t{c.output_width} * 3);
  std::vector<uint8_t> row(stored_row_length(out), 0);
  bool unwritable = false;
  const bool whole = read_rows(&job, &out, rgb.data(), row.data(), &unwritable);
  if (unwritable) return rows_unwritable();
  if (Verdict v = unreadable(); v.status != QXR_OK) return v;
  if (!whole && !job.damaged) {
    job.damaged = true;
    job.good_rows = c.output_scanline;
  }
  if (job.damaged) damaged_from(job, f, out);
  return {};
}

}  // namespace qx::read

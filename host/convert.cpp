// qxhost convert: the module's calling order for one image, bands to the
// writer. Uncompressed bands come down the picture and stream straight
// out; run-length bands come up it, so those rows are held until all are
// in.
#include <qx2bmp/platform.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "format/bitmap.h"
#include "host/commands.h"
#include "host/output_file.h"
#include "host/progress.h"
#include "host/rle_scan.h"
#include "host/writers.h"

namespace qx::host {
namespace {

constexpr uint32_t kDefaultBandBytes = 1u << 20;
// However many rows --band asks for, an uncompressed conversion stays far
// below 64 MiB, and a band's bytes inside the progress record's 32 bits.
constexpr uint32_t kMaxBandBytes = 1u << 24;

enum class Outcome { done, interrupted, failed };

struct Geometry {
  uint32_t width;
  uint32_t height;
  uint16_t row_length;
};

struct Job {
  const Reader& reader;
  const Options& options;
  const OpenImage& image;
  Geometry g;
  Coverage coverage;
  uint32_t band;
  ImageSink& sink;
  std::string error;  // for Outcome::failed
};

void print_debug_text(const char* text, void* /*context*/) {
  // The module's texts begin with a line break of their own.
  while (*text == '\r' || *text == '\n') ++text;
  std::fprintf(stderr, "qxhost: debugger: %s\n", text);
}

uint32_t band_rows(const Options& o, const Geometry& g) {
  uint32_t rows = o.band != 0 ? o.band : std::max<uint32_t>(1, kDefaultBandBytes / g.row_length);
  rows = std::min(rows, std::max<uint32_t>(1, kMaxBandBytes / g.row_length));
  return std::min(rows, g.height);
}

Outcome module_failed(Job& job) {
  job.error = module_message(job.reader);
  return Outcome::failed;
}

Outcome output_failed(Job& job) {
  job.error = "cannot write " + job.options.out + ": " +
              (job.sink.error.empty() ? std::string(std::strerror(errno)) : job.sink.error);
  return Outcome::failed;
}

// Stored rows count from the bottom: picture row y (0 at the top) is stored
// row height - 1 - y.
bool write_stored_row(Job& job, const uint8_t* row, uint32_t stored) {
  return sink_row(job.sink, row, valid_pixels(job.coverage, stored, job.g.width));
}

// QXDLOPEN, then bands down the picture; the top row of a band is its last
// slot.
Outcome stream_uncompressed(Job& job) {
  const Geometry& g = job.g;
  if (job.reader.open(job.image.image, 0) != ST_OK) return module_failed(job);
  std::vector<uint8_t> band(size_t{job.band} * g.row_length);
  ProgressRecord record{};
  for (uint32_t top = 0; top < g.height;) {
    const auto rows = static_cast<uint16_t>(std::min(job.band, g.height - top));
    // Rows the file does not hold keep what the buffer held: zeros.
    std::fill(band.begin(), band.end(), 0);
    progress_band(record, top, rows, g.row_length);
    const uint16_t status =
        job.reader.read_rows(job.image.image, band.data(), rows, g.row_length, 0, &record);
    if (status == ST_ABORTED || interrupt_signal() != 0) return Outcome::interrupted;
    if (status != ST_OK) return module_failed(job);
    for (uint32_t slot = rows; slot-- > 0;) {
      const uint32_t y = top + (rows - 1 - slot);
      if (!write_stored_row(job, band.data() + size_t{slot} * g.row_length, g.height - 1 - y)) {
        return output_failed(job);
      }
    }
    top += rows;
    progress_set_rows(top);
  }
  return Outcome::done;
}

// QXDLSET_ROW(0), then bands up the picture, each band's lowest row first,
// straight into the held picture; then the rows go out top first.
Outcome hold_run_length(Job& job) {
  const Geometry& g = job.g;
  std::vector<uint8_t> picture;
  try {
    picture.assign(size_t{g.row_length} * g.height, 0);
  } catch (const std::bad_alloc&) {
    job.error =
        "cannot hold the decoded picture: " + std::to_string(size_t{g.row_length} * g.height) +
        " bytes";
    return Outcome::failed;
  }
  if (job.reader.set_row(job.image.image, 0) != ST_OK) return module_failed(job);
  ProgressRecord record{};
  for (uint32_t bottom = 0; bottom < g.height;) {
    const auto rows = static_cast<uint16_t>(std::min(job.band, g.height - bottom));
    progress_band(record, bottom, rows, g.row_length);
    uint8_t* dest = picture.data() + size_t{bottom} * g.row_length;
    const uint16_t status =
        job.reader.read_rows(job.image.image, dest, rows, g.row_length, 0, &record);
    if (status == ST_ABORTED || interrupt_signal() != 0) return Outcome::interrupted;
    if (status != ST_OK) return module_failed(job);
    bottom += rows;
    progress_set_rows(bottom);
  }
  progress_stop(true);
  progress_start("writing", g.height, !job.options.quiet && ::isatty(STDERR_FILENO) == 1);
  for (uint32_t y = 0; y < g.height; ++y) {
    const uint32_t stored = g.height - 1 - y;
    if (!write_stored_row(job, picture.data() + size_t{stored} * g.row_length, stored)) {
      return output_failed(job);
    }
    if (interrupt_signal() != 0) return Outcome::interrupted;
    progress_set_rows(y + 1);
  }
  return Outcome::done;
}

PixelLayout layout_for(const BitmapFacts& f, const OpenImage& image, const Coverage& coverage,
                       OutputFormat format) {
  PixelLayout l;
  l.width = static_cast<uint32_t>(f.width);
  l.height = static_cast<uint32_t>(f.height);
  l.bit_count = f.bit_count;
  if (f.bit_count > 8) return l;
  // The RGBQUAD entries after the module's 40-byte header; the rest stay
  // black.
  using namespace format;
  const auto* table = static_cast<const uint8_t*>(image.head.header) + info_header::kLength;
  const uint32_t entries = palette_entries(f);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* quad = table + kQuadSize * i;
    l.palette[i] = {quad[kRed], quad[kGreen], quad[kBlue]};
  }
  l.indexed = format == OutputFormat::png;
  if (!coverage.complete) {
    // Missing pixels need an index that shows black; without one the PNG
    // is written as RGB.
    const uint32_t size = 1u << f.bit_count;
    uint32_t i = 0;
    while (i < size && (l.palette[i].red | l.palette[i].green | l.palette[i].blue) != 0) ++i;
    if (i < size) {
      l.black_index = static_cast<uint8_t>(i);
    } else {
      l.indexed = false;
    }
  }
  return l;
}

std::string truncation_text(const BitmapFacts& f, const Coverage& c, const RleScan* scan) {
  const auto height = static_cast<uint64_t>(f.height);
  if (scan == nullptr) {
    const uint64_t needed = true_row_length(f.width, f.bit_count) * height;
    return "the pixel data needs " + std::to_string(needed) + " bytes from byte " +
           std::to_string(pixel_start(f)) + ", but the file holds only " +
           std::to_string(needed - c.missing_bytes) + " of them (" +
           std::to_string(c.missing_bytes) + " bytes missing; " +
           std::to_string(height - c.full_rows) + " of " + std::to_string(height) +
           " rows incomplete)";
  }
  std::string text = "the run-length data ends after " + std::to_string(scan->rows_ended) + " of " +
                     std::to_string(height) + " rows (" +
                     std::to_string(height - scan->rows_ended) + " rows missing)";
  if (scan->early_end_of_bitmap) {
    text +=
        "; it has an end-of-bitmap escape before the last row, and this reader decodes "
        "every row from the stream";
  }
  return text;
}

Outcome run_job(Job& job, const BitmapFacts& f) {
  const bool shown = !job.options.quiet && ::isatty(STDERR_FILENO) == 1;
  progress_start(is_run_length(f) ? "decoding" : "converting", job.g.height, shown);
  const Outcome outcome = is_run_length(f) ? hold_run_length(job) : stream_uncompressed(job);
  progress_stop(outcome == Outcome::done);
  return outcome;
}

// Everything decided from the file's own bytes before the module decodes:
// refusals, the completeness check and the warnings. Answers kExitOk to go
// on.
int check_file(const Options& o, const BitmapFacts& f, Coverage& coverage) {
  Verdict verdict = check_before_module(f);
  // Without a file header the module answers with its own read error.
  if (verdict.status == kExitOk && f.has_file_header) verdict = check_for_decoding(f, o.max_pixels);
  if (verdict.status != kExitOk) {
    say(o.file, verdict.message);
    return verdict.status;
  }
  if (!f.has_file_header) return kExitOk;

  RleScan scan;
  if (is_run_length(f)) {
    std::string error;
    if (!scan_rle(o.file, f, scan, error)) {
      say(o.file, "cannot read: " + error);
      return kExitFailed;
    }
    coverage = scan.coverage;
  } else {
    coverage = uncompressed_coverage(f);
  }
  if (!coverage.complete) {
    const std::string text = truncation_text(f, coverage, is_run_length(f) ? &scan : nullptr);
    if (!o.partial) {
      say(o.file, "truncated: " + text + "; --partial converts it anyway, the missing rows black");
      return kExitFailed;
    }
    warn(o.file, "truncated: " + text + "; the missing rows show black");
  }
  if (scan.deltas_decoded != 0 || scan.delta_escapes != 0) {
    const uint32_t deltas = scan.delta_escapes != 0 ? scan.delta_escapes : scan.deltas_decoded;
    warn(o.file, "the run-length data holds " + std::to_string(deltas) +
                     " delta escapes; this reader ends the row at each delta instead of moving "
                     "on, so the picture does not show as its author meant");
  }
  return kExitOk;
}

int convert_with(const Reader& reader, const Options& o) {
  BitmapFacts f;
  if (!read_facts_for(o, reader, f)) return kExitFailed;
  Coverage coverage;
  if (const int status = check_file(o, f, coverage); status != kExitOk) return status;

  OpenImage image;
  std::string error;
  if (!start_image(reader, o.file, static_cast<int32_t>(o.offset), image, error)) {
    say(o.file, error);
    return kExitFailed;
  }
  const DibFields d = dib_fields(image);
  if (d.width != f.width || d.height != f.height || d.bit_count != f.bit_count) {
    say(o.file, "the module's DIB header (" + std::to_string(d.width) + " x " +
                    std::to_string(d.height) + ", " + std::to_string(d.bit_count) +
                    " bits) disagrees with the file's (" + std::to_string(f.width) + " x " +
                    std::to_string(f.height) + ", " + std::to_string(f.bit_count) + " bits)");
    finish_image(reader, image);
    return kExitFailed;
  }

  const OutputFormat format = format_for(o.out);
  OutputFile out;
  if (!output_create(out, o.out, error)) {
    say(o.file, error);
    finish_image(reader, image);
    return kExitFailed;
  }
  ImageSink sink;
  const Geometry g{static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height),
                   static_cast<uint16_t>(true_row_length(f.width, f.bit_count))};
  Job job{reader, o, image, g, coverage, band_rows(o, g), sink, ""};
  Outcome outcome = sink_begin(sink, out.file, format, layout_for(f, image, coverage, format))
                        ? run_job(job, f)
                        : output_failed(job);
  if (outcome == Outcome::done && !sink_end(sink)) outcome = output_failed(job);
  sink_release(sink);
  finish_image(reader, image);

  if (outcome == Outcome::done && interrupt_signal() != 0) outcome = Outcome::interrupted;
  if (outcome == Outcome::done && !output_commit(out, error)) {
    job.error = error;
    outcome = Outcome::failed;
  }
  if (outcome != Outcome::done) output_abandon(out);
  switch (outcome) {
    case Outcome::done:
      return kExitOk;
    case Outcome::interrupted:
      say(o.file, o.out == "-" ? "interrupted" : "interrupted; no output written");
      return 128 + interrupt_signal();
    case Outcome::failed:
      say(o.file, job.error);
      return kExitFailed;
  }
  return kExitFailed;
}

}  // namespace

int run_convert(const Options& o) {
  Reader reader;
  if (!load_reader_for(o, reader)) return kExitFailed;
  install_interrupt_handlers();
  if (o.debug) QxSetDebugSink(print_debug_text, nullptr);
  const int status = convert_with(reader, o);
  if (o.debug) QxSetDebugSink(nullptr, nullptr);
  unload_reader(reader);
  return status;
}

}  // namespace qx::host

// qxhost convert: OUT decided and IN opened once, then the module's calling
// order for one image, bands to the writer. Uncompressed bands come down
// the picture and stream straight out; run-length bands come up it, so
// those rows are held until all are in.
#include <qx2bmp/platform.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "format/bitmap.h"
#include "host/commands.h"
#include "host/output_file.h"
#include "host/progress.h"
#include "host/rle_scan.h"
#include "host/signals.h"
#include "host/writers.h"

namespace qx::host {
namespace {

constexpr uint32_t kDefaultBandBytes = 1u << 20;
// However many rows --band asks for, an uncompressed conversion stays far
// below 64 MiB, and a band's bytes inside the progress record's 32 bits.
constexpr uint32_t kMaxBandBytes = 1u << 24;

struct Geometry {
  uint32_t width;
  uint32_t height;
  uint16_t row_length;
};

struct Job {
  const Reader& reader;
  const Options& options;
  const Input& in;
  const OpenImage& image;
  Geometry g;
  Coverage coverage;
  uint32_t band;
  ImageSink& sink;
  std::string error;          // why it failed
  bool output_error = false;  // said of OUT rather than of IN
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

bool module_failed(Job& job) {
  job.error = module_message(job.reader);
  return false;
}

bool output_failed(Job& job) {
  const std::string reason = job.sink.write_error != 0 ? std::strerror(job.sink.write_error)
                             : !job.sink.error.empty() ? job.sink.error
                                                       : std::strerror(EIO);
  job.error = "cannot write: " + reason;
  job.output_error = true;
  return false;
}

// The module reads IN through its own handle and reports no short read: a
// file cut short meanwhile shows only as a smaller size.
bool input_unchanged(Job& job) {
  const int64_t size = QxFileSize(job.image.file);
  if (size >= 0 && static_cast<uint64_t>(size) >= job.in.size) return true;
  job.error = "the file shrank from " + std::to_string(job.in.size) + " to " +
              std::to_string(std::max<int64_t>(size, 0)) +
              " bytes while it was converted; its rows cannot be trusted";
  return false;
}

// Stored rows count from the bottom: picture row y (0 at the top) is stored
// row height - 1 - y.
bool write_stored_row(Job& job, const uint8_t* row, uint32_t stored) {
  return sink_row(job.sink, row, valid_pixels(job.coverage, stored, job.g.width)) ||
         output_failed(job);
}

// QXDLOPEN, then bands down the picture; the top row of a band is its last
// slot.
bool stream_uncompressed(Job& job) {
  const Geometry& g = job.g;
  if (job.reader.open(job.image.image, 0) != ST_OK) return module_failed(job);
  std::vector<uint8_t> band(size_t{job.band} * g.row_length);
  ProgressRecord record{};
  for (uint32_t top = 0; top < g.height;) {
    const auto rows = static_cast<uint16_t>(std::min(job.band, g.height - top));
    // Rows the file does not hold keep what the buffer held: zeros.
    std::fill(band.begin(), band.end(), 0);
    progress_band(record, top, rows, g.row_length);
    if (job.reader.read_rows(job.image.image, band.data(), rows, g.row_length, 0, &record) !=
        ST_OK) {
      return module_failed(job);
    }
    if (!input_unchanged(job)) return false;
    for (uint32_t slot = rows; slot-- > 0;) {
      const uint32_t y = top + (rows - 1 - slot);
      if (!write_stored_row(job, band.data() + size_t{slot} * g.row_length, g.height - 1 - y)) {
        return false;
      }
    }
    top += rows;
    progress_set_rows(top);
  }
  return true;
}

// QXDLSET_ROW(0), then bands up the picture, each band's lowest row first,
// straight into the held picture; then the rows go out top first.
bool hold_run_length(Job& job) {
  const Geometry& g = job.g;
  std::vector<uint8_t> picture;
  try {
    picture.assign(size_t{g.row_length} * g.height, 0);
  } catch (const std::bad_alloc&) {
    job.error =
        "cannot hold the decoded picture: " + std::to_string(size_t{g.row_length} * g.height) +
        " bytes";
    return false;
  }
  if (job.reader.set_row(job.image.image, 0) != ST_OK) return module_failed(job);
  ProgressRecord record{};
  for (uint32_t bottom = 0; bottom < g.height;) {
    const auto rows = static_cast<uint16_t>(std::min(job.band, g.height - bottom));
    progress_band(record, bottom, rows, g.row_length);
    uint8_t* dest = picture.data() + size_t{bottom} * g.row_length;
    if (job.reader.read_rows(job.image.image, dest, rows, g.row_length, 0, &record) != ST_OK) {
      return module_failed(job);
    }
    bottom += rows;
    progress_set_rows(bottom);
  }
  if (!input_unchanged(job)) return false;
  progress_stop(true);
  progress_start("writing", g.height, !job.options.quiet && ::isatty(STDERR_FILENO) == 1);
  for (uint32_t y = 0; y < g.height; ++y) {
    const uint32_t stored = g.height - 1 - y;
    if (!write_stored_row(job, picture.data() + size_t{stored} * g.row_length, stored)) {
      return false;
    }
    progress_set_rows(y + 1);
  }
  return true;
}

// The palette comes from the module's header block, bounded by its size.
PixelLayout layout_for(const Geometry& g, const DibFields& d, const Coverage& coverage,
                       OutputFormat format) {
  using namespace format;
  PixelLayout l;
  l.width = g.width;
  l.height = g.height;
  l.bit_count = d.bit_count;
  if (d.bit_count > 8) return l;
  // Entries the block does not hold stay black.
  for (uint32_t i = 0; i < d.entries; ++i) {
    const uint8_t* quad = d.table + kQuadSize * i;
    l.palette[i] = {quad[kRed], quad[kGreen], quad[kBlue]};
  }
  l.indexed = format == OutputFormat::png;
  if (!coverage.complete) {
    // Missing pixels need an index that shows black; without one the PNG
    // is written as RGB.
    const uint32_t size = 1u << d.bit_count;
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

// Everything decided from the file's own bytes before the module decodes:
// refusals, the completeness check and the warnings. Answers kExitOk to go
// on.
int check_file(const Options& o, const Input& in, const BitmapFacts& f, Coverage& coverage) {
  const std::string label = input_label(o.file);
  Verdict verdict = check_before_module(f);
  // Without a file header the module answers with its own read error.
  if (verdict.status == kExitOk && f.has_file_header) verdict = check_for_decoding(f, o.max_pixels);
  if (verdict.status != kExitOk) {
    say(label, verdict.message);
    return verdict.status;
  }
  if (!f.has_file_header) return kExitOk;

  RleScan scan;
  if (is_run_length(f)) {
    std::string error;
    if (!scan_rle(in, f, scan, error)) {
      say(label, "cannot read: " + error);
      return kExitFailed;
    }
    coverage = scan.coverage;
  } else {
    coverage = uncompressed_coverage(f);
  }
  if (!coverage.complete) {
    const std::string text = truncation_text(f, coverage, is_run_length(f) ? &scan : nullptr);
    if (!o.partial) {
      say(label, "truncated: " + text + "; --partial converts it anyway, the missing rows black");
      return kExitFailed;
    }
    // What a short file claims is written whole: bounded like a held picture.
    const uint64_t pixels = static_cast<uint64_t>(f.width) * static_cast<uint64_t>(f.height);
    if (pixels > o.max_pixels) {
      say(label, "truncated, and the picture it claims would hold " + std::to_string(pixels) +
                     " pixels, more than the " + std::to_string(o.max_pixels) +
                     " that --max-pixels allows");
      return kExitRefused;
    }
    warn(label, "truncated: " + text + "; the missing rows show black");
  }
  if (scan.deltas_decoded != 0 || scan.delta_escapes != 0) {
    const uint32_t deltas = scan.delta_escapes != 0 ? scan.delta_escapes : scan.deltas_decoded;
    warn(label, "the run-length data holds " + std::to_string(deltas) +
                    " delta escapes; this reader ends the row at each delta instead of moving "
                    "on, so the picture does not show as its author meant");
  }
  return kExitOk;
}

// The output format: --format, else OUT's extension, else PNG for a stream.
bool choose_format(const Options& o, OutputFormat& format) {
  if (o.format) {
    format = *o.format;
    return true;
  }
  if (const auto named = format_for_name(o.out)) {
    format = *named;
    return true;
  }
  if (output_is_a_stream(o.out)) {
    format = OutputFormat::png;
    return true;
  }
  // `convert a.bmp a.bmp` is told what it really is.
  struct stat in {
  }, out{};
  if (::stat(o.file.c_str(), &in) == 0 && ::stat(o.out.c_str(), &out) == 0 &&
      in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    say(input_label(o.file), "OUT " + o.out + " is this same file; nothing converted");
    return false;
  }
  say(output_label(o.out),
      "cannot tell the output format from its name: give it the extension .png, .ppm, .pnm or "
      ".pam, or say --format png, ppm or pam");
  return false;
}

// Why a conversion stopped, said of IN or of OUT.
struct Failure {
  std::string name;
  std::string text;
};

// Decodes the open image into the open output.
Failure decode(const Reader& reader, const Options& o, const Input& in, const BitmapFacts& f,
               const Coverage& coverage, const OpenImage& image, OutputFile& out,
               OutputFormat format) {
  const std::string label = input_label(o.file);
  const DibFields d = dib_fields(image, f.header_size == format::core_header::kLength);
  if (d.width != f.width || d.height != f.height || d.bit_count != f.bit_count) {
    return {label, "the module's DIB header (" + std::to_string(d.width) + " x " +
                       std::to_string(d.height) + ", " + std::to_string(d.bit_count) +
                       " bits) disagrees with the file's (" + std::to_string(f.width) + " x " +
                       std::to_string(f.height) + ", " + std::to_string(f.bit_count) + " bits)"};
  }
  ImageSink sink;
  const Geometry g{static_cast<uint32_t>(f.width), static_cast<uint32_t>(f.height),
                   static_cast<uint16_t>(true_row_length(f.width, f.bit_count))};
  Job job{reader, o, in, image, g, coverage, band_rows(o, g), sink, "", false};
  bool done =
      sink_begin(sink, out.file, format, layout_for(g, d, coverage, format)) || output_failed(job);
  if (done) {
    progress_start(is_run_length(f) ? "decoding" : "converting", g.height,
                   !o.quiet && ::isatty(STDERR_FILENO) == 1);
    done = is_run_length(f) ? hold_run_length(job) : stream_uncompressed(job);
    progress_stop(done);
    done = done && (sink_end(sink) || output_failed(job));
  }
  sink_release(sink);
  if (done) return {};
  return {job.output_error ? output_label(o.out) : label, job.error};
}

// IN's checks, the module's image and the decoding, into OUT made ready.
int convert_into(const Reader& reader, const Options& o, Input& in, OutputFile& out,
                 OutputFormat format) {
  const std::string label = input_label(o.file);
  BitmapFacts f;
  if (!read_facts_for(o, reader, in, f)) return kExitFailed;
  if (const std::string text = not_a_bitmap(f); !text.empty()) {
    say(label, text);
    return kExitRefused;
  }
  Coverage coverage;
  if (const int status = check_file(o, in, f, coverage); status != kExitOk) return status;
  OpenImage image;
  std::string error;
  if (!start_image(reader, in, static_cast<int32_t>(o.offset), image, error)) {
    say(label, error);
    return kExitFailed;
  }
  const Failure failure = decode(reader, o, in, f, coverage, image, out, format);
  finish_image(reader, image);
  if (!failure.text.empty()) {
    say(failure.name, failure.text);
    return kExitFailed;
  }
  bool kept = false;
  if (!output_commit(out, kept, error)) {
    say(output_label(o.out), error);
    return kExitFailed;
  }
  if (kept) say(output_label(o.out), "appeared meanwhile; left as it is (--no-clobber)");
  return kExitOk;
}

int convert_with(const Reader& reader, const Options& o) {
  const std::string label = input_label(o.file);
  OutputFormat format;
  if (!choose_format(o, format)) return kExitRefused;
  Input in;
  if (!open_input_for(o, in)) return kExitFailed;

  OutputFile out;
  std::string error;
  int status = kExitOk;
  switch (output_prepare(o.out, in, o.no_clobber, out, error)) {
    case Prepared::ready: {
      const bool replaced = out.temporary;
      set_signal_message("qxhost: " + label +
                         (replaced ? ": interrupted; no output written\n" : ": interrupted\n"));
      status = convert_into(reader, o, in, out, format);
      if (status != kExitOk) output_abandon(out);
      set_signal_message("");
      break;
    }
    case Prepared::kept:
      say(output_label(o.out), "exists; left as it is (--no-clobber)");
      break;
    case Prepared::same_as_input:
      say(label, "OUT " + o.out + " is this same file; nothing converted");
      status = kExitRefused;
      break;
    case Prepared::failed:
      say(output_label(o.out), error);
      status = kExitFailed;
      break;
  }
  close_input(in);
  return status;
}

}  // namespace

int run_convert(const Options& o) {
  install_signal_handlers();
  Reader reader;
  if (!load_reader_for(o, reader)) return kExitFailed;
  if (o.debug) QxSetDebugSink(print_debug_text, nullptr);
  const int status = convert_with(reader, o);
  if (o.debug) QxSetDebugSink(nullptr, nullptr);
  unload_reader(reader);
  return status;
}

}  // namespace qx::host

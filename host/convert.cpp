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
#include "host/presentation.h"
#include "host/progress.h"
#include "host/rle_scan.h"
#include "host/signals.h"
#include "host/workers.h"
#include "host/writers.h"

namespace qx::host {
namespace {

constexpr uint32_t kDefaultBandBytes = 1u << 20;
// However many rows --band asks for, an uncompressed conversion stays far
// below 64 MiB, and a band's bytes inside the progress record's 32 bits.
constexpr uint32_t kMaxBandBytes = 1u << 24;

struct Job {
  const Reader& reader;
  const Options& options;
  Input& in;
  const BitmapFacts& f;
  const Presentation& p;
  const Coverage& coverage;
  const RleRewrite* rewrite;  // run-length data shown rewritten, with its skipped pixels
  uint32_t band;
  ImageSink& sink;
  int16_t size_probe = 0;     // a handle on IN, to see it shrink
  std::string error;          // why it failed
  bool output_error = false;  // said of OUT rather than of IN
};

void print_debug_text(const char* text, void* /*context*/) {
  // The module's texts begin with a line break of their own.
  while (*text == '\r' || *text == '\n') ++text;
  std::fprintf(stderr, "qxhost: debugger: %s\n", text);
}

uint32_t band_rows(const Options& o, uint64_t row_length, uint32_t height) {
  uint64_t rows = o.band != 0 ? o.band : std::max<uint64_t>(1, kDefaultBandBytes / row_length);
  rows = std::min<uint64_t>(rows, std::max<uint64_t>(1, kMaxBandBytes / row_length));
  return static_cast<uint32_t>(std::min<uint64_t>(rows, height));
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
  const int64_t size = QxFileSize(job.size_probe);
  if (size >= 0 && static_cast<uint64_t>(size) >= job.in.size) return true;
  job.error = "the file shrank from " + std::to_string(job.in.size) + " to " +
              std::to_string(std::max<int64_t>(size, 0)) +
              " bytes while it was converted; its rows cannot be trusted";
  return false;
}

// `file_row` counts the rows as the file stores them: from the bottom of
// the picture, or from its top in a top-down file.
bool write_stored_row(Job& job, const uint8_t* row, uint32_t file_row) {
  const uint8_t* skipped = nullptr;
  if (job.rewrite != nullptr && job.rewrite->skipped_pixels != 0) {
    skipped = job.rewrite->skipped.data() + size_t{file_row} * job.rewrite->skipped_row_bytes;
  }
  return sink_row(job.sink, row,
                  valid_pixels(job.coverage, file_row,
                               job.f.width > 0 ? static_cast<uint32_t>(job.f.width) : 0),
                  skipped) ||
         output_failed(job);
}

// The module's DIB header for a shown image must be the picture qxhost
// asked for.
bool header_agrees(Job& job, const OpenImage& image, uint32_t width, uint32_t height) {
  const DibFields d = dib_fields(image, job.p.as_is && job.f.kind == HeaderKind::core);
  if (d.width == static_cast<int64_t>(width) && d.height == static_cast<int64_t>(height) &&
      d.bit_count == job.f.bit_count) {
    return true;
  }
  job.error = "the module's DIB header (" + std::to_string(d.width) + " x " +
              std::to_string(d.height) + ", " + std::to_string(d.bit_count) +
              " bits) disagrees with the file's (" + std::to_string(width) + " x " +
              std::to_string(height) + ", " + std::to_string(job.f.bit_count) + " bits)";
  return false;
}

void unshow_all(const Reader& reader, std::vector<ShownImage>& tiles) {
  for (ShownImage& t : tiles) unshow(reader, t);
  tiles.clear();
}

// Every tile of one group of rows, each its own image in the module.
bool show_group(Job& job, uint32_t group, std::vector<ShownImage>& tiles) {
  tiles.assign(job.p.grid.columns, ShownImage{});
  for (uint32_t c = 0; c < job.p.grid.columns; ++c) {
    if (!show_tile(job.reader, job.f, job.p, job.in, c, group, tiles[c], job.error) ||
        !header_agrees(job, tiles[c].image, tile_pixels(job.f, job.p, c),
                       group_height(job.p, group))) {
      unshow_all(job.reader, tiles);
      return false;
    }
  }
  if (job.p.as_is) job.size_probe = tiles[0].image.file;
  return true;
}

// One group's rows, in bands down the picture. A bottom-up tile is read
// from QXDLOPEN on, each band's top row in its last slot; a top-down one is
// stored upside down for the module, so each band is placed by QXDLSET_ROW
// and comes top row first.
bool stream_group(Job& job, std::vector<ShownImage>& tiles, uint32_t group) {
  const Presentation& p = job.p;
  const bool top_down = is_top_down(job.f);
  const uint32_t first = group_first_row(p, group);
  const uint32_t rows_here = group_height(p, group);
  const uint32_t columns = p.grid.columns;
  std::vector<std::vector<uint8_t>> bands(columns);
  for (uint32_t c = 0; c < columns; ++c) {
    bands[c].resize(size_t{job.band} * tile_row_length(job.f, p, c));
    if (!top_down && job.reader.open(tiles[c].image.image, 0) != ST_OK) return module_failed(job);
  }
  std::vector<uint8_t> joined(columns > 1 ? p.row_length : 0);
  ProgressRecord record{};
  for (uint32_t top = 0; top < rows_here;) {
    const auto rows = static_cast<uint16_t>(std::min(job.band, rows_here - top));
    for (uint32_t c = 0; c < columns; ++c) {
      const uint32_t length = tile_row_length(job.f, p, c);
      const uint16_t image = tiles[c].image.image;
      // Rows the file does not hold keep what the buffer held: zeros.
      std::fill(bands[c].begin(), bands[c].end(), 0);
      if (top_down &&
          job.reader.set_row(image, static_cast<uint16_t>(rows_here - top - rows)) != ST_OK) {
        return module_failed(job);
      }
      progress_band(record, first + top, rows, static_cast<uint16_t>(length));
      if (job.reader.read_rows(image, bands[c].data(), rows, static_cast<uint16_t>(length), 0,
                               &record) != ST_OK) {
        return module_failed(job);
      }
    }
    if (!input_unchanged(job)) return false;
    for (uint32_t k = 0; k < rows; ++k) {
      const uint32_t slot = top_down ? k : rows - 1u - k;
      const uint8_t* row = bands[0].data() + size_t{slot} * tile_row_length(job.f, p, 0);
      if (columns > 1) {
        for (uint32_t c = 0; c < columns; ++c) {
          const uint32_t length = tile_row_length(job.f, p, c);
          std::memcpy(joined.data() + tile_row_offset(job.f, p, c),
                      bands[c].data() + size_t{slot} * length, length);
        }
        row = joined.data();
      }
      const uint32_t y = first + top + k;
      if (!write_stored_row(job, row, top_down ? y : p.height - 1 - y)) return false;
    }
    top += rows;
    progress_set_rows(first + top);
  }
  return true;
}

bool stream_uncompressed(Job& job, std::vector<ShownImage>& tiles) {
  for (uint32_t group = 0; group < job.p.grid.groups; ++group) {
    if (group != 0 && !show_group(job, group, tiles)) return false;
    const bool done = stream_group(job, tiles, group);
    unshow_all(job.reader, tiles);
    if (!done) return false;
  }
  return true;
}

// QXDLSET_ROW(0), then bands up the picture, each band's lowest row first,
// straight into the held picture; then the rows go out top first.
bool hold_run_length(Job& job, const OpenImage& image) {
  const uint32_t height = job.p.height;
  const auto row_length = static_cast<uint32_t>(job.p.row_length);
  std::vector<uint8_t> picture;
  try {
    picture.assign(size_t{row_length} * height, 0);
  } catch (const std::bad_alloc&) {
    job.error = "cannot hold the decoded picture: " + std::to_string(size_t{row_length} * height) +
                " bytes";
    return false;
  }
  if (job.reader.set_row(image.image, 0) != ST_OK) return module_failed(job);
  ProgressRecord record{};
  for (uint32_t bottom = 0; bottom < height;) {
    const auto rows = static_cast<uint16_t>(std::min(job.band, height - bottom));
    progress_band(record, bottom, rows, static_cast<uint16_t>(row_length));
    uint8_t* dest = picture.data() + size_t{bottom} * row_length;
    if (job.reader.read_rows(image.image, dest, rows, static_cast<uint16_t>(row_length), 0,
                             &record) != ST_OK) {
      return module_failed(job);
    }
    bottom += rows;
    progress_set_rows(bottom);
  }
  if (!input_unchanged(job)) return false;
  progress_stop(true);
  progress_start("writing", height, !job.options.quiet && ::isatty(STDERR_FILENO) == 1);
  for (uint32_t y = 0; y < height; ++y) {
    const uint32_t stored = height - 1 - y;
    if (!write_stored_row(job, picture.data() + size_t{stored} * row_length, stored)) {
      return false;
    }
    progress_set_rows(y + 1);
  }
  return true;
}

// The palette comes from the module's header block, bounded by its size.
PixelLayout layout_for(const BitmapFacts& f, const Presentation& p, const DibFields& d,
                       const Coverage& coverage, const RleRewrite* rewrite, OutputFormat format) {
  using namespace format;
  PixelLayout l;
  l.width = static_cast<uint32_t>(f.width);
  l.height = p.height;
  l.bit_count = f.bit_count;
  l.pixels = pixel_format(f);
  l.alpha = l.pixels.has_alpha || (rewrite != nullptr && rewrite->skipped_pixels != 0);
  l.x_pels_per_meter = f.x_pels_per_meter;
  l.y_pels_per_meter = f.y_pels_per_meter;
  l.srgb = f.colour_space == colour_space::kSrgb || f.colour_space == colour_space::kWindows;
  l.srgb_intent = static_cast<int>(icc_intent(f.intent));
  if (d.bit_count > 8) return l;
  // Entries the block does not hold stay black.
  for (uint32_t i = 0; i < d.entries; ++i) {
    const uint8_t* quad = d.table + kQuadSize * i;
    l.palette[i] = {quad[kRed], quad[kGreen], quad[kBlue]};
  }
  l.indexed = format == OutputFormat::png && !l.alpha;
  if (!coverage.complete && l.indexed) {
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

// An ICC profile the file embeds, for PNG's iCCP; says why when it cannot
// be had.
bool read_profile(Input& in, const BitmapFacts& f, std::vector<uint8_t>& profile,
                  std::string& why) {
  constexpr uint32_t kMaxProfile = 16u << 20;
  const uint64_t at = f.offset + format::kInfoHeaderAt + f.profile_data;
  if (f.profile_size == 0 || f.profile_size > kMaxProfile || at + f.profile_size > f.file_size ||
      at > INT32_MAX) {
    why = "its embedded colour profile (" + std::to_string(f.profile_size) + " bytes at byte " +
          std::to_string(at) + ") lies outside the file or is too large; it is left out";
    return false;
  }
  profile.assign(f.profile_size, 0);
  _llseek(in.file, static_cast<int32_t>(at), 0);
  size_t done = 0;
  while (done < profile.size()) {
    const auto want = static_cast<uint16_t>(std::min<size_t>(profile.size() - done, 32768));
    const int32_t got = _lread(in.file, profile.data() + done, want);
    if (got <= 0) {
      why = "its embedded colour profile cannot be read; it is left out";
      profile.clear();
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

std::string truncation_text(const BitmapFacts& f, const Coverage& c) {
  const uint64_t height = picture_height(f);
  if (!is_run_length(f)) {
    const uint64_t needed = true_row_length(f.width, f.bit_count) * height;
    return "the pixel data needs " + std::to_string(needed) + " bytes from byte " +
           std::to_string(pixel_start(f)) + ", but the file holds only " +
           std::to_string(needed - c.missing_bytes) + " of them (" +
           std::to_string(c.missing_bytes) + " bytes missing; " +
           std::to_string(height - c.full_rows) + " of " + std::to_string(height) +
           " rows incomplete)";
  }
  return "the run-length data ends after " + std::to_string(c.full_rows) + " of " +
         std::to_string(height) + " rows (" + std::to_string(height - c.full_rows) +
         " rows missing)";
}

// What the file's own bytes decide before the module decodes.
struct Decision {
  Coverage coverage;
  bool rewritten = false;  // run-length data shown rewritten
  RleRewrite rewrite;
};

// What check_file found to say: why it stopped, and warnings.
struct Findings {
  std::string message;
  std::vector<std::string> warnings;
};

int stop(Findings& findings, int status, std::string message) {
  findings.message = std::move(message);
  return status;
}

// Everything decided from the file's own bytes before the module decodes:
// refusals, the completeness check and the warnings. Answers kExitOk to go
// on.
int check_file(const Options& o, const Input& in, const BitmapFacts& f, Decision& decision,
               Findings& findings) {
  Verdict verdict = check_before_module(f);
  // Without a file header the module answers with its own read error.
  if (verdict.status == kExitOk && f.has_file_header) verdict = check_for_decoding(f, o.max_pixels);
  if (verdict.status != kExitOk) return stop(findings, verdict.status, verdict.message);
  if (!f.has_file_header) return kExitOk;

  Coverage& coverage = decision.coverage;
  RleScan scan;
  if (is_run_length(f)) {
    std::string error;
    if (!scan_rle(in, f, scan, error)) return stop(findings, kExitFailed, "cannot read: " + error);
    coverage = scan.coverage;
    if (needs_rewrite(scan)) {
      if (!rewrite_rle(in, f, decision.rewrite, error)) {
        return stop(findings, kExitFailed, "cannot read: " + error);
      }
      decision.rewritten = true;
      coverage = decision.rewrite.coverage;
    }
  } else {
    coverage = uncompressed_coverage(f);
  }
  if (!coverage.complete) {
    const std::string text = truncation_text(f, coverage);
    if (!o.partial) {
      return stop(findings, kExitFailed,
                  "truncated: " + text + "; --partial converts it anyway, the missing rows black");
    }
    // What a short file claims is written whole: bounded like a held picture.
    const uint64_t pixels = static_cast<uint64_t>(f.width) * picture_height(f);
    if (pixels > o.max_pixels) {
      return stop(findings, kExitRefused,
                  "truncated, and the picture it claims would hold " + std::to_string(pixels) +
                      " pixels, more than the " + std::to_string(o.max_pixels) +
                      " that --max-pixels allows");
    }
    findings.warnings.push_back("truncated: " + text + "; the missing rows show black");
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

// An embedded profile: into PNG's iCCP with --keep-profile, else the
// pixels (or the palette) are turned into sRGB through it.
void apply_profile(const Options& o, Input& in, const BitmapFacts& f, OutputFormat format,
                   PixelLayout& layout, ColourTransform& colour) {
  const std::string label = input_label(o.file);
  std::vector<uint8_t> profile;
  std::string why;
  if (!read_profile(in, f, profile, why)) {
    warn(label, why);
    return;
  }
  if (o.keep_profile && format == OutputFormat::png) {
    layout.icc_profile = std::move(profile);
    return;
  }
  const bool palette = f.bit_count <= 8;
  const bool alpha = !palette && layout.alpha && format != OutputFormat::ppm;
  std::vector<uint8_t> result;
  if (!make_srgb_transform(profile, f.intent, alpha, colour, result, why)) {
    warn(label, why + "; the pixels show as stored");
    return;
  }
  // The result's own profile where it keeps the file's tone curves, else sRGB.
  layout.srgb = result.empty();
  if (format == OutputFormat::png) layout.icc_profile = std::move(result);
  if (!palette) {
    layout.colour = &colour;
    return;
  }
  uint8_t rgb[256 * 3];
  for (uint32_t i = 0; i < 256; ++i) {
    rgb[3 * i] = layout.palette[i].red;
    rgb[3 * i + 1] = layout.palette[i].green;
    rgb[3 * i + 2] = layout.palette[i].blue;
  }
  transform_pixels(colour, rgb, 256);
  for (uint32_t i = 0; i < 256; ++i)
    layout.palette[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
}

// Shows the picture to the module and decodes it into the open output.
Failure decode(const Reader& reader, const Options& o, Input& in, const BitmapFacts& f,
               const Decision& decision, const Presentation& p, OutputFile& out,
               OutputFormat format) {
  const std::string label = input_label(o.file);
  ImageSink sink;
  const RleRewrite* rewrite = decision.rewritten ? &decision.rewrite : nullptr;
  Job job{reader,  o,
          in,      f,
          p,       decision.coverage,
          rewrite, band_rows(o, p.row_length, p.height),
          sink,    in.file,
          "",      false};
  std::vector<ShownImage> tiles;
  ShownImage whole;
  ColourTransform colour;
  const OpenImage* first = nullptr;
  if (is_run_length(f)) {
    if (show_run_length(reader, f, p, in, whole, job.error) &&
        header_agrees(job, whole.image, static_cast<uint32_t>(f.width), p.height)) {
      first = &whole.image;
      if (p.as_is) job.size_probe = whole.image.file;
    }
  } else if (show_group(job, 0, tiles)) {
    first = &tiles[0].image;
  }
  bool done = first != nullptr;
  if (done) {
    PixelLayout layout = layout_for(f, p, dib_fields(*first, p.as_is && f.kind == HeaderKind::core),
                                    decision.coverage, rewrite, format);
    if (out.file != nullptr && f.colour_space == format::colour_space::kEmbedded &&
        f.kind == HeaderKind::v5) {
      apply_profile(o, in, f, format, layout, colour);
    }
    if (format == OutputFormat::ppm && layout.alpha) {
      warn(label, rewrite != nullptr && !layout.pixels.has_alpha
                      ? "PPM has no alpha: the pixels that deltas skip show index 0's colour"
                      : "PPM has no alpha: the alpha channel is dropped");
    }
    PngStreamSettings png;
    png.threads = o.threads != 0 ? o.threads : available_cores();
    if (o.level >= 0) png.level = o.level;
    done = sink_begin(sink, out.file, format, layout, png) || output_failed(job);
  }
  if (done) {
    progress_start(is_run_length(f) ? "decoding" : "converting", p.height,
                   !o.quiet && ::isatty(STDERR_FILENO) == 1);
    done = is_run_length(f) ? hold_run_length(job, whole.image) : stream_uncompressed(job, tiles);
    progress_stop(done);
    done = done && (sink_end(sink) || output_failed(job));
  }
  sink_release(sink);
  release_transform(colour);
  unshow_all(reader, tiles);
  unshow(reader, whole);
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
  Decision decision;
  Findings findings;
  const int status = check_file(o, in, f, decision, findings);
  for (const std::string& text : findings.warnings) warn(label, text);
  if (status != kExitOk) {
    say(label, findings.message);
    return status;
  }
  std::string error;
  if (!f.has_file_header) {
    // The module has its own answer for a file too short for a file header.
    OpenImage image;
    if (!start_image(reader, in, static_cast<int32_t>(o.offset), image, error)) {
      say(label, error);
      return kExitFailed;
    }
    finish_image(reader, image);
    say(label, "truncated: the file ends inside the file header");
    return kExitFailed;
  }
  Presentation p;
  std::vector<uint8_t> stream;
  if (decision.rewritten) stream = std::move(decision.rewrite.stream);
  if (!plan_presentation(in, f, std::move(stream), p, error)) {
    say(label, "cannot read: " + error);
    return kExitFailed;
  }
  const Failure failure = decode(reader, o, in, f, decision, p, out, format);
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

}  // namespace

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

const char* verdict_name(CheckVerdict verdict) {
  switch (verdict) {
    case CheckVerdict::ok:
      return "ok";
    case CheckVerdict::damaged:
      return "damaged";
    case CheckVerdict::refused:
      return "refused";
    case CheckVerdict::unreadable:
      return "unreadable";
    case CheckVerdict::not_bitmap:
      break;
  }
  return "not-bitmap";
}

Examination examine_file(const Reader& reader, const Options& options) {
  Examination e;
  auto verdict = [&e](CheckVerdict v, std::string reason) {
    e.verdict = v;
    e.reason = std::move(reason);
    return e;
  };
  Options o = options;
  o.partial = true;  // damage is found by decoding what is there
  o.quiet = true;
  Input in;
  std::string error;
  if (!open_input(o.file, o.max_input, static_cast<uint64_t>(o.offset), in, error)) {
    return verdict(CheckVerdict::unreadable, error);
  }
  BitmapFacts& f = e.facts;
  if (!read_bitmap_facts(in, static_cast<uint64_t>(o.offset), f, error)) {
    close_input(in);
    return verdict(CheckVerdict::unreadable, error);
  }
  f.signature = f.first_count >= 2 && reader.verify_img(f.first_bytes, 0) == 1;
  e.has_facts = f.signature;
  if (!f.signature) {
    close_input(in);
    return verdict(CheckVerdict::not_bitmap, not_a_bitmap(f));
  }
  if (f.bit_count <= 8 && f.has_geometry) {
    const uint64_t entries = f.clr_used != 0 ? f.clr_used : uint64_t{1} << f.bit_count;
    e.colour_entries = static_cast<uint32_t>(std::min<uint64_t>(entries, UINT32_MAX));
    const uint64_t end = table_start(f) + entries * table_entry_size(f);
    if (f.kind != HeaderKind::core && f.clr_used != 0 && end > pixel_start(f)) {
      e.notes.push_back("the colour table of " + std::to_string(entries) +
                        " entries runs past the start of the pixel data");
    }
  }
  Decision decision;
  Findings findings;
  const int status = check_file(o, in, f, decision, findings);
  if (is_run_length(f) && f.has_geometry) {
    RleScan scan;
    if (scan_rle(in, f, scan, error)) e.delta_escapes = scan.delta_escapes;
  }
  if (status == kExitRefused) {
    close_input(in);
    return verdict(CheckVerdict::refused, findings.message);
  }
  if (status != kExitOk || !f.has_file_header) {
    close_input(in);
    const bool unread = findings.message.rfind("cannot read", 0) == 0;
    return verdict(
        unread ? CheckVerdict::unreadable : CheckVerdict::damaged,
        findings.message.empty() ? "the file ends inside the file header" : findings.message);
  }
  Presentation p;
  std::vector<uint8_t> stream;
  if (decision.rewritten) stream = std::move(decision.rewrite.stream);
  if (!plan_presentation(in, f, std::move(stream), p, error)) {
    close_input(in);
    return verdict(CheckVerdict::unreadable, error);
  }
  OutputFile nowhere;
  const Failure failure = decode(reader, o, in, f, decision, p, nowhere, OutputFormat::png);
  close_input(in);
  if (!failure.text.empty()) return verdict(CheckVerdict::damaged, failure.text);
  const Coverage& c = decision.coverage;
  if (!c.complete) {
    const uint64_t height = picture_height(f);
    const auto width = static_cast<uint64_t>(f.width);
    e.missing_rows = height - c.full_rows;
    e.missing_pixels = e.missing_rows * width - std::min<uint64_t>(c.partial_pixels, width);
    return verdict(CheckVerdict::damaged,
                   findings.warnings.empty() ? "truncated" : findings.warnings.front());
  }
  return e;
}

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

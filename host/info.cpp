// qxhost info: what the module says about a file, beside what qxhost reads
// from the file itself, as text or as one JSON object.
#include <qx2bmp/qx2bmp.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "format/bitmap.h"
#include "host/commands.h"
#include "host/pixels.h"
#include "host/presentation.h"
#include "host/rle_scan.h"

namespace qx::host {
namespace {

using Json = nlohmann::ordered_json;

struct ModuleHeader {
  int32_t width;
  int32_t height;
  uint16_t bit_count;
  uint32_t palette_entries;
  uint64_t row_length;
  int64_t row_count;
};

struct Report {
  std::string version;
  std::string file_types;
  BitmapFacts facts;
  std::optional<RleScan> scan;
  std::optional<RleRewrite> rewrite;  // deltas as they show
  std::optional<Presentation> shown;  // how the module is shown the file
  std::optional<ModuleHeader> header;
  std::optional<Coverage> coverage;
  std::string refusal;  // why convert would refuse it; empty when it would not
  std::string error;    // why it could not be described
};

// String 1000 is "description~pattern;pattern~": shown as
// "description (pattern, pattern)".
std::string readable_file_types(const std::string& raw) {
  const size_t first = raw.find('~');
  if (first == std::string::npos) return raw;
  std::string patterns = raw.substr(first + 1);
  if (!patterns.empty() && patterns.back() == '~') patterns.pop_back();
  for (size_t at = patterns.find(';'); at != std::string::npos; at = patterns.find(';', at)) {
    patterns.replace(at, 1, ", ");
  }
  return raw.substr(0, first) + " (" + patterns + ")";
}

// The colour space a V4 or V5 header names, or null.
const char* colour_space_name(const BitmapFacts& f) {
  if (f.kind != HeaderKind::v4 && f.kind != HeaderKind::v5) return nullptr;
  switch (f.colour_space) {
    case format::colour_space::kCalibratedRgb:
      return "calibrated RGB";
    case format::colour_space::kSrgb:
      return "sRGB";
    case format::colour_space::kWindows:
      return "the system's (sRGB)";
    case format::colour_space::kLinked:
      return "a linked ICC profile (not followed)";
    case format::colour_space::kEmbedded:
      return "an embedded ICC profile";
    default:
      return "unknown";
  }
}

// Header fields only for a file that is a bitmap: a file that is not has
// nothing to show but its size.
template <typename T>
Json field(bool present, T value) {
  return present ? Json(value) : Json(nullptr);
}

Json report_json(const Options& o, const Report& r) {
  const BitmapFacts& f = r.facts;
  const bool bitmap = f.signature;
  const bool geometry = bitmap && f.has_geometry;
  Json j;
  j["file"] = o.file;
  j["offset"] = o.offset;
  j["bytes"] = f.file_size;
  j["module_version"] = r.version;
  j["file_types"] = r.file_types;
  j["signature"] = f.signature;
  j["bf_off_bits"] = field(bitmap && f.has_file_header, f.off_bits);
  j["info_header_size"] = field(bitmap && f.has_header_size, f.header_size);
  j["width"] = field(geometry, f.width);
  j["height"] = field(geometry, f.height);
  j["bit_count"] = field(geometry, f.bit_count);
  j["compression"] = field(geometry, f.compression);
  j["compression_name"] = field(geometry, compression_name(f.compression, f.header_size));
  j["delta_escapes"] = field(r.scan.has_value(), r.scan ? r.scan->delta_escapes : 0);
  j["header_kind"] = field(bitmap && f.has_header_size, header_kind_name(f.kind));
  j["top_down"] = field(geometry, is_top_down(f));
  j["masks"] = nullptr;
  if (geometry && uses_bit_fields(f)) {
    const PixelFormat p = pixel_format(f);
    j["masks"] = {{"red", p.red.mask},
                  {"green", p.green.mask},
                  {"blue", p.blue.mask},
                  {"alpha", p.has_alpha ? Json(p.alpha.mask) : Json(nullptr)}};
  }
  j["alpha"] = field(geometry, geometry && (pixel_format(f).has_alpha ||
                                            (r.rewrite && r.rewrite->skipped_pixels != 0)));
  j["skipped_pixels"] = field(r.rewrite.has_value(), r.rewrite ? r.rewrite->skipped_pixels : 0);
  j["skipped_shown_as"] = field(r.rewrite.has_value() && r.rewrite->skipped_pixels != 0,
                                "transparent in PNG and PAM, index 0's colour in PPM");
  j["colour_space"] = field(geometry && colour_space_name(f) != nullptr,
                            colour_space_name(f) ? colour_space_name(f) : "");
  j["pels_per_meter"] = nullptr;
  if (geometry && f.kind != HeaderKind::core) {
    j["pels_per_meter"] = {{"x", f.x_pels_per_meter}, {"y", f.y_pels_per_meter}};
  }
  j["module_reads"] = nullptr;
  if (r.shown) {
    const Presentation& p = *r.shown;
    j["module_reads"] = {{"as", p.as_is       ? "the file"
                                : p.rewritten ? "a rewritten stream"
                                              : "a view"},
                         {"tiles", p.grid.columns * p.grid.groups}};
  }
  j["dib_header"] = nullptr;
  if (r.header) {
    const ModuleHeader& h = *r.header;
    j["dib_header"] = {{"width", h.width},           {"height", h.height},
                       {"bit_count", h.bit_count},   {"palette_entries", h.palette_entries},
                       {"row_length", h.row_length}, {"row_count", h.row_count}};
  }
  j["pixel_data"] = nullptr;
  if (r.coverage) {
    j["pixel_data"] = {
        {"start", pixel_start(f)},
        {"complete", r.coverage->complete},
        {"rows_complete", r.coverage->complete ? picture_height(f) : r.coverage->full_rows}};
  }
  j["convertible"] = r.refusal.empty() && r.error.empty();
  j["refusal"] = field(!r.refusal.empty(), r.refusal);
  j["error"] = field(!r.error.empty(), r.error);
  return j;
}

void print_text(const Options& o, const Report& r) {
  const BitmapFacts& f = r.facts;
  std::printf("%s\n", input_label(o.file).c_str());
  if (o.offset != 0)
    std::printf("  bitmap at:       byte %lld\n", static_cast<long long>(o.offset));
  std::printf("  file size:       %llu bytes\n", static_cast<unsigned long long>(f.file_size));
  std::printf("  module:          %s\n", r.version.c_str());
  std::printf("  file types:      %s\n", r.file_types.c_str());
  std::printf("  signature:       %s\n", f.signature ? "yes (\"BM\")" : "no");
  if (f.signature && f.has_header_size) std::printf("  info header:     %u bytes\n", f.header_size);
  if (f.signature && f.has_geometry) {
    std::printf("  compression:     %s (%u)", compression_name(f.compression, f.header_size),
                f.compression);
    if (r.scan) std::printf(", %u delta escapes", r.scan->delta_escapes);
    std::printf("\n");
  }
  if (f.signature && f.has_header_size) {
    std::printf("  header kind:     %s\n", header_kind_name(f.kind));
  }
  if (f.signature && f.has_geometry) {
    if (is_top_down(f)) std::printf("  row order:       top-down\n");
    if (uses_bit_fields(f)) {
      const PixelFormat p = pixel_format(f);
      std::printf("  masks:           red %08X, green %08X, blue %08X", p.red.mask, p.green.mask,
                  p.blue.mask);
      if (p.has_alpha) std::printf(", alpha %08X", p.alpha.mask);
      std::printf("\n");
    }
    if (const char* space = colour_space_name(f)) std::printf("  colour space:    %s\n", space);
  }
  if (r.rewrite && r.rewrite->skipped_pixels != 0) {
    std::printf(
        "  skipped pixels:  %llu, shown transparent in PNG and PAM, index 0's colour in PPM\n",
        static_cast<unsigned long long>(r.rewrite->skipped_pixels));
  }
  if (r.shown && !r.shown->as_is) {
    const Presentation& p = *r.shown;
    std::printf("  module reads:    %s", p.rewritten ? "a rewritten stream" : "a view");
    if (p.grid.columns * p.grid.groups > 1)
      std::printf(", in %u tiles", p.grid.columns * p.grid.groups);
    std::printf("\n");
  }
  if (r.header) {
    const ModuleHeader& h = *r.header;
    std::printf("  DIB header from the module:\n");
    std::printf("    width:           %d\n", h.width);
    std::printf("    height:          %d\n", h.height);
    std::printf("    bits per pixel:  %u\n", h.bit_count);
    std::printf("    palette entries: %u\n", h.palette_entries);
    std::printf("    row length:      %llu bytes\n", static_cast<unsigned long long>(h.row_length));
    std::printf("    row count:       %lld\n", static_cast<long long>(h.row_count));
  } else if (f.signature && f.has_geometry) {
    std::printf("  width:           %lld\n", static_cast<long long>(f.width));
    std::printf("  height:          %lld\n", static_cast<long long>(f.height));
    std::printf("  bits per pixel:  %u\n", f.bit_count);
  }
  if (r.coverage) {
    std::printf("  pixel data:      from byte %llu, %s\n",
                static_cast<unsigned long long>(pixel_start(f)),
                r.coverage->complete ? "complete" : "truncated");
  }
  if (!r.error.empty()) {
    std::printf("  convert:         no: %s\n", r.error.c_str());
  } else if (!r.refusal.empty()) {
    std::printf("  convert:         refused: %s\n", r.refusal.c_str());
  } else {
    std::printf("  convert:         yes\n");
  }
}

void print_report(const Options& o, const Report& r) {
  if (o.json) {
    // A name that is not UTF-8 is shown with replacement characters.
    const std::string text = report_json(o, r).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  } else {
    print_text(o, r);
  }
}

// The report, and the failure said on standard error too.
int report_failure(const Options& o, Report& r, std::string error, int status) {
  r.error = std::move(error);
  print_report(o, r);
  say(input_label(o.file), r.error);
  return status;
}

// Deltas and the rows the stream reaches, for any run-length image whose
// geometry makes sense, refused or not.
void scan_if_run_length(const Input& in, Report& r) {
  const BitmapFacts& f = r.facts;
  if (!f.has_geometry || !is_run_length(f) || f.width <= 0 || f.height == 0) return;
  RleScan scan;
  std::string error;
  if (scan_rle(in, f, scan, error)) r.scan = scan;
}

// The module's DIB header for what it is shown: the file itself, or the
// first tile of the views.
bool module_header(const Reader& reader, const BitmapFacts& f, const Presentation& p, Input& in,
                   Report& r, std::string& error) {
  ShownImage shown;
  const bool ok = is_run_length(f) ? show_run_length(reader, f, p, in, shown, error)
                                   : show_tile(reader, f, p, in, 0, 0, shown, error);
  if (!ok) return false;
  const DibFields d = dib_fields(shown.image, p.as_is && f.kind == HeaderKind::core);
  r.header = ModuleHeader{
      d.width, d.height, d.bit_count, d.entries, true_row_length(d.width, d.bit_count), d.height};
  unshow(reader, shown);
  return true;
}

int describe(const Reader& reader, const Options& o, Input& in) {
  Report r;
  r.version = reader.get_ver();
  r.file_types = readable_file_types(module_file_types(reader));
  if (!read_facts_for(o, reader, in, r.facts)) return kExitFailed;
  const BitmapFacts& f = r.facts;
  if (const std::string text = not_a_bitmap(f); !text.empty()) {
    return report_failure(o, r, text, kExitRefused);
  }
  scan_if_run_length(in, r);

  const Verdict before = check_before_module(f);
  if (before.status == kExitRefused) {
    r.refusal = before.message;
    print_report(o, r);
    return kExitOk;
  }
  if (before.status != kExitOk) return report_failure(o, r, before.message, before.status);
  std::string error;
  const Verdict decoding = f.has_file_header ? check_for_decoding(f, o.max_pixels) : Verdict{};
  if (decoding.status != kExitOk || !f.has_file_header) {
    // Refused: the module is asked about the file only where it reads it.
    if (!f.has_file_header || f.kind == HeaderKind::core || f.kind == HeaderKind::info) {
      OpenImage image;
      if (!start_image(reader, in, static_cast<int32_t>(o.offset), image, error)) {
        return report_failure(o, r, error, kExitFailed);
      }
      const DibFields d = dib_fields(image, f.kind == HeaderKind::core);
      r.header = ModuleHeader{
          d.width, d.height, d.bit_count, d.entries, true_row_length(d.width, d.bit_count),
          d.height};
      finish_image(reader, image);
    }
    r.refusal = decoding.message;
    print_report(o, r);
    return kExitOk;
  }
  std::vector<uint8_t> stream;
  if (r.scan && needs_rewrite(*r.scan)) {
    RleRewrite rewrite;
    if (!rewrite_rle(in, f, rewrite, error))
      return report_failure(o, r, "cannot read: " + error, kExitFailed);
    stream = std::move(rewrite.stream);
    rewrite.stream.clear();
    r.rewrite = std::move(rewrite);
  }
  Presentation p;
  if (!plan_presentation(in, f, std::move(stream), p, error)) {
    return report_failure(o, r, "cannot read: " + error, kExitFailed);
  }
  r.shown = p;
  if (!module_header(reader, f, p, in, r, error)) return report_failure(o, r, error, kExitFailed);
  r.coverage = r.rewrite ? r.rewrite->coverage
               : r.scan  ? r.scan->coverage
                         : uncompressed_coverage(f);
  if (!r.coverage->complete) r.refusal = "truncated (--partial converts it anyway)";
  print_report(o, r);
  return kExitOk;
}

}  // namespace

int describe_file(const Reader& reader, const Options& o) {
  Input in;
  int status = kExitFailed;
  if (open_input_for(o, in)) status = describe(reader, o, in);
  close_input(in);
  return status;
}

int run_info(const Options& o) {
  Reader reader;
  if (!load_reader_for(o, reader)) return kExitFailed;
  const int status = describe_file(reader, o);
  unload_reader(reader);
  return status;
}

int run_info_files(const Options& o) {
  Reader reader;
  if (!load_reader_for(o, reader)) return kExitFailed;
  int status = kExitOk;
  // Each file's options, without the copy of every path.
  Options one = o;
  one.paths.clear();
  for (size_t i = 0; i < o.paths.size(); ++i) {
    // Text blocks are set apart by an empty line; JSON takes a line each.
    if (i != 0 && !o.json) std::printf("\n");
    one.file = o.paths[i];
    status = std::max(status, describe_file(reader, one));
  }
  unload_reader(reader);
  return status;
}

}  // namespace qx::host

// qxhost info: what the module says about a file, beside what qxhost reads
// from the file itself, as text or as one JSON object.
#include <qx2bmp/qx2bmp.h>

#include <cstdio>
#include <optional>
#include <string>

#include "host/commands.h"
#include "host/rle_scan.h"

namespace qx::host {
namespace {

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
  std::optional<ModuleHeader> header;
  std::optional<Coverage> coverage;
  std::string refusal;  // why convert would refuse it; empty when it would not
  std::string error;    // why the module could not describe it
};

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string json_or_null(const std::string& text) {
  return text.empty() ? "null" : json_string(text);
}

template <typename T>
std::string number_or_null(bool present, T value) {
  return present ? std::to_string(value) : "null";
}

void print_json(const Options& o, const Report& r) {
  const BitmapFacts& f = r.facts;
  const bool geometry = f.has_geometry;
  std::printf("{\"file\": %s, \"offset\": %lld, \"bytes\": %llu", json_string(o.file).c_str(),
              static_cast<long long>(o.offset), static_cast<unsigned long long>(f.file_size));
  std::printf(", \"module_version\": %s, \"file_types\": %s, \"signature\": %s",
              json_string(r.version).c_str(), json_string(r.file_types).c_str(),
              f.signature ? "true" : "false");
  std::printf(", \"bf_off_bits\": %s, \"info_header_size\": %s",
              number_or_null(f.has_file_header, f.off_bits).c_str(),
              number_or_null(f.has_header_size, f.header_size).c_str());
  std::printf(", \"width\": %s, \"height\": %s, \"bit_count\": %s",
              number_or_null(geometry, f.width).c_str(), number_or_null(geometry, f.height).c_str(),
              number_or_null(geometry, f.bit_count).c_str());
  std::printf(
      ", \"compression\": %s, \"compression_name\": %s",
      number_or_null(geometry, f.compression).c_str(),
      geometry ? json_string(compression_name(f.compression, f.header_size)).c_str() : "null");
  std::printf(", \"delta_escapes\": %s",
              number_or_null(r.scan.has_value(), r.scan ? r.scan->delta_escapes : 0).c_str());
  if (r.header) {
    const ModuleHeader& h = *r.header;
    std::printf(
        ", \"dib_header\": {\"width\": %d, \"height\": %d, \"bit_count\": %u, "
        "\"palette_entries\": %u, \"row_length\": %llu, \"row_count\": %lld}",
        h.width, h.height, h.bit_count, h.palette_entries,
        static_cast<unsigned long long>(h.row_length), static_cast<long long>(h.row_count));
  } else {
    std::printf(", \"dib_header\": null");
  }
  if (r.coverage) {
    std::printf(", \"pixel_data\": {\"start\": %llu, \"complete\": %s, \"rows_complete\": %u}",
                static_cast<unsigned long long>(pixel_start(f)),
                r.coverage->complete ? "true" : "false",
                r.coverage->complete ? static_cast<uint32_t>(f.height) : r.coverage->full_rows);
  } else {
    std::printf(", \"pixel_data\": null");
  }
  std::printf(", \"convertible\": %s, \"refusal\": %s, \"error\": %s}\n",
              r.refusal.empty() && r.error.empty() ? "true" : "false",
              json_or_null(r.refusal).c_str(), json_or_null(r.error).c_str());
}

void print_text(const Options& o, const Report& r) {
  const BitmapFacts& f = r.facts;
  std::printf("%s\n", o.file.c_str());
  if (o.offset != 0)
    std::printf("  bitmap at:       byte %lld\n", static_cast<long long>(o.offset));
  std::printf("  file size:       %llu bytes\n", static_cast<unsigned long long>(f.file_size));
  std::printf("  module:          %s\n", r.version.c_str());
  std::printf("  file types:      %s\n", r.file_types.c_str());
  std::printf("  signature:       %s\n", f.signature ? "yes (\"BM\")" : "no");
  if (f.has_header_size) std::printf("  info header:     %u bytes\n", f.header_size);
  if (f.has_geometry) {
    std::printf("  compression:     %s (%u)", compression_name(f.compression, f.header_size),
                f.compression);
    if (r.scan) std::printf(", %u delta escapes", r.scan->delta_escapes);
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
  } else if (f.has_geometry) {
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
    print_json(o, r);
  } else {
    print_text(o, r);
  }
}

// Deltas and the rows the stream reaches, for any run-length image whose
// geometry makes sense, refused or not.
void scan_if_run_length(const Options& o, Report& r) {
  const BitmapFacts& f = r.facts;
  if (!f.has_geometry || !is_run_length(f) || f.width <= 0 || f.height == 0) return;
  RleScan scan;
  std::string error;
  if (scan_rle(o.file, f, scan, error)) r.scan = scan;
}

int describe(const Reader& reader, const Options& o) {
  Report r;
  r.version = reader.get_ver();
  r.file_types = module_file_types(reader);
  if (!read_facts_for(o, reader, r.facts)) return kExitFailed;
  const BitmapFacts& f = r.facts;
  scan_if_run_length(o, r);

  const Verdict before = check_before_module(f);
  if (before.status != kExitOk) {
    r.error = before.message;
    print_report(o, r);
    say(o.file, before.message);
    return before.status;
  }
  OpenImage image;
  if (!start_image(reader, o.file, static_cast<int32_t>(o.offset), image, r.error)) {
    print_report(o, r);
    say(o.file, r.error);
    return kExitFailed;
  }
  const DibFields d = dib_fields(image);
  r.header = ModuleHeader{
      d.width, d.height, d.bit_count, palette_entries(f), true_row_length(d.width, d.bit_count),
      d.height};
  finish_image(reader, image);

  const Verdict decoding = check_for_decoding(f, o.max_pixels);
  if (decoding.status != kExitOk) {
    r.refusal = decoding.message;
  } else {
    r.coverage = r.scan ? r.scan->coverage : uncompressed_coverage(f);
    if (!r.coverage->complete) r.refusal = "truncated (--partial converts it anyway)";
  }
  print_report(o, r);
  return kExitOk;
}

}  // namespace

int run_info(const Options& o) {
  Reader reader;
  if (!load_reader_for(o, reader)) return kExitFailed;
  const int status = describe(reader, o);
  unload_reader(reader);
  return status;
}

}  // namespace qx::host

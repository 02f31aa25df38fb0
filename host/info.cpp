// qxhost info: what the library finds in a file, the module's view of it
// included, as text or as one JSON object.

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host/commands.h"
#include "host/path_list.h"

namespace qx::host {
namespace {

using Json = nlohmann::ordered_json;

// What info says of one file: the library's description, and what
// convert would make of it.
struct Report {
  std::string version;
  std::string file_types;
  const qxr_info* info = nullptr;
  std::string refusal;  // why convert would refuse it; empty when it would not
  std::string error;    // why it could not be described
  int status = kExitOk;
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

const char* shown_as_text(qxr_shown_as as) {
  switch (as) {
    case QXR_SHOWN_FILE:
      return "the file";
    case QXR_SHOWN_REWRITTEN:
      return "a rewritten stream";
    case QXR_SHOWN_DECODED:
      return "rows the library decoded";
    default:
      return "a view";
  }
}

// Where the pixel data is told: the module was shown the picture, or the
// library reads it itself (64-bit pixels), showing the module nothing.
bool pixels_described(const qxr_info& i) {
  return i.shown_as != QXR_SHOWN_NONE ? i.has_dib_header != 0 : i.width != 0;
}

// How skipped pixels show: palette pictures give index 0's colour where
// there is no alpha, 24-bit ones (RLE24) black.
const char* skipped_text(const qxr_info& i) {
  return pixel_bits(i) <= 8 ? "transparent in PNG and PAM, index 0's colour in PPM"
                            : "transparent in PNG and PAM, black in PPM";
}

// Header fields only for a file that is a bitmap: a file that is not has
// nothing to show but its size.
template <typename T>
Json field(bool present, T value) {
  return present ? Json(value) : Json(nullptr);
}

// What convert makes of the library's verdict: a refusal (described, exit
// 0) or an error (exit 1, or 2 for a file that is no bitmap).
void judge(Report& r) {
  const qxr_info& i = *r.info;
  const char* const truncated = "truncated (--partial converts it anyway)";
  switch (i.status) {
    case QXR_OK:
      return;
    case QXR_NOT_BITMAP:
      r.error = i.reason;
      r.status = kExitRefused;
      return;
    case QXR_DAMAGED:
      if (i.width != 0) {
        r.refusal = truncated;
      } else if (!i.has_header_size) {
        // The file ends before the info header: nothing can be described.
        r.error = i.reason;
        r.status = kExitFailed;
      } else {
        r.refusal = i.reason;
      }
      return;
    case QXR_REFUSED:
      r.refusal = refusal_text(i);
      return;
    case QXR_TOO_LARGE:
      r.refusal = *i.damage != '\0' ? truncated : refusal_text(i);
      return;
    default:
      r.error = i.reason;
      r.status = kExitFailed;
  }
}

// What describes the file, by the command's own names.
struct Subject {
  const std::string& path;
  int64_t offset;
};

Json report_json(const Subject& s, const Report& r) {
  const qxr_info& i = *r.info;
  const bool bitmap = i.signature || i.packed;
  const bool geometry = bitmap && i.has_geometry;
  Json j;
  j["file"] = s.path;
  j["offset"] = s.offset;
  j["bytes"] = i.file_size;
  j["module_version"] = r.version;
  j["file_types"] = r.file_types;
  j["signature"] = i.signature != 0;
  j["packed"] = i.packed != 0;
  j["bf_off_bits"] = field(bitmap && i.has_file_header, i.off_bits);
  j["info_header_size"] = field(bitmap && i.has_header_size, i.header_size);
  j["width"] = field(geometry, i.stored_width);
  j["height"] = field(geometry, i.stored_height);
  j["bit_count"] = field(geometry, i.bit_count);
  j["compression"] = field(geometry, i.compression);
  j["compression_name"] = field(geometry, i.compression_name);
  j["delta_escapes"] = field(bitmap && i.has_delta_escapes, i.delta_escapes);
  j["header_kind"] = field(bitmap && i.has_header_size, i.header_name);
  j["top_down"] = field(geometry, i.top_down != 0);
  j["masks"] = nullptr;
  if (geometry && i.has_masks) {
    j["masks"] = {{"red", i.masks[0]},
                  {"green", i.masks[1]},
                  {"blue", i.masks[2]},
                  {"alpha", i.has_alpha_mask ? Json(i.masks[3]) : Json(nullptr)}};
  }
  j["alpha"] = field(geometry, i.alpha != 0);
  j["alpha_byte_varies"] = field(geometry && i.alpha_byte_scanned, i.alpha_byte_varies != 0);
  // Counted where a run-length stream was walked for decoding, and in
  // RLE24 data, which the library decodes itself, where some are.
  const bool counted = (i.has_delta_escapes && i.shown_as != QXR_SHOWN_NONE) ||
                       (i.shown_as == QXR_SHOWN_DECODED && i.skipped_pixels != 0);
  j["skipped_pixels"] = field(counted, i.skipped_pixels);
  j["skipped_shown_as"] = field(counted && i.skipped_pixels != 0, skipped_text(i));
  j["colour_space"] = field(geometry && i.colour_space_name != nullptr,
                            i.colour_space_name != nullptr ? i.colour_space_name : "");
  j["pels_per_meter"] = nullptr;
  if (geometry && i.has_resolution) {
    j["pels_per_meter"] = {{"x", i.x_pels_per_meter}, {"y", i.y_pels_per_meter}};
  }
  j["module_reads"] = nullptr;
  if (i.shown_as != QXR_SHOWN_NONE) {
    j["module_reads"] = {{"as", shown_as_text(i.shown_as)}, {"tiles", i.tiles}};
  }
  j["dib_header"] = nullptr;
  if (i.has_dib_header) {
    j["dib_header"] = {{"width", i.dib_width},           {"height", i.dib_height},
                       {"bit_count", i.dib_bit_count},   {"palette_entries", i.dib_palette_entries},
                       {"row_length", i.dib_row_length}, {"row_count", i.dib_row_count}};
  }
  j["pixel_data"] = nullptr;
  if (pixels_described(i)) {
    j["pixel_data"] = {{"start", i.pixel_start},
                       {"complete", i.complete != 0},
                       {"rows_complete", i.rows_complete}};
  }
  j["repair"] = field(*i.repair != '\0', i.repair);
  j["convertible"] = r.refusal.empty() && r.error.empty();
  j["refusal"] = field(!r.refusal.empty(), r.refusal);
  j["error"] = field(!r.error.empty(), r.error);
  return j;
}

void print_text(const Subject& s, const Report& r) {
  const qxr_info& i = *r.info;
  const bool bitmap = i.signature || i.packed;
  const bool geometry = bitmap && i.has_geometry;
  std::printf("%s\n", input_label(s.path).c_str());
  if (s.offset != 0)
    std::printf("  bitmap at:       byte %lld\n", static_cast<long long>(s.offset));
  std::printf("  file size:       %llu bytes\n", static_cast<unsigned long long>(i.file_size));
  std::printf("  module:          %s\n", r.version.c_str());
  std::printf("  file types:      %s\n", r.file_types.c_str());
  std::printf("  signature:       %s\n", i.signature ? "yes (\"BM\")"
                                         : i.packed  ? "no: packed DIB (no file header)"
                                                     : "no");
  if (bitmap && i.has_header_size) std::printf("  info header:     %u bytes\n", i.header_size);
  if (geometry) {
    std::printf("  compression:     %s (%u)", i.compression_name, i.compression);
    if (i.has_delta_escapes) std::printf(", %u delta escapes", i.delta_escapes);
    std::printf("\n");
  }
  if (bitmap && i.has_header_size) std::printf("  header kind:     %s\n", i.header_name);
  if (geometry) {
    if (i.top_down) std::printf("  row order:       top-down\n");
    if (i.has_masks) {
      std::printf("  masks:           red %08X, green %08X, blue %08X", i.masks[0], i.masks[1],
                  i.masks[2]);
      if (i.has_alpha_mask) std::printf(", alpha %08X", i.masks[3]);
      std::printf("\n");
    }
    if (i.colour_space_name != nullptr) {
      std::printf("  colour space:    %s\n", i.colour_space_name);
    }
    if (i.alpha_byte_scanned) {
      std::printf("  fourth byte:     %s\n",
                  i.alpha_byte_varies ? "varies from pixel to pixel: may hold alpha: --alpha-byte"
                                      : "the same in every pixel: ignored");
    }
  }
  if (i.skipped_pixels != 0) {
    std::printf("  skipped pixels:  %llu, shown %s\n",
                static_cast<unsigned long long>(i.skipped_pixels), skipped_text(i));
  }
  if (i.shown_as == QXR_SHOWN_VIEW || i.shown_as == QXR_SHOWN_REWRITTEN ||
      i.shown_as == QXR_SHOWN_DECODED) {
    std::printf("  module reads:    %s", shown_as_text(i.shown_as));
    if (i.tiles > 1) std::printf(", in %u tiles", i.tiles);
    std::printf("\n");
  }
  if (i.has_dib_header) {
    std::printf("  DIB header from the module:\n");
    std::printf("    width:           %d\n", i.dib_width);
    std::printf("    height:          %d\n", i.dib_height);
    std::printf("    bits per pixel:  %u\n", i.dib_bit_count);
    std::printf("    palette entries: %u\n", i.dib_palette_entries);
    std::printf("    row length:      %llu bytes\n",
                static_cast<unsigned long long>(i.dib_row_length));
    std::printf("    row count:       %lld\n", static_cast<long long>(i.dib_row_count));
  } else if (geometry) {
    std::printf("  width:           %d\n", i.stored_width);
    std::printf("  height:          %d\n", i.stored_height);
    std::printf("  bits per pixel:  %u\n", i.bit_count);
  }
  if (i.bit_count == 64 && geometry && i.width != 0) {
    std::printf(
        "  channels:        blue, green, red, alpha: 16 bits each, signed, 13 fraction bits, "
        "linear light\n");
  }
  if (pixels_described(i)) {
    std::printf("  pixel data:      from byte %llu, %s\n",
                static_cast<unsigned long long>(i.pixel_start),
                i.complete ? "complete" : "truncated");
  }
  if (*i.repair != '\0') std::printf("  repair:          %s\n", i.repair);
  if (!r.error.empty()) {
    std::printf("  convert:         no: %s\n", r.error.c_str());
  } else if (!r.refusal.empty()) {
    std::printf("  convert:         refused: %s\n", r.refusal.c_str());
  } else {
    std::printf("  convert:         yes\n");
  }
}

// An input that could not be described, as one JSON line of its own, so
// that the lines still match the inputs.
void print_json_error(const std::string& path, const std::string& error) {
  Json j;
  j["file"] = path;
  j["error"] = error;
  std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

int describe_file(const qxr_module& module, const std::string& path, const InputOptions& input,
                  const ReadOptions& read, bool json) {
  const std::string label = input_label(path);
  Input in;
  std::string error;
  if (open_input(path, input.max_input, static_cast<uint64_t>(input.offset), false, in, error) !=
      InputOpen::file) {
    error = "cannot open: " + error;
    say(label, error);
    if (json) print_json_error(path, error);
    return kExitFailed;
  }
  Opened b;
  const qxr_status opened = open_bitmap(in, input, read, b, error, QXR_OPEN_SCAN_ALPHA_BYTE);
  close_input(in);
  if (opened != QXR_OK) {
    say(label, error);
    if (json) print_json_error(path, error);
    return exit_status(opened);
  }
  Report r;
  r.version = module.version;
  r.file_types = readable_file_types(module.file_types);
  r.info = &b.info;
  judge(r);
  const Subject s{path, input.offset};
  if (json) {
    // A name that is not UTF-8 is shown with replacement characters.
    const std::string text = report_json(s, r).dump(-1, ' ', false, Json::error_handler_t::replace);
    std::printf("%s\n", text.c_str());
  } else {
    print_text(s, r);
  }
  // A failure is said on standard error too.
  if (!r.error.empty()) say(label, r.error);
  close_bitmap(b);
  return r.status;
}

}  // namespace

int run_info(const CommandLine& line) {
  qxr_module module;
  if (!probe_module(line.read, module)) return kExitFailed;
  PathList list;
  std::string error;
  if (!line.batch.files_from.empty() &&
      !open_path_list(list, line.batch.files_from, line.batch.null_separated, error)) {
    say(input_label(line.batch.files_from), "cannot read the list of paths: " + error);
    return kExitFailed;
  }
  int status = kExitOk;
  size_t described = 0;
  const auto describe = [&](const std::string& path) {
    // Text blocks are set apart by an empty line; JSON takes a line each.
    if (described++ != 0 && !line.report.json) std::printf("\n");
    status = std::max(status, describe_file(module, path, line.input, line.read, line.report.json));
  };
  for (const std::string& path : line.paths) describe(path);
  std::string path;
  for (bool more = list.fd >= 0; more;) {
    switch (next_listed(list, path, error)) {
      case Listed::path:
        describe(path);
        break;
      case Listed::too_long:
        error = "an entry of the list longer than " + std::to_string(kLongestListedPath) +
                " bytes, which is no path";
        say(path + "...", error);
        if (line.report.json) print_json_error(path + "...", error);
        status = std::max(status, kExitFailed);
        break;
      case Listed::failed:
        say(input_label(line.batch.files_from), "cannot read the list of paths further: " + error);
        status = std::max(status, kExitFailed);
        more = false;
        break;
      case Listed::end:
        more = false;
        break;
    }
  }
  close_path_list(list);
  return status;
}

}  // namespace qx::host

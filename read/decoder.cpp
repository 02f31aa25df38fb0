#include "read/decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "format/bitmap.h"
#include "read/wide_pixels.h"

namespace qx::read {
namespace {

using namespace format;

constexpr uint32_t kDefaultBandBytes = 1u << 20;
// However many rows a band is asked to hold, it stays far below 64 MiB,
// and its bytes inside the progress record's 32 bits.
constexpr uint32_t kMaxBandBytes = 1u << 24;
constexpr uint32_t kMaxProfile = 16u << 20;

// ---- Statuses -----------------------------------------------------------------

Verdict verdict_of(qxr_status status, std::string message) { return {status, std::move(message)}; }

// Ends the decoding with a failure; later reads answer it again.
qxr_status fail(Decoder& d, qxr_status status, std::string message) {
  d.message = std::move(message);
  d.final = status;
  d.finished = true;
  release_decoder(d);
  return status;
}

// The stored rows the module is shown and the delivery reads: the file's
// own, or those the library decoded from it.
const BitmapFacts& rows_of(const Decoder& d) { return d.owned ? d.own.facts : d.f; }
Source& rows_source(Decoder& d) { return d.owned ? d.own.rows : d.in; }

qxr_status module_failed(Decoder& d) {
  return fail(d, QXR_MODULE_ERROR, module_message(*d.module));
}

// ---- Progress -------------------------------------------------------------------

// A run-length group's tiles are decoded one after another: a tile's row
// counts as the part of a picture row it holds, so that the rows reported
// grow as its group is decoded.
struct TileShare {
  uint64_t pixels_before = 0;  // of the group's tiles before it, all their rows
  uint64_t rows_before = 0;    // of the tile, in bands before this one
  uint64_t pixels = 1;         // of a row of the tile
  uint64_t width = 1;          // of a row of the picture
};

// The band the module is reading for a decoder, for the progress callback,
// which the module calls on this thread with no context of the library's.
struct BandReport {
  Decoder* d = nullptr;
  const ProgressRecord* record = nullptr;
  uint64_t rows_before = 0;
  uint16_t rows = 0;
  uint16_t row_bytes = 1;
  TileShare share;
};

thread_local BandReport* t_report = nullptr;

uint16_t on_module_progress(uint16_t /*user_word*/, int16_t /*percent*/, uint32_t /*user_data*/) {
  BandReport* b = t_report;
  if (b == nullptr || b->d->report == nullptr) return 1;
  // The module's `done` runs ahead of the rows delivered, and its percent
  // is taken in 32 bits; rows of the band are counted instead.
  const auto in_band = static_cast<uint32_t>(std::max<int32_t>(b->record->done, 0)) / b->row_bytes;
  const uint64_t rows = b->share.rows_before + std::min<uint32_t>(in_band, b->rows);
  const uint64_t done =
      b->rows_before + (b->share.pixels_before + rows * b->share.pixels) / b->share.width;
  const int go = b->d->report(b->d->report_context, done, b->d->p.height);
  return go != 0 && b->d->state.load() != kClosing ? 1 : 0;
}

// One QXDLREAD_ROWS, reported as rows of the picture; `share` places a
// run-length tile's rows among those of its group.
uint16_t read_band(Decoder& d, uint16_t image, uint8_t* dest, uint16_t rows, uint16_t row_bytes,
                   uint64_t rows_before, const TileShare& share = {}) {
  ProgressRecord record{};
  if (d.report != nullptr) record.callback = on_module_progress;
  // A report after every row (pending > interval once a row is in); the
  // band's bytes stay far below the 32-bit counters' reach.
  record.interval = std::max<int32_t>(row_bytes - 1, 1);
  record.total = std::max<int32_t>(static_cast<int32_t>(uint32_t{rows} * row_bytes), 1);
  BandReport report{&d, &record, rows_before, rows, std::max<uint16_t>(row_bytes, 1), share};
  BandReport* outer = t_report;
  t_report = &report;
  const uint16_t status = d.module->call.read_rows(image, dest, rows, row_bytes, 0, &record);
  t_report = outer;
  return status;
}

// Rows the library read itself, reported as the module's are; false when
// the report answers 0 or closes the decoder.
bool report_rows(Decoder& d, uint64_t done) {
  if (d.report == nullptr) return true;
  BandReport report{};
  report.d = &d;
  BandReport* outer = t_report;
  t_report = &report;
  const int go = d.report(d.report_context, done, d.p.height);
  t_report = outer;
  return go != 0 && d.state.load() != kClosing;
}

qxr_status band_failed(Decoder& d, uint16_t status) {
  if (status == ST_ABORTED) return fail(d, QXR_CANCELLED, "cancelled by the progress report");
  return module_failed(d);
}

// ---- Open --------------------------------------------------------------------------

uint32_t band_rows_for(uint32_t asked, uint64_t row_length, uint32_t height) {
  uint64_t rows = asked != 0 ? asked : std::max<uint64_t>(1, kDefaultBandBytes / row_length);
  rows = std::min<uint64_t>(rows, std::max<uint64_t>(1, kMaxBandBytes / row_length));
  rows = std::min<uint64_t>(rows, UINT16_MAX);
  return static_cast<uint32_t>(std::min<uint64_t>(rows, height));
}

// The module's DIB header for a shown image must be the picture the
// library asked for.
bool header_agrees(const Decoder& d, const OpenImage& image, uint32_t width, uint32_t height,
                   std::string& error) {
  const DibFields dib = dib_fields(image, d.p.as_is && d.f.kind == QXR_HEADER_CORE);
  const uint16_t bit_count = rows_of(d).bit_count;
  if (dib.width == static_cast<int64_t>(width) && dib.height == static_cast<int64_t>(height) &&
      dib.bit_count == bit_count) {
    return true;
  }
  error = "the module's DIB header (" + std::to_string(dib.width) + " x " +
          std::to_string(dib.height) + ", " + std::to_string(dib.bit_count) +
          " bits) disagrees with the file's (" + std::to_string(width) + " x " +
          std::to_string(height) + ", " + std::to_string(bit_count) + " bits)";
  return false;
}

void unshow_all(Decoder& d) {
  for (ShownImage& t : d.tiles) unshow(*d.module, t);
  d.tiles.clear();
}

// Every tile of one group of rows, each its own image in the module.
bool show_group(Decoder& d, uint32_t group, std::string& error) {
  d.tiles.assign(d.p.grid.columns, ShownImage{});
  for (uint32_t c = 0; c < d.p.grid.columns; ++c) {
    if (!show_tile(*d.module, rows_of(d), d.p, rows_source(d), c, group, d.tiles[c], error) ||
        !header_agrees(d, d.tiles[c].image, tile_pixels(rows_of(d), d.p, c),
                       group_height(d.p, group), error)) {
      unshow_all(d);
      return false;
    }
  }
  return true;
}

// An ICC profile the file embeds; says why when it cannot be had.
bool read_profile(const Source& in, const BitmapFacts& f, std::vector<uint8_t>& profile,
                  std::string& why) {
  const uint64_t at = f.offset + f.info_at + f.profile_data;
  if (f.profile_size == 0 || f.profile_size > kMaxProfile || at + f.profile_size > f.file_size) {
    why = "its embedded colour profile (" + std::to_string(f.profile_size) + " bytes at byte " +
          std::to_string(at) + ") lies outside the file or is too large; it is left out";
    return false;
  }
  profile.assign(f.profile_size, 0);
  if (read_at(in, at, profile.data(), profile.size()) != static_cast<int64_t>(profile.size())) {
    why = "its embedded colour profile cannot be read; it is left out";
    profile.clear();
    return false;
  }
  return true;
}

void set_dib_header(qxr_info& info, const DibFields& dib) {
  info.has_dib_header = 1;
  info.dib_width = dib.width;
  info.dib_height = dib.height;
  info.dib_bit_count = dib.bit_count;
  info.dib_palette_entries = dib.entries;
  info.dib_row_length = true_row_length(dib.width, dib.bit_count);
  info.dib_row_count = dib.height;
}

// The colour table the module's header block carries; black past it.
void set_palette(qxr_info& info, const DibFields& dib) {
  for (uint32_t i = 0; i < 256; ++i) {
    info.palette[i][0] = info.palette[i][1] = info.palette[i][2] = 0;
    info.palette[i][3] = 0xFF;
  }
  info.palette_entries = dib.entries;
  for (uint32_t i = 0; i < dib.entries; ++i) {
    const uint8_t* quad = dib.table + kQuadSize * i;
    info.palette[i][0] = quad[kRed];
    info.palette[i][1] = quad[kGreen];
    info.palette[i][2] = quad[kBlue];
  }
}

// What the headers say, into the info.
void describe_facts(Decoder& d) {
  const BitmapFacts& f = d.f;
  qxr_info& i = d.info;
  i.file_size = f.file_size;
  i.offset = f.offset;
  i.signature = f.signature;
  i.has_file_header = f.has_file_header;
  i.has_header_size = f.has_header_size;
  i.has_geometry = f.has_geometry;
  i.off_bits = f.off_bits;
  i.header_size = f.header_size;
  i.header_kind = f.kind;
  i.header_name = header_kind_name(f.kind);
  i.stored_width = static_cast<int32_t>(f.width);
  i.stored_height = static_cast<int32_t>(f.height);
  i.bit_count = f.bit_count;
  i.top_down = is_top_down(f);
  i.run_length = is_run_length(f);
  i.compression = f.compression;
  i.compression_name = compression_name(f.compression, f.header_size);
  i.has_resolution = f.has_geometry && f.kind != QXR_HEADER_CORE;
  i.x_pels_per_meter = f.x_pels_per_meter;
  i.y_pels_per_meter = f.y_pels_per_meter;
  i.pixel_start = pixel_start(f);
  i.packed = f.packed;
  if (f.packed) d.texts.notes.push_back("packed DIB (no file header)");
  d.texts.repair = repair_text(f);
  if (!d.texts.repair.empty()) d.texts.notes.push_back(d.texts.repair);
  if (f.has_geometry && f.bit_count >= 1 && f.bit_count <= 8) {
    i.colour_entries = static_cast<uint32_t>(std::min<uint64_t>(colour_entries(f), UINT32_MAX));
    const uint64_t end = table_start(f) + colour_entries(f) * table_entry_size(f);
    if (f.kind != QXR_HEADER_CORE && f.clr_used != 0 && end > pixel_start(f)) {
      d.texts.notes.push_back("the colour table of " + std::to_string(colour_entries(f)) +
                              " entries runs past the start of the pixel data");
    }
  }
  if (f.has_geometry && uses_bit_fields(f)) {
    const PixelFormat p = pixel_format(f);
    i.has_masks = 1;
    i.masks[0] = p.red.mask;
    i.masks[1] = p.green.mask;
    i.masks[2] = p.blue.mask;
    i.masks[3] = p.has_alpha ? p.alpha.mask : 0;
    i.has_alpha_mask = p.has_alpha;
    i.channel_bits = static_cast<uint8_t>(channel_bits(p));
  } else {
    i.channel_bits = reads_wide_pixels(f) ? 16 : 8;
  }
  if (reads_wide_pixels(f)) {
    d.texts.notes.push_back(
        "its 64-bit pixels hold blue, green, red and alpha, each a signed 16-bit value with 13 "
        "fraction bits (8192 is full intensity), the colours in linear light: they are delivered "
        "sRGB-encoded");
  }
  i.colour_space = f.colour_space;
  i.colour_space_name = f.has_geometry ? colour_space_name(f) : nullptr;
  i.intent = f.intent;
  i.module_version = d.module != nullptr ? d.module->version.c_str() : "";
  i.file_types = d.module != nullptr ? d.module->file_types.c_str() : "";
}

// The rows the file holds, into the info.
void describe_coverage(Decoder& d) {
  qxr_info& i = d.info;
  const Coverage& c = d.coverage;
  const uint64_t height = picture_height(d.f);
  const auto width = static_cast<uint64_t>(d.f.width);
  i.complete = c.complete;
  i.rows_complete = c.complete ? height : c.full_rows;
  if (!c.complete) {
    i.missing_rows = height - c.full_rows;
    i.missing_pixels = i.missing_rows * width - std::min<uint64_t>(c.partial_pixels, width);
  }
}

// The rest of the info, once open has gone as far as it goes.
void describe_outcome(Decoder& d) {
  qxr_info& i = d.info;
  i.status = d.verdict.status;
  d.texts.reason = d.verdict.message;
  i.limit = d.verdict.limit;
  i.limit_needed = d.verdict.needed;
  i.limit_allowed = d.verdict.allowed;
  if (d.walked) {
    i.has_delta_escapes = 1;
    i.delta_escapes = d.rle.scan.delta_escapes;
    i.skipped_pixels = d.rle.rewrite.skipped_pixels;
  } else if (d.owned) {
    i.skipped_pixels = d.own.skipped_pixels;
  }
  i.alpha = i.has_alpha_mask || i.skipped_pixels != 0 || reads_wide_pixels(d.f) ||
            (d.owned && d.own.alpha);
  if (d.planned) {
    i.shown_as = d.p.as_is       ? QXR_SHOWN_FILE
                 : d.p.decoded   ? QXR_SHOWN_DECODED
                 : d.p.rewritten ? QXR_SHOWN_REWRITTEN
                                 : QXR_SHOWN_VIEW;
    i.tiles = d.p.grid.columns * d.p.grid.groups;
  }
  if (d.shown) {
    if (d.decodable) {
      i.width = static_cast<uint32_t>(d.f.width);
      i.height = static_cast<uint32_t>(picture_height(d.f));
    }
    describe_coverage(d);
  }
  for (const std::string& note : d.texts.notes) d.texts.note_pointers.push_back(note.c_str());
  i.notes = d.texts.note_pointers.data();
  i.note_count = static_cast<uint32_t>(d.texts.note_pointers.size());
  i.reason = d.texts.reason.c_str();
  i.damage = d.texts.damage.c_str();
  i.profile_note = d.texts.profile_note.c_str();
  i.repair = d.texts.repair.c_str();
  i.profile = d.texts.profile.empty() ? nullptr : d.texts.profile.data();
  i.profile_size = d.texts.profile.size();
}

// A bitmap that is not decoded, told to the module as it lies to learn
// the DIB header it builds, where it reads the header; `error` says why
// the module would not.
bool ask_module_as_is(Decoder& d, std::string& error) {
  ShownImage shown;
  if (!show_as_is(*d.module, d.f, d.in, shown, error)) return false;
  set_dib_header(d.info, dib_fields(shown.image, d.f.kind == QXR_HEADER_CORE));
  unshow(*d.module, shown);
  return true;
}

// A run-length tile, its stream's first rows first: the bottom group's
// columns, left to right, then the group above. Tile 0 is shown at open.
uint32_t rle_tile_group(const Presentation& p, uint32_t tile) {
  return p.grid.groups - 1 - tile / p.grid.columns;
}

bool show_rle_tile(Decoder& d, uint32_t tile, std::string& error) {
  const uint32_t column = tile % d.p.grid.columns;
  const uint32_t group = rle_tile_group(d.p, tile);
  if (!show_run_length(*d.module, d.f, d.p, d.in, column, group, d.whole, error)) return false;
  // The view holds its own copy of a rewritten stream, and each tile is
  // shown once.
  if (d.p.rewritten) std::vector<uint8_t>().swap(d.p.streams[tile_index(d.p, column, group)]);
  if (header_agrees(d, d.whole.image, tile_pixels(d.f, d.p, column), group_height(d.p, group),
                    error)) {
    return true;
  }
  unshow(*d.module, d.whole);
  return false;
}

// Shows the picture's first group of tiles, or the first tile of a
// run-length picture, and takes the DIB header and the palette from it.
qxr_status show_picture(Decoder& d) {
  std::string error;
  const OpenImage* first = nullptr;
  if (is_run_length(d.f)) {
    if (show_rle_tile(d, 0, error)) first = &d.whole.image;
  } else if (show_group(d, 0, error)) {
    first = &d.tiles[0].image;
  }
  if (first == nullptr) {
    d.verdict = verdict_of(QXR_MODULE_ERROR, error);
    return QXR_MODULE_ERROR;
  }
  const DibFields dib = dib_fields(*first, d.p.as_is && d.f.kind == QXR_HEADER_CORE);
  set_dib_header(d.info, dib);
  set_palette(d.info, dib);
  return QXR_OK;
}

// Everything decided from the file's own bytes, and the module shown the
// picture; answers the verdict.
qxr_status examine(Decoder& d) {
  BitmapFacts& f = d.f;
  if (!read_bitmap_facts(d.in, d.settings.offset, d.settings.packed, f)) {
    d.verdict = verdict_of(QXR_IO_ERROR, "cannot read: read error");
    return d.verdict.status;
  }
  std::string error;
  d.module = bind_module(d.settings.module_path, error);
  if (d.module == nullptr) {
    d.verdict = verdict_of(QXR_MODULE_ERROR, error);
    return d.verdict.status;
  }
  // The module's own test; it keeps no state.
  f.signature = f.first_count >= 2 && d.module->call.verify_img(f.first_bytes, 0) == 1;
  if (!f.signature && !f.packed) {
    d.verdict = verdict_of(QXR_NOT_BITMAP, not_a_bitmap(f));
    return d.verdict.status;
  }
  const Verdict before = check_before_module(f);
  const Verdict decoding =
      has_headers(f) ? check_for_decoding(f, d.settings.max_pixels) : Verdict{};
  const bool fit = before.status == QXR_OK && decoding.status == QXR_OK && has_headers(f);
  // Deltas and the rows the stream reaches, for any run-length picture
  // whose geometry makes sense, refused or not.
  if (is_run_length(f) && f.has_geometry && f.width > 0 && f.height != 0 &&
      (fit || d.settings.describe)) {
    if (!walk_rle(d.in, f, run_length_grid(f), fit, d.rle)) {
      d.verdict = verdict_of(QXR_IO_ERROR, "cannot read: read error");
      return d.verdict.status;
    }
    d.walked = true;
  }
  // Pixel data the module has no decoder for: decoded here into rows.
  if (fit && own_kind(f) != OwnKind::none) {
    const Verdict v = decode_own(d.in, f, d.own);
    if (v.status != QXR_OK) {
      d.verdict = v;
      return d.verdict.status;
    }
    d.owned = true;
    for (const std::string& note : d.own.notes) d.texts.notes.push_back(note);
  }
  if (before.status != QXR_OK) {
    d.verdict = before;
    return d.verdict.status;
  }
  if (!has_headers(f)) {
    // A file too short for a file header: the module's own answer says so.
    d.verdict = verdict_of(QXR_DAMAGED, ask_module_as_is(d, error)
                                            ? "truncated: the file ends inside the file header"
                                            : error);
    return d.verdict.status;
  }
  if (decoding.status != QXR_OK) {
    d.verdict = decoding;
    // The module is asked about a refused file only where it reads it; the
    // refusal stands whatever it answers.
    if (d.settings.describe && !f.packed &&
        (f.kind == QXR_HEADER_CORE || f.kind == QXR_HEADER_INFO)) {
      ask_module_as_is(d, error);
    }
    return d.verdict.status;
  }

  // Rows still to be fed are counted as there; the last bytes say.
  d.coverage = d.owned             ? d.own.coverage
               : d.rle.rewritten   ? d.rle.rewrite.coverage
               : d.walked          ? d.rle.scan.coverage
               : d.fed && !d.ended ? Coverage{}
                                   : uncompressed_coverage(f);
  Verdict limit;
  if (!d.coverage.complete) {
    d.texts.damage = d.owned ? d.own.damage : truncation_text(f, d.coverage);
    limit = check_truncated(f, d.settings.max_pixels);
    // Described, it is still shown to the module: only its decoding is
    // refused.
    if (limit.status != QXR_OK && !d.settings.describe) {
      d.verdict = limit;
      return d.verdict.status;
    }
  }
  std::vector<std::vector<uint8_t>> streams;
  if (d.rle.rewritten) streams = std::move(d.rle.rewrite.streams);
  if (reads_wide_pixels(f)) {
    // Rows the module cannot read: the library reads them, showing it nothing.
    plan_wide(f, d.p);
  } else {
    if (d.owned ? !plan_stored_rows(d.in, f, d.own.facts, d.p, error)
                : !plan_presentation(d.in, f, std::move(streams), d.p, error)) {
      d.verdict = verdict_of(QXR_IO_ERROR, "cannot read: " + error);
      return d.verdict.status;
    }
    d.planned = true;
    if (show_picture(d) != QXR_OK) return d.verdict.status;
  }
  d.shown = true;
  if (limit.status != QXR_OK) {
    d.verdict = limit;
    return d.verdict.status;
  }
  d.decodable = true;
  d.verdict =
      d.coverage.complete ? Verdict{} : verdict_of(QXR_DAMAGED, "truncated: " + d.texts.damage);
  if (has_embedded_profile(f) && !read_profile(d.in, f, d.texts.profile, d.texts.profile_note)) {
    d.texts.profile.clear();
  }
  return d.verdict.status;
}

// ---- Delivery --------------------------------------------------------------------

ColourLayout colour_layout(qxr_format format) {
  switch (format) {
    case QXR_FORMAT_RGB8:
      return ColourLayout::rgb8;
    case QXR_FORMAT_RGBA16:
      return ColourLayout::rgba16;
    default:
      return ColourLayout::rgba8;
  }
}

// The embedded profile, applied or handed on as the flags ask.
void apply_profile(Decoder& d, uint32_t flags) {
  Delivery& o = d.out;
  const std::vector<uint8_t>& profile = d.texts.profile;
  if (profile.empty()) return;
  if ((flags & QXR_START_SRGB) == 0) {
    // Handed on only where it can be used: a profile nobody can read is
    // left out, and said so.
    if (usable_profile(profile, o.note)) o.profile = profile;
    return;
  }
  const bool palette = rows_of(d).bit_count <= 8;
  ColourTransform colour;
  std::vector<uint8_t> result;
  std::string why;
  if (!make_srgb_transform(profile, d.f.intent,
                           palette ? ColourLayout::rgb8 : colour_layout(o.format), colour, result,
                           why)) {
    o.note = why;
    return;
  }
  // The result's own profile where it keeps the file's tone curves, else
  // sRGB itself.
  o.srgb = result.empty();
  o.profile = std::move(result);
  if (!palette) {
    o.colour = colour;
    return;
  }
  uint8_t rgb[256 * 3];
  for (uint32_t i = 0; i < 256; ++i) {
    rgb[3 * i] = o.palette[i].red;
    rgb[3 * i + 1] = o.palette[i].green;
    rgb[3 * i + 2] = o.palette[i].blue;
  }
  transform_pixels(colour, rgb, 256);
  for (uint32_t i = 0; i < 256; ++i) o.palette[i] = {rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]};
  release_transform(colour);
}

bool is_skipped(const uint8_t* skipped, uint32_t x) { return (skipped[x / 8] >> (x % 8)) & 1; }

// One stored row into the caller's pixels. `file_row` counts the rows as
// the file stores them: from the bottom, or from the top in a top-down
// file.
void deliver_row(Decoder& d, const uint8_t* stored, uint32_t file_row, uint8_t* dest) {
  const Delivery& o = d.out;
  const auto width = static_cast<uint32_t>(d.f.width);
  const uint32_t shown = std::min(valid_pixels(d.coverage, file_row, width), width);
  const uint8_t* skipped = nullptr;
  if (!d.rle.rewrite.skipped.empty()) {
    skipped = d.rle.rewrite.skipped.data() + size_t{file_row} * d.rle.rewrite.skipped_row_bytes;
  } else if (d.owned && !d.own.skipped.empty()) {
    skipped = d.own.skipped.data() + size_t{file_row} * d.own.skipped_row_bytes;
  }
  switch (o.format) {
    case QXR_FORMAT_INDEX8:
      // Skipped pixels are index 0 already: the module leaves them at the
      // held picture's zeros.
      unpack_indices(stored, shown, rows_of(d).bit_count, dest);
      std::fill(dest + shown, dest + width, o.fill_index);
      return;
    case QXR_FORMAT_RGBA16: {
      // The caller's rows need not be aligned for 16-bit values: such a row
      // is made aside and copied in.
      const bool aligned = reinterpret_cast<uintptr_t>(dest) % alignof(uint16_t) == 0;
      uint16_t* out = aligned ? reinterpret_cast<uint16_t*>(dest) : d.reading.aside.data();
      convert_pixels16(o.pixels, o.palette, stored, shown, out);
      if (o.colour.transform != nullptr) transform_pixels(o.colour, out, shown);
      for (uint32_t x = shown; x < width; ++x) {
        for (uint32_t k = 0; k < 4; ++k) out[4 * x + k] = static_cast<uint16_t>(o.fill[k] * 257);
      }
      if (skipped != nullptr) {
        for (uint32_t x = 0; x < shown; ++x) {
          if (is_skipped(skipped, x)) out[4 * x + 3] = 0;
        }
      }
      if (!aligned) std::memcpy(dest, out, size_t{width} * 4 * sizeof(uint16_t));
      return;
    }
    default: {
      const bool alpha = o.format == QXR_FORMAT_RGBA8;
      const uint32_t step = alpha ? 4 : 3;
      convert_pixels(o.pixels, o.palette, stored, shown, alpha, dest);
      if (o.colour.transform != nullptr) transform_pixels(o.colour, dest, shown);
      for (uint32_t x = shown; x < width; ++x) std::memcpy(dest + size_t{x} * step, o.fill, step);
      if (skipped != nullptr && alpha) {
        for (uint32_t x = 0; x < shown; ++x) {
          if (is_skipped(skipped, x)) dest[size_t{x} * 4 + 3] = 0;
        }
      }
    }
  }
}

// The module reads the input through its own handle and reports no short
// read: a file cut short meanwhile shows only as a smaller size.
bool input_unchanged(Decoder& d) {
  // Rows the library decoded come from its own copy, not from the input.
  if (d.owned) return true;
  const int64_t size = current_size(d.in);
  if (size >= 0 && static_cast<uint64_t>(size) >= d.in.size) return true;
  fail(d, QXR_IO_ERROR,
       "the file shrank from " + std::to_string(d.in.size) + " to " +
           std::to_string(std::max<int64_t>(size, 0)) +
           " bytes while it was converted; its rows cannot be trusted");
  return false;
}

// ---- Uncompressed pictures: bands of tiles ----------------------------------

// Rows come in the order the file stores them (a bottom-up file's bottom
// row first), or top row first: answers whether that is the order of the
// stored rows read, which for rows the library decoded need not be the
// file's.
bool in_file_order(const Decoder& d) {
  const bool top_first = !d.out.stored_order || is_top_down(d.f);
  return top_first == is_top_down(rows_of(d));
}

// The file row (counted as the file stores the rows) delivered `i`-th.
uint32_t file_row_of(const Decoder& d, uint32_t i) {
  return in_file_order(d) ? i : d.p.height - 1 - i;
}

// The first file row of group `g`, whose picture rows are counted from the
// top.
uint32_t group_file_first(const Decoder& d, uint32_t g) {
  const uint32_t first = group_first_row(d.p, g);
  return is_top_down(rows_of(d)) ? first : d.p.height - first - group_height(d.p, g);
}

// File rows [band_first, band_first + rows), read by the library itself.
qxr_status read_wide_band(Decoder& d, uint32_t band_first, uint32_t rows) {
  Reading& r = d.reading;
  r.bands.resize(1);
  if (!read_wide_rows(d.in, d.f, d.p.row_length, band_first, rows, r.bands[0])) {
    if (!input_unchanged(d)) return d.final;
    return fail(d, QXR_IO_ERROR, "cannot read: read error");
  }
  if (!report_rows(d, uint64_t{r.next_row} + rows)) {
    return fail(d, QXR_CANCELLED, "cancelled by the progress report");
  }
  r.band_first = band_first;
  r.band_rows = rows;
  return QXR_OK;
}

// Reads the band that holds file row `file_row`, the next rows of the
// delivery's order with it: the group of tiles that holds it shown first.
// Each tile is an image of the group's rows to the module, which counts
// them bottom-up; QXDLSET_ROW places it so that slot j of the band is the
// band's j-th file row. A fed decoder waits for the band's bytes.
qxr_status read_band_at(Decoder& d, uint32_t file_row) {
  const Presentation& p = d.p;
  Reading& r = d.reading;
  const BitmapFacts& f = rows_of(d);
  const uint32_t picture_row = is_top_down(f) ? file_row : p.height - 1 - file_row;
  const uint32_t group = picture_row / p.grid.group_rows;
  const uint32_t first = group_file_first(d, group);
  const uint32_t rows_here = group_height(p, group);
  uint32_t rows = in_file_order(d) ? std::min(r.band, first + rows_here - file_row)
                                   : std::min(r.band, file_row - first + 1);
  if (d.fed && !d.ended) {
    // Only rows whose bytes came: fewer of them in a band, or none yet.
    const uint64_t start = pixel_start(f);
    const uint64_t came = d.in.size > start ? (d.in.size - start) / p.row_length : 0;
    if (came <= file_row) {
      d.message = "the next row is not fed yet";
      return QXR_NEED_INPUT;
    }
    if (in_file_order(d)) rows = static_cast<uint32_t>(std::min<uint64_t>(rows, came - file_row));
  }
  const uint32_t band_first = in_file_order(d) ? file_row : file_row + 1 - rows;
  if (reads_wide_pixels(d.f)) return read_wide_band(d, band_first, rows);
  if (group != r.group || d.tiles.empty()) {
    unshow_all(d);
    r.group = group;
    std::string error;
    if (!show_group(d, group, error)) return fail(d, QXR_MODULE_ERROR, error);
  }
  const uint32_t columns = p.grid.columns;
  r.bands.resize(columns);
  {
    std::lock_guard guard(d.module->lock);
    for (uint32_t c = 0; c < columns; ++c) {
      const auto length = static_cast<uint16_t>(tile_row_length(f, p, c));
      const uint16_t image = d.tiles[c].image.image;
      // Rows the file does not hold keep what the buffer held: zeros. Only
      // the rows read now are cleared: a fed band may be a row or two.
      r.bands[c].resize(size_t{r.band} * length);
      std::fill_n(r.bands[c].begin(), size_t{rows} * length, uint8_t{0});
      const auto at = static_cast<uint16_t>(rows_here - (band_first - first) - rows);
      if (d.module->call.set_row(image, at) != ST_OK) return module_failed(d);
      const uint16_t status =
          read_band(d, image, r.bands[c].data(), static_cast<uint16_t>(rows), length, r.next_row);
      if (status != ST_OK) return band_failed(d, status);
    }
  }
  if (!input_unchanged(d)) return d.final;
  r.band_first = band_first;
  r.band_rows = rows;
  // Fed rows in the file's order are read once: their bytes can go. The
  // headers and the colour table, which a later group's views read, stay.
  // Rows the library decoded itself come from rows of its own, not the
  // file's bytes.
  if (d.fed && !d.owned && in_file_order(d)) {
    const uint64_t start = pixel_start(d.f);
    let_go(d.in, start, start + (uint64_t{band_first} + rows) * p.row_length);
  }
  return QXR_OK;
}

// File row `file_row` of the band read, as a whole stored row.
const uint8_t* band_row(Decoder& d, uint32_t file_row) {
  const Presentation& p = d.p;
  Reading& r = d.reading;
  const uint32_t slot = file_row - r.band_first;
  const BitmapFacts& f = rows_of(d);
  if (p.grid.columns == 1) return r.bands[0].data() + size_t{slot} * tile_row_length(f, p, 0);
  r.joined.resize(p.row_length);
  for (uint32_t c = 0; c < p.grid.columns; ++c) {
    const uint32_t length = tile_row_length(f, p, c);
    std::memcpy(r.joined.data() + tile_row_offset(f, p, c),
                r.bands[c].data() + size_t{slot} * length, length);
  }
  return r.joined.data();
}

// ---- Run-length pictures: decoded whole, up the picture ---------------------

// QXDLSET_ROW(0), then bands up the tile, each band's lowest row first,
// all inside one hold of the module: its read-ahead buffer serves this
// tile alone from the positioning on. A picture of one tile is decoded
// straight into the held picture; a tile of several through a band of its
// own, each band's rows then copied into their place.
qxr_status decode_tile(Decoder& d, uint32_t tile, std::vector<uint8_t>& band) {
  Reading& r = d.reading;
  const Presentation& p = d.p;
  const uint32_t column = tile % p.grid.columns;
  const uint32_t group = rle_tile_group(p, tile);
  const uint32_t height = group_height(p, group);
  const uint32_t first = p.height - group_first_row(p, group) - height;  // its lowest stored row
  const uint32_t length = tile_row_length(d.f, p, column);
  const uint64_t offset = tile_row_offset(d.f, p, column);
  const bool whole = p.grid.columns == 1;
  TileShare share;
  share.pixels_before = uint64_t{column} * p.grid.tile_width * height;
  share.pixels = tile_pixels(d.f, p, column);
  share.width = static_cast<uint64_t>(d.f.width);
  std::lock_guard guard(d.module->lock);
  const uint16_t image = d.whole.image.image;
  if (d.module->call.set_row(image, 0) != ST_OK) return module_failed(d);
  for (uint32_t bottom = 0; bottom < height;) {
    const auto rows = static_cast<uint16_t>(std::min(r.band, height - bottom));
    uint8_t* dest = r.picture.data() + size_t{first + bottom} * p.row_length;
    if (!whole) {
      // The module sets only the pixels the stream codes: the rest stay 0.
      band.assign(size_t{rows} * length, 0);
      dest = band.data();
    }
    share.rows_before = bottom;
    const uint16_t status =
        read_band(d, image, dest, rows, static_cast<uint16_t>(length), first, share);
    if (status != ST_OK) return band_failed(d, status);
    if (!whole) {
      for (uint32_t k = 0; k < rows; ++k) {
        std::memcpy(r.picture.data() + size_t{first + bottom + k} * p.row_length + offset,
                    band.data() + size_t{k} * length, length);
      }
    }
    bottom += rows;
  }
  return QXR_OK;
}

// Every tile in turn, up the picture, into the held picture.
qxr_status decode_whole(Decoder& d) {
  Reading& r = d.reading;
  const size_t bytes = static_cast<size_t>(d.p.row_length) * d.p.height;
  std::vector<uint8_t> band;
  try {
    r.picture.assign(bytes, 0);
  } catch (const std::exception&) {
    return fail(d, QXR_NO_MEMORY,
                "cannot hold the decoded picture: " + std::to_string(bytes) + " bytes");
  }
  const uint32_t tiles = d.p.grid.columns * d.p.grid.groups;
  for (uint32_t tile = 0; tile < tiles; ++tile) {
    if (tile != 0) {
      unshow(*d.module, d.whole);
      std::string error;
      if (!show_rle_tile(d, tile, error)) return fail(d, QXR_MODULE_ERROR, error);
    }
    if (const qxr_status s = decode_tile(d, tile, band); s != QXR_OK) return s;
    if (!input_unchanged(d)) return d.final;
  }
  r.decoded = true;
  // The picture is held: the module's image is done with.
  unshow(*d.module, d.whole);
  unbind_module(d.module);
  d.module = nullptr;
  return QXR_OK;
}

// ---- The fourth byte of 32-bit BI_RGB pixels ------------------------------------

// Whether that byte is the same in every stored pixel the file holds, read
// in large pieces and stopped at the first that differs. The rows are
// whole pixels, 4 bytes each, without padding, so the data is one run of
// pixels whatever the row order.
void scan_alpha_byte(Decoder& d) {
  const BitmapFacts& f = d.f;
  if (!has_alpha_byte(f) || !d.decodable) return;
  const uint64_t start = pixel_start(f);
  const uint64_t stored = true_row_length(f.width, f.bit_count) * picture_height(f);
  const uint64_t held = d.in.size > start ? std::min(d.in.size - start, stored) : 0;
  const uint64_t bytes = held / 4 * 4;
  constexpr size_t kPiece = size_t{1} << 20;
  std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(bytes, kPiece)));
  bool varies = false;
  int first = -1;
  for (uint64_t at = 0; at < bytes && !varies;) {
    const auto count = static_cast<size_t>(std::min<uint64_t>(bytes - at, kPiece));
    if (read_at(d.in, start + at, piece.data(), count) != static_cast<int64_t>(count)) return;
    if (first < 0) first = piece[3];
    for (size_t i = 3; i < count; i += 4) {
      if (piece[i] != first) {
        varies = true;
        break;
      }
    }
    at += count;
  }
  d.info.alpha_byte_scanned = 1;
  d.info.alpha_byte_varies = varies;
}

}  // namespace

bool in_progress_report() { return t_report != nullptr; }

qxr_status open_decoder(Decoder& d) {
  const qxr_status status = examine(d);
  describe_facts(d);
  describe_outcome(d);
  if (d.settings.scan_alpha_byte && (!d.fed || d.ended)) scan_alpha_byte(d);
  if (status != QXR_OK) d.message = d.verdict.message;
  if (!d.decodable) release_decoder(d);
  return status;
}

namespace {

// Whether a fed decoder has the bytes its headers need: the headers and
// the colour table (and an embedded profile) of an uncompressed picture,
// the whole of a run-length one, which is walked through; or bytes that
// show it is no bitmap.
bool ready_to_examine(const Decoder& d) {
  if (d.ended) return true;
  BitmapFacts f;
  // A packed DIB shows itself by its first 4 bytes.
  if (!read_bitmap_facts(d.in, d.settings.offset, d.settings.packed, f) ||
      f.first_count < (d.settings.packed ? 4u : 2u)) {
    return false;
  }
  if (!has_signature(f.first_bytes) && !f.packed) return true;
  if (!f.has_geometry) return f.has_header_size && f.kind == QXR_HEADER_UNKNOWN;
  if (is_bit_fields(f.compression) && f.kind == QXR_HEADER_INFO && f.mask_count == 0) return false;
  // Run-length data is walked through, and data the library decodes is
  // decoded, once it has all come.
  if (is_run_length(f) || own_kind(f) != OwnKind::none) return false;
  uint64_t needed = pixel_start(f);
  if (has_embedded_profile(f)) {
    needed = std::max(needed, f.offset + f.info_at + f.profile_data + f.profile_size);
  }
  return d.in.size >= needed;
}

// The last bytes came: an uncompressed picture's rows that did not come are
// missing, as in a file cut short.
void settle_the_end(Decoder& d) {
  BitmapFacts& f = d.f;
  f.file_size = d.in.size;
  f.available = f.file_size > f.offset ? f.file_size - f.offset : 0;
  if (!d.decodable || d.walked || d.owned) return;
  d.coverage = uncompressed_coverage(f);
  if (d.coverage.complete) return;
  d.texts.damage = truncation_text(f, d.coverage);
  d.verdict = verdict_of(QXR_DAMAGED, "truncated: " + d.texts.damage);
  d.texts.reason = d.verdict.message;
  d.info.status = QXR_DAMAGED;
  d.info.reason = d.texts.reason.c_str();
  d.info.damage = d.texts.damage.c_str();
  describe_coverage(d);
}

}  // namespace

qxr_status feed_decoder(Decoder& d, const void* bytes, size_t length, bool last) {
  if (d.ended) {
    d.message = "the last bytes were fed already";
    return QXR_BAD_CALL;
  }
  // A decoder that is done with its input (a refused file, a failure) takes
  // no more of it.
  if (d.examined && !d.decodable) return d.verdict.status;
  if (d.finished && d.final != QXR_OK && d.final != QXR_DAMAGED) return d.final;
  if (length != 0) {
    std::string error;
    if (const qxr_status s = append_to_source(d.in, bytes, length, error); s != QXR_OK) {
      return fail(d, s, error);
    }
  }
  d.ended = last;
  if (!d.examined) {
    if (!ready_to_examine(d)) return QXR_OK;
    d.examined = true;
    const qxr_status status = open_decoder(d);
    if (!d.decodable) return status;
    d.message.clear();
    return QXR_OK;
  }
  if (last) {
    settle_the_end(d);
    if (d.settings.scan_alpha_byte) scan_alpha_byte(d);
  }
  return QXR_OK;
}

qxr_status start_decoder(Decoder& d, int64_t value, uint32_t flags) {
  if (!d.examined) {
    d.message = "the headers are not all fed yet";
    return QXR_NEED_INPUT;
  }
  if (d.started) {
    d.message = "the format is chosen once, before the first row";
    return QXR_BAD_CALL;
  }
  if (!d.decodable) {
    d.message = d.verdict.message;
    return d.verdict.status;
  }
  if (value != QXR_FORMAT_RGBA8 && value != QXR_FORMAT_RGB8 && value != QXR_FORMAT_INDEX8 &&
      value != QXR_FORMAT_RGBA16) {
    d.message = "no such format: " + std::to_string(value);
    return QXR_BAD_CALL;
  }
  const auto format = static_cast<qxr_format>(value);
  const BitmapFacts& rows = rows_of(d);
  if (format == QXR_FORMAT_INDEX8 && rows.bit_count > 8) {
    d.message =
        "INDEX8 takes bitmaps of 1 to 8 bits a pixel, not " + std::to_string(rows.bit_count);
    return QXR_BAD_CALL;
  }
  Delivery& o = d.out;
  o.format = format;
  o.bytes_per_pixel = format == QXR_FORMAT_RGBA8    ? 4
                      : format == QXR_FORMAT_RGB8   ? 3
                      : format == QXR_FORMAT_INDEX8 ? 1
                                                    : 8;
  o.pixels = pixel_format(rows);
  const bool alpha_byte = (flags & QXR_START_ALPHA_BYTE) != 0 && has_alpha_byte(rows);
  // Decoded rows with alpha keep it in their fourth byte.
  if (alpha_byte || (d.owned && d.own.alpha)) with_alpha_byte(o.pixels);
  if (format == QXR_FORMAT_RGBA16) with_sixteen_bits(o.pixels);
  o.alpha = d.info.alpha || alpha_byte;
  for (uint32_t i = 0; i < 256; ++i) {
    o.palette[i] = {d.info.palette[i][0], d.info.palette[i][1], d.info.palette[i][2]};
  }
  o.srgb = d.f.colour_space == colour_space::kSrgb || d.f.colour_space == colour_space::kWindows ||
           reads_wide_pixels(d.f);
  apply_profile(d, flags);
  o.stored_order = (flags & QXR_START_STORED_ORDER) != 0;
  d.reading.band = band_rows_for(d.settings.band_rows, d.p.row_length, d.p.height);
  if (format == QXR_FORMAT_RGBA16) d.reading.aside.resize(size_t{d.info.width} * 4);
  d.started = true;
  return QXR_OK;
}

qxr_status read_decoder_rows(Decoder& d, uint8_t* pixels, size_t stride, uint32_t rows,
                             uint32_t& rows_read) {
  rows_read = 0;
  if (!d.started) {
    d.message = "qxr_start comes before the first row";
    return QXR_BAD_CALL;
  }
  if (d.finished) return d.final;
  const uint64_t row_bytes = uint64_t{d.info.width} * d.out.bytes_per_pixel;
  if (rows != 0 && (pixels == nullptr || stride < row_bytes)) {
    d.message = pixels == nullptr
                    ? "no pixels to deliver the rows into"
                    : "a stride of " + std::to_string(stride) + " bytes is shorter than a row of " +
                          std::to_string(row_bytes);
    return QXR_BAD_CALL;
  }
  Reading& r = d.reading;
  if (rows != 0) r.asked = true;
  const bool run_length = is_run_length(d.f);
  if (run_length && !r.decoded && rows != 0) {
    if (const qxr_status s = decode_whole(d); s != QXR_OK) return s;
  }
  const uint32_t height = d.p.height;
  while (rows_read < rows && r.next_row < height) {
    const uint32_t file_row = file_row_of(d, r.next_row);
    uint8_t* dest = pixels + size_t{rows_read} * stride;
    if (run_length) {
      deliver_row(d, r.picture.data() + size_t{file_row} * d.p.row_length, file_row, dest);
    } else {
      if (r.band_rows == 0 || file_row < r.band_first || file_row >= r.band_first + r.band_rows) {
        if (const qxr_status s = read_band_at(d, file_row); s != QXR_OK) return s;
      }
      deliver_row(d, band_row(d, file_row), file_row, dest);
    }
    ++r.next_row;
    ++rows_read;
  }
  if (r.next_row < height) return QXR_OK;
  d.final = d.coverage.complete ? QXR_OK : QXR_DAMAGED;
  d.finished = true;
  if (d.final != QXR_OK) d.message = d.verdict.message;
  release_decoder(d);
  return d.final;
}

void release_decoder(Decoder& d) {
  if (d.module != nullptr) {
    unshow_all(d);
    unshow(*d.module, d.whole);
    unbind_module(d.module);
    d.module = nullptr;
  }
  release_transform(d.out.colour);
  close_source(d.in);
  close_source(d.own.rows);
  d.own.skipped = {};
  d.reading.picture = {};
  d.reading.bands = {};
}

}  // namespace qx::read

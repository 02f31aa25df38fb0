#include "read/presentation.h"

#include <qx2bmp/file_view.h>
#include <qx2bmp/platform.h>

#include <algorithm>
#include <cstdio>

#include "format/bitmap.h"
#include "format/le.h"

namespace qx::read {
namespace {

using namespace format;

// A tile's stored row and its row count stay within the module's 16 bits,
// and a whole tile view within its signed 32-bit positions.
constexpr uint64_t kMaxTileRow = 65532;
constexpr uint64_t kMaxTileRows = UINT16_MAX;
constexpr uint64_t kMaxViewBytes = INT32_MAX;
constexpr uint32_t kTileAlign = 32;  // pixels: a whole number of 32-bit words at any depth

uint32_t header_bytes(const Presentation& p) {
  return file_header::kLength + info_header::kLength + static_cast<uint32_t>(p.table.size());
}

// The colour table as RGBQUADs, as many entries as the file gives and the
// bit count uses, and no more than lie before the pixel data.
bool read_table(const Source& in, const BitmapFacts& f, std::vector<uint8_t>& table,
                std::string& error) {
  table.clear();
  if (f.bit_count > 8) return true;
  uint64_t entries = uint64_t{1} << f.bit_count;
  if (f.kind == QXR_HEADER_CORE)
    entries = std::min<uint64_t>(entries, core_colour_count(f.bit_count));
  if (f.clr_used != 0) entries = std::min<uint64_t>(entries, f.clr_used);
  const uint32_t size = table_entry_size(f);
  const uint64_t start = table_start(f);
  const uint64_t room = pixel_start(f) > start ? (pixel_start(f) - start) / size : 0;
  entries = std::min(entries, room);
  std::vector<uint8_t> stored(entries * size);
  if (!stored.empty()) {
    const int64_t got = read_at(in, start, stored.data(), stored.size());
    if (got < 0) {
      error = "read error";
      return false;
    }
    // A table the file cuts short keeps the entries it holds.
    entries = static_cast<uint32_t>(got) / size;
  }
  table.assign(entries * kQuadSize, 0);
  for (uint64_t i = 0; i < entries; ++i) {
    std::copy_n(stored.data() + i * size, kTripleSize, table.data() + i * kQuadSize);
  }
  return true;
}

TileGrid plan_grid(const BitmapFacts& f, const Presentation& p) {
  TileGrid g;
  const auto width = static_cast<uint64_t>(f.width);
  uint64_t tile_width = width;
  if (p.row_length > kMaxTileRow) {
    tile_width = kMaxTileRow * 8 / f.bit_count / kTileAlign * kTileAlign;
  }
  g.tile_width = static_cast<uint32_t>(tile_width);
  g.columns = static_cast<uint32_t>((width + tile_width - 1) / tile_width);
  const uint64_t widest = std::min<uint64_t>(p.row_length, row_length(tile_width, f.bit_count));
  const uint64_t fit = (kMaxViewBytes - header_bytes(p)) / widest;
  g.group_rows = static_cast<uint32_t>(std::min({uint64_t{p.height}, kMaxTileRows, fit}));
  g.groups = (p.height + g.group_rows - 1) / g.group_rows;
  return g;
}

// A bitmap's file header and 40-byte info header for a view of `width` x
// `rows` pixels, then the colour table.
std::vector<uint8_t> view_head(const BitmapFacts& f, const Presentation& p, uint32_t width,
                               uint32_t rows, uint32_t compression) {
  std::vector<uint8_t> head(header_bytes(p), 0);
  uint8_t* file = head.data();
  file[0] = kSignature[0];
  file[1] = kSignature[1];
  write_u32le(file + file_header::kOffBits, header_bytes(p));
  uint8_t* info = file + kInfoHeaderAt;
  write_u32le(info + info_header::kHeaderSize, info_header::kLength);
  write_u32le(info + info_header::kWidth, width);
  write_u32le(info + info_header::kHeight, rows);
  write_u16le(info + info_header::kPlanes, 1);
  write_u16le(info + info_header::kBitCount, f.bit_count);
  write_u32le(info + info_header::kCompression, compression);
  write_u32le(info + info_header::kXPelsPerMeter, static_cast<uint32_t>(f.x_pels_per_meter));
  write_u32le(info + info_header::kYPelsPerMeter, static_cast<uint32_t>(f.y_pels_per_meter));
  write_u32le(info + info_header::kClrUsed, static_cast<uint32_t>(p.table.size() / kQuadSize));
  std::copy(p.table.begin(), p.table.end(), info + info_header::kLength);
  return head;
}

// Makes the view, opens it, and hands it to the module.
bool show_view(ModuleCopy& m, const QxViewPiece* pieces, uint32_t count, ShownImage& shown,
               std::string& error) {
  shown = ShownImage{};
  shown.view = QxCreateView(pieces, count);
  if (shown.view == 0) {
    error = "cannot make a view of the file for the module (out of memory or file handles)";
    return false;
  }
  char name[64] = {};
  QxViewName(shown.view, name, sizeof name);
  const int16_t file = QxOpenView(shown.view);
  if (file == HFILE_ERROR) {
    QxReleaseView(shown.view);
    shown.view = 0;
    error = "cannot open a view of the file for the module: too many files open";
    return false;
  }
  if (!start_image(m, name, file, 0, shown.image, error)) {
    QxReleaseView(shown.view);
    shown.view = 0;
    return false;
  }
  return true;
}

QxViewPiece bytes_piece(const std::vector<uint8_t>& bytes) {
  QxViewPiece piece{};
  piece.kind = QX_PIECE_BYTES;
  piece.bytes = bytes.data();
  piece.length = bytes.size();
  return piece;
}

}  // namespace

TileGrid run_length_grid(const BitmapFacts& f) {
  TileGrid g;
  const auto width = static_cast<uint32_t>(std::clamp<int64_t>(f.width, 0, UINT32_MAX));
  const auto height = static_cast<uint32_t>(std::min<uint64_t>(picture_height(f), UINT32_MAX));
  // The bits a pixel as the compression has them: a refused file that is
  // only walked may say otherwise.
  const uint16_t bits = f.compression == compression::kRle4 ? 4 : 8;
  g.tile_width = std::max(width, 1u);
  if (true_row_length(width, bits) > kModuleLimit16) {
    g.tile_width = static_cast<uint32_t>(kMaxTileRow * 8 / bits / kTileAlign * kTileAlign);
  }
  g.columns = static_cast<uint32_t>((uint64_t{width} + g.tile_width - 1) / g.tile_width);
  g.group_rows = static_cast<uint32_t>(std::clamp<uint64_t>(height, 1, kMaxTileRows));
  g.groups = static_cast<uint32_t>((uint64_t{height} + g.group_rows - 1) / g.group_rows);
  g.columns = std::max(g.columns, 1u);
  g.groups = std::max(g.groups, 1u);
  return g;
}

bool plan_presentation(const Source& in, const BitmapFacts& f,
                       std::vector<std::vector<uint8_t>> rewritten, Presentation& p,
                       std::string& error) {
  p = Presentation{};
  p.row_length = true_row_length(f.width, f.bit_count);
  p.height = static_cast<uint32_t>(std::min<uint64_t>(picture_height(f), UINT32_MAX));
  p.rewritten = !rewritten.empty();
  p.streams = std::move(rewritten);
  p.as_is = module_reads_as_is(f) && !p.rewritten;
  if (!p.as_is && !read_table(in, f, p.table, error)) return false;
  p.grid = is_run_length(f) ? run_length_grid(f) : plan_grid(f, p);
  return true;
}

bool plan_stored_rows(const Source& in, const BitmapFacts& f, const BitmapFacts& rows,
                      Presentation& p, std::string& error) {
  p = Presentation{};
  p.row_length = true_row_length(rows.width, rows.bit_count);
  p.height = static_cast<uint32_t>(std::min<uint64_t>(picture_height(rows), UINT32_MAX));
  p.as_is = false;
  p.decoded = true;
  if (rows.bit_count <= 8 && !read_table(in, f, p.table, error)) return false;
  p.grid = plan_grid(rows, p);
  return true;
}

uint32_t group_first_row(const Presentation& p, uint32_t group) {
  return group * p.grid.group_rows;
}

size_t tile_index(const Presentation& p, uint32_t column, uint32_t group) {
  return size_t{group} * p.grid.columns + column;
}

uint32_t group_height(const Presentation& p, uint32_t group) {
  return std::min(p.grid.group_rows, p.height - group_first_row(p, group));
}

uint32_t tile_pixels(const BitmapFacts& f, const Presentation& p, uint32_t column) {
  const uint64_t first = uint64_t{column} * p.grid.tile_width;
  return static_cast<uint32_t>(
      std::min<uint64_t>(p.grid.tile_width, static_cast<uint64_t>(f.width) - first));
}

uint32_t tile_row_length(const BitmapFacts& f, const Presentation& p, uint32_t column) {
  return static_cast<uint32_t>(row_length(tile_pixels(f, p, column), f.bit_count));
}

uint64_t tile_row_offset(const BitmapFacts& f, const Presentation& p, uint32_t column) {
  return uint64_t{column} * p.grid.tile_width * f.bit_count / 8;
}

bool show_as_is(ModuleCopy& m, const BitmapFacts& f, Source& in, ShownImage& shown,
                std::string& error) {
  shown = ShownImage{};
  // From here on the handle is the module's, whatever it answers.
  const int16_t file = hand_over(in);
  if (file == 0) {
    error = "cannot open the file for the module: the platform's file table is full";
    return false;
  }
  char name[32];
  std::snprintf(name, sizeof name, "qxread-input-%d", file);
  return start_image(m, name, file, static_cast<int32_t>(f.offset), shown.image, error);
}

bool show_tile(ModuleCopy& m, const BitmapFacts& f, const Presentation& p, Source& in,
               uint32_t column, uint32_t group, ShownImage& shown, std::string& error) {
  if (p.as_is) return show_as_is(m, f, in, shown, error);
  const uint32_t rows = group_height(p, group);
  const std::vector<uint8_t> head =
      view_head(f, p, tile_pixels(f, p, column), rows, compression::kRgb);
  // The group's rows as the file stores them, its lowest stored row first:
  // bottom-up files keep the picture's last rows first.
  const uint64_t first_row =
      is_top_down(f) ? group_first_row(p, group) : p.height - group_first_row(p, group) - rows;
  QxViewPiece pieces[2] = {bytes_piece(head), {}};
  pieces[1].kind = QX_PIECE_STRIDED;
  pieces[1].file = platform_handle(in);
  pieces[1].offset = pixel_start(f) + first_row * p.row_length + tile_row_offset(f, p, column);
  pieces[1].length = tile_row_length(f, p, column);
  pieces[1].stride = p.row_length;
  pieces[1].count = rows;
  return show_view(m, pieces, 2, shown, error);
}

bool show_run_length(ModuleCopy& m, const BitmapFacts& f, const Presentation& p, Source& in,
                     uint32_t column, uint32_t group, ShownImage& shown, std::string& error) {
  if (p.as_is) return show_as_is(m, f, in, shown, error);
  const std::vector<uint8_t> head =
      view_head(f, p, tile_pixels(f, p, column), group_height(p, group), f.compression);
  QxViewPiece pieces[2] = {bytes_piece(head), {}};
  if (p.rewritten) {
    const std::vector<uint8_t>& stream = p.streams[tile_index(p, column, group)];
    // The module's file positions are signed 32 bits.
    if (stream.size() > kMaxViewBytes - head.size()) {
      shown = ShownImage{};
      error = "the rewritten run-length data of a tile (" + std::to_string(stream.size()) +
              " bytes) is beyond the module's signed 32-bit file positions";
      return false;
    }
    pieces[1] = bytes_piece(stream);
  } else {
    pieces[1].kind = QX_PIECE_FILE;
    pieces[1].file = platform_handle(in);
    pieces[1].offset = pixel_start(f);
    pieces[1].length = f.file_size > pixel_start(f) ? f.file_size - pixel_start(f) : 0;
  }
  return show_view(m, pieces, 2, shown, error);
}

void unshow(ModuleCopy& m, ShownImage& shown) {
  finish_image(m, shown.image);
  if (shown.view != 0) QxReleaseView(shown.view);
  shown = ShownImage{};
}

}  // namespace qx::read

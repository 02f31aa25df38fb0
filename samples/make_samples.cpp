// Paints the bundled sample pictures: a sunset over the sea, with a striped
// sun, hills on the horizon, the sun's reflection broken by the waves, and
// three birds. Writes
//   sunset-rle8.bmp  320 x 200, 256 colours, RLE8, 40-byte header
//   sunset-rle4.bmp  320 x 200, 16 colours, RLE4, 40-byte header
//   sunset-os2.bmp   320 x 200, 256 colours, uncompressed, 12-byte header
// into the folder given as its argument. Integer arithmetic only, so that
// the files come out byte for byte the same everywhere.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testkit/bmp_writer.h"

namespace {

using qx::testkit::Bytes;
using qx::testkit::Picture;

constexpr int kWidth = 320;
constexpr int kHeight = 200;
constexpr int kHorizon = 124;  // first row of sea, counted from the top
constexpr int kSunX = 160;
constexpr int kSunY = 104;
constexpr int kSunRadius = 40;
constexpr int kOne = 1024;  // ramp positions run from 0 to kOne

enum Material { sky, sun, sea, glint, hill, bird, material_count };

struct Pixel {
  Material material;
  int t;  // position on the material's ramp, 0 to kOne
};

struct Rgb {
  int r, g, b;
};

struct Key {
  int t;
  Rgb colour;
};

// Colour ramps, light to dark or top to bottom as the scene uses them.
const std::vector<Key> kRamps[material_count] = {
    // sky, from the top down to the horizon
    {{0, {22, 12, 64}},
     {360, {84, 32, 112}},
     {660, {198, 72, 112}},
     {860, {248, 138, 72}},
     {kOne, {255, 202, 112}}},
    // sun, from its top edge down
    {{0, {255, 244, 160}}, {520, {255, 178, 64}}, {kOne, {238, 92, 52}}},
    // sea, from the horizon down
    {{0, {152, 72, 104}}, {420, {70, 34, 86}}, {kOne, {14, 10, 40}}},
    // the sun's glint on the water, from the horizon down
    {{0, {255, 226, 138}}, {kOne, {214, 104, 72}}},
    // hills: far, then near
    {{0, {62, 30, 76}}, {kOne, {38, 18, 52}}},
    // birds
    {{0, {30, 14, 38}}, {kOne, {30, 14, 38}}},
};

Rgb ramp_colour(Material m, int t) {
  const std::vector<Key>& keys = kRamps[m];
  size_t i = 1;
  while (i + 1 < keys.size() && keys[i].t < t) ++i;
  const Key& a = keys[i - 1];
  const Key& b = keys[i];
  const int span = b.t - a.t, at = t - a.t;
  auto mix = [&](int from, int to) { return from + ((to - from) * at + span / 2) / span; };
  return {mix(a.colour.r, b.colour.r), mix(a.colour.g, b.colour.g), mix(a.colour.b, b.colour.b)};
}

uint32_t hash(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352du;
  v ^= v >> 15;
  v *= 0x846ca68bu;
  v ^= v >> 16;
  return v;
}

// The hills' height above the horizon at column x: the highest of a few
// parabolic bumps, left and right of the sun.
struct Bump {
  int x, half_width, height, near;
};
constexpr Bump kBumps[] = {{18, 60, 20, 0}, {70, 54, 13, 0}, {262, 70, 24, 0}, {318, 44, 15, 0},
                           {-6, 40, 11, 1}, {120, 30, 6, 1}, {226, 46, 9, 1},  {300, 36, 12, 1}};

// Height in rows and whether the nearer range is the one seen.
std::pair<int, int> hill_at(int x) {
  int best = 0, near = 0;
  for (const Bump& b : kBumps) {
    const int dx = x - b.x;
    if (dx <= -b.half_width || dx >= b.half_width) continue;
    const int w2 = b.half_width * b.half_width;
    const int h = b.height * (w2 - dx * dx) / w2;
    if (h > best || (b.near != 0 && h >= best && h > 0)) {
      best = h;
      near = b.near;
    }
  }
  return {best, near};
}

// Birds: a small "v" each, wings up.
constexpr int kBirds[][2] = {{92, 44}, {104, 52}, {232, 36}};
constexpr int kWing[][2] = {{-3, -1}, {-2, 0}, {-1, 0}, {0, 1}, {1, 0}, {2, 0}, {3, -1}};

bool bird_at(int x, int y) {
  for (const auto& b : kBirds) {
    for (const auto& w : kWing) {
      if (x == b[0] + w[0] && y == b[1] + w[1]) return true;
    }
  }
  return false;
}

Pixel sky_or_sun(int x, int y) {
  const int dx = x - kSunX, dy = y - kSunY;
  if (dx * dx + dy * dy <= kSunRadius * kSunRadius) {
    // Stripes cut the lower part, wider towards the horizon.
    const int below = dy + 8;
    const bool gap = below >= 0 && below % 6 >= 5 - below / 6;
    if (!gap) return {sun, (dy + kSunRadius) * kOne / (2 * kSunRadius)};
  }
  return {sky, y * kOne / (kHorizon - 1)};
}

Pixel scene(int x, int y) {
  if (y < kHorizon) {
    if (bird_at(x, y)) return {bird, 0};
    const auto [hill_height, near] = hill_at(x);
    if (y >= kHorizon - hill_height) return {hill, near != 0 ? kOne : 0};
    return sky_or_sun(x, y);
  }
  const int depth = y - kHorizon;
  const int sea_t = depth * kOne / (kHeight - kHorizon - 1);
  // The hills mirrored, darker, just below the horizon.
  if (depth < hill_at(x).first / 2) return {sea, std::min(kOne, sea_t + 420)};
  // The glint: broken streaks under the sun, narrowing with depth and
  // shifted a little on every row like small waves.
  const uint32_t h = hash(uint32_t(y) * 7919u);
  const int half = kSunRadius * (kOne - depth * kOne / 96) / kOne;
  const int shift = int(h % 9) - 4;
  const int from = kSunX - half + shift, to = kSunX + half + shift;
  if (half > 0 && depth % 3 != 2 && x >= from && x < to) {
    // One or two breaks in each streak.
    const int cut = from + int((h >> 8) % uint32_t(to - from));
    const int cut_width = 2 + int((h >> 16) % 5);
    if (x < cut || x >= cut + cut_width) return {glint, depth * kOne / 80};
  }
  // Now and then a lighter ripple across the water.
  const uint32_t r = hash(uint32_t(y) * 104729u + 17);
  if (r % 4 == 0) {
    const int start = int((r >> 4) % kWidth), length = 8 + int((r >> 12) % 24);
    if (x >= start && x < start + length) return {sea, std::max(0, sea_t - 160)};
  }
  return {sea, sea_t};
}

// A palette that gives each material `levels` entries along its ramp, in
// material order; the rest of the entries stay black.
struct Palette {
  std::array<int, material_count> base{};
  std::array<int, material_count> levels{};
  std::vector<Rgb> colours;
};

Palette make_palette(const std::array<int, material_count>& levels, size_t size) {
  Palette p;
  p.levels = levels;
  for (int m = 0; m < material_count; ++m) {
    p.base[m] = int(p.colours.size());
    for (int i = 0; i < levels[m]; ++i) {
      const int t = levels[m] == 1 ? 0 : i * kOne / (levels[m] - 1);
      p.colours.push_back(ramp_colour(Material(m), t));
    }
  }
  p.colours.resize(size, Rgb{0, 0, 0});
  return p;
}

uint32_t index_of(const Palette& p, Pixel px) {
  const int levels = p.levels[px.material];
  return uint32_t(p.base[px.material] + (px.t * (levels - 1) + kOne / 2) / kOne);
}

// Rows bottom first, as a bitmap stores them.
Picture paint(const Palette& p) {
  Picture rows(kHeight, std::vector<uint32_t>(kWidth));
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x)
      rows[size_t(kHeight - 1 - y)][size_t(x)] = index_of(p, scene(x, y));
  }
  return rows;
}

Bytes palette_bytes(const Palette& p, bool quads) {
  Bytes out;
  for (const Rgb& c : p.colours) {
    out.insert(out.end(), {uint8_t(c.b), uint8_t(c.g), uint8_t(c.r)});
    if (quads) out.push_back(0);
  }
  return out;
}

Bytes sample(const Palette& p, uint32_t header_size, uint16_t bits, uint32_t compression) {
  const Picture rows = paint(p);
  qx::testkit::BmpRecipe recipe;
  recipe.header_size = header_size;
  recipe.width = kWidth;
  recipe.height = kHeight;
  recipe.bit_count = bits;
  recipe.compression = compression;
  recipe.palette = palette_bytes(p, header_size == 40);
  recipe.pixels = compression == 1   ? qx::testkit::encode_rle8(rows)
                  : compression == 2 ? qx::testkit::encode_rle4(rows)
                                     : qx::testkit::pack_rows(rows, bits);
  return qx::testkit::build_bmp(recipe);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_samples FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  //                          sky sun sea glint hill bird
  const Palette full = make_palette({96, 40, 72, 40, 2, 1}, 256);
  const Palette sixteen = make_palette({6, 2, 4, 2, 1, 1}, 16);
  const struct {
    const char* name;
    Bytes bytes;
  } files[] = {
      {"sunset-rle8.bmp", sample(full, 40, 8, 1)},
      {"sunset-rle4.bmp", sample(sixteen, 40, 4, 2)},
      {"sunset-os2.bmp", sample(full, 12, 8, 0)},
  };
  for (const auto& f : files) {
    const std::string path = folder + "/" + f.name;
    if (!qx::testkit::write_file(path, f.bytes)) {
      std::fprintf(stderr, "make_samples: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

#include "host/forms.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "host/commands.h"

namespace qx::host {
namespace {

using png::ColourType;

uint32_t pack_colour(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return r | uint32_t{g} << 8 | uint32_t{b} << 16 | uint32_t{a} << 24;
}
uint8_t red_of(uint32_t c) { return static_cast<uint8_t>(c); }
uint8_t green_of(uint32_t c) { return static_cast<uint8_t>(c >> 8); }
uint8_t blue_of(uint32_t c) { return static_cast<uint8_t>(c >> 16); }
uint8_t alpha_of(uint32_t c) { return static_cast<uint8_t>(c >> 24); }

constexpr uint32_t kBlack = 0xFF000000;

uint32_t slot_of(uint32_t colour) {
  // Fibonacci hashing: the top bits of the product spread nearby colours.
  return (colour * 0x9E3779B1u) >> 22;
}

// The colour's place, added where it is new and the set has room.
void add_colour(ColourSet& set, uint32_t colour) {
  for (uint32_t slot = slot_of(colour);; slot = (slot + 1) % ColourSet::kSlots) {
    if (set.places[slot] == 0) {
      if (set.colours.size() == 256) {
        set.overflow = true;
        return;
      }
      set.keys[slot] = colour;
      set.colours.push_back(colour);
      set.places[slot] = static_cast<uint16_t>(set.colours.size());
      return;
    }
    if (set.keys[slot] == colour) return;
  }
}

// The fewest bits a grey sample needs to hold `v` exactly, as PNG widens
// samples: 1 for 0 and 255, 2 for multiples of 85, 4 for those of 17.
uint8_t grey_bits_of(uint8_t v) {
  if (v % 255 == 0) return 1;
  if (v % 85 == 0) return 2;
  if (v % 17 == 0) return 4;
  return 8;
}

void note_pixel(Seen& s, uint32_t c) {
  const uint8_t r = red_of(c), g = green_of(c), b = blue_of(c);
  if (r != g || g != b) {
    s.grey = false;
  } else {
    s.grey_bits = std::max(s.grey_bits, grey_bits_of(r));
  }
  if (alpha_of(c) != 0xFF) s.opaque = false;
  if ((c & 0xFFFFFF) != 0 && (c & 0xFFFFFF) != 0xFFFFFF) s.black_white = false;
}

void meet(Seen& s, uint32_t c) {
  if (!s.colours.overflow) {
    const size_t before = s.colours.colours.size();
    add_colour(s.colours, c);
    if (s.colours.colours.size() == before && !s.colours.overflow) return;
  }
  note_pixel(s, c);
}

// What the indices met (or, `all`, every one a row may hold) come to.
Seen seen_of_indices(const Survey& s, bool all) {
  Seen seen;
  for (uint32_t v = 0; v < s.plan.possible; ++v) {
    if (all || s.met[v] != 0) meet(seen, s.table[v]);
  }
  return seen;
}

uint8_t palette_bits(size_t colours) {
  return colours <= 2 ? 1 : colours <= 4 ? 2 : colours <= 16 ? 4 : 8;
}

struct Shape {
  ColourType colour = ColourType::rgb;
  uint8_t depth = 8;
  bool operator==(const Shape&) const = default;
};

// The smallest exact PNG form of 8-bit pixels: grey where it needs no more
// bits a sample than a palette would; a palette where the colours are
// 256 or fewer, alpha in tRNS; else grey and alpha, RGB or RGBA.
Shape shape_of(const Seen& s, bool alpha) {
  const size_t colours = s.colours.colours.size();
  const bool overflow = s.colours.overflow;
  if (alpha && !s.opaque) {
    if (!overflow) return {ColourType::palette, palette_bits(colours)};
    return {s.grey ? ColourType::grey_alpha : ColourType::rgba, 8};
  }
  if (s.grey) {
    if (overflow || s.grey_bits <= palette_bits(colours)) return {ColourType::grey, s.grey_bits};
    return {ColourType::palette, palette_bits(colours)};
  }
  if (!overflow) return {ColourType::palette, palette_bits(colours)};
  return {ColourType::rgb, 8};
}

Shape shape_of_wide(const Seen& s, bool alpha) {
  const bool with_alpha = alpha && !s.opaque;
  if (s.grey) return {with_alpha ? ColourType::grey_alpha : ColourType::grey, 16};
  return {with_alpha ? ColourType::rgba : ColourType::rgb, 16};
}

// A grey value as a sample of `bits` bits.
uint8_t grey_sample(uint8_t v, uint8_t bits) {
  return bits >= 8 ? v : static_cast<uint8_t>(v / (255 / ((1u << bits) - 1)));
}

// Whether the survey need look no further: the form is the one the worst
// rows still to come would make (for PGM and PBM: a refusal is certain).
bool settled(const Survey& s) {
  const Plan& p = s.plan;
  const Seen& seen = s.seen;
  switch (p.format) {
    case OutputFormat::pgm:
      return !seen.grey;
    case OutputFormat::pbm:
      return !seen.black_white;
    default:
      break;
  }
  if (p.delivered == Delivered::rgba16) return !seen.grey && (!p.alpha || !seen.opaque);
  return seen.colours.overflow && !seen.grey && (!p.alpha || !seen.opaque);
}

// Indices: whether the values met already make the form that every value a
// row may hold would make.
bool settled_indices(const Survey& s) {
  const Seen now = seen_of_indices(s, false);
  switch (s.plan.format) {
    case OutputFormat::pgm:
      return !now.grey;
    case OutputFormat::pbm:
      return !now.black_white;
    default:
      break;
  }
  return shape_of(now, false) == shape_of(seen_of_indices(s, true), false);
}

void survey_indices(Survey& s, const uint8_t* row) {
  for (uint32_t x = 0; x < s.width; ++x) {
    const uint8_t v = row[x];
    if (s.met[v] == 0) {
      s.met[v] = 1;
      s.fresh = true;
    }
  }
  if (s.fresh) s.done = settled_indices(s);
  s.fresh = false;
}

void survey_colours(Survey& s, const uint8_t* row) {
  const uint32_t step = s.plan.delivered == Delivered::rgba8 ? 4 : 3;
  for (uint32_t x = 0; x < s.width; ++x, row += step) {
    const uint32_t c = pack_colour(row[0], row[1], row[2], step == 4 ? row[3] : 0xFF);
    if (s.any && c == s.last) continue;
    s.last = c;
    s.any = true;
    // A grey met before changes nothing: grey pictures need no look into
    // the set.
    const bool grey = row[0] == row[1] && row[1] == row[2] && alpha_of(c) == 0xFF;
    if (grey && s.greys_met[row[0]] != 0) continue;
    meet(s.seen, c);
    if (grey) s.greys_met[row[0]] = 1;
  }
  s.done = settled(s);
}

void survey_wide(Survey& s, const uint8_t* row) {
  Seen& seen = s.seen;
  for (uint32_t x = 0; x < s.width; ++x, row += 8) {
    uint64_t pixel;
    std::memcpy(&pixel, row, 8);
    if (s.any && pixel == s.last) continue;
    s.last = pixel;
    s.any = true;
    uint16_t v[4];
    std::memcpy(v, row, 8);
    if (v[0] != v[1] || v[1] != v[2]) seen.grey = false;
    if (v[3] != 0xFFFF) seen.opaque = false;
    const bool black = (v[0] | v[1] | v[2]) == 0;
    const bool white = (v[0] & v[1] & v[2]) == 0xFFFF;
    if (!black && !white) seen.black_white = false;
  }
  s.done = settled(s);
}

// sBIT: each channel's bits in the bitmap where fewer than the samples
// hold; none where every channel fills them, or where a colour profile
// changed the colours.
std::array<uint8_t, 4> significant_bits(const Plan& p, ColourType colour, uint8_t depth,
                                        bool transformed) {
  if (transformed) return {};
  const uint8_t sample = colour == ColourType::palette ? 8 : depth;
  const auto fit = [sample](uint8_t bits) {
    return static_cast<uint8_t>(std::clamp<uint8_t>(bits, 1, sample));
  };
  std::array<uint8_t, 4> bits{};
  if (colour == ColourType::grey || colour == ColourType::grey_alpha) {
    bits[0] = fit(std::max({p.bits[0], p.bits[1], p.bits[2]}));
  } else {
    for (uint32_t c = 0; c < 3; ++c) bits[c] = fit(p.bits[c]);
  }
  const bool alpha = colour == ColourType::grey_alpha || colour == ColourType::rgba;
  if (alpha) bits[3] = fit(p.bits[3]);
  const bool fewer =
      std::any_of(bits.begin(), bits.end(), [sample](uint8_t b) { return b != 0 && b < sample; });
  return fewer ? bits : std::array<uint8_t, 4>{};
}

void set_channels(Form& f, std::initializer_list<uint8_t> channels) {
  f.channel_count = static_cast<uint8_t>(channels.size());
  std::copy(channels.begin(), channels.end(), f.channels.begin());
}

// RGBA16's channels for the output's colour type.
void wide_form(Form& f, ColourType colour) {
  f.mapping = Mapping::wide;
  f.picture.colour = colour;
  f.picture.bit_depth = 16;
  switch (colour) {
    case ColourType::grey:
      set_channels(f, {0});
      break;
    case ColourType::grey_alpha:
      set_channels(f, {0, 3});
      break;
    case ColourType::rgba:
      set_channels(f, {0, 1, 2, 3});
      break;
    default:
      set_channels(f, {0, 1, 2});
  }
}

// Grey samples from indices or from red, through `sample`.
template <typename Sample>
void grey_form(Form& f, const Survey& s, uint8_t depth, Sample sample) {
  f.picture.colour = ColourType::grey;
  f.picture.bit_depth = depth;
  if (s.plan.delivered == Delivered::indices) {
    f.mapping = Mapping::index_table;
    for (uint32_t v = 0; v < 256; ++v) f.table[v] = sample(s.table[v]);
  } else {
    f.mapping = Mapping::grey_of_rgb;
    for (uint32_t v = 0; v < 256; ++v) f.table[v] = sample(pack_colour(v, v, v, 0xFF));
  }
}

// A palette of the colours, those with alpha first so that tRNS stays
// short.
void palette_form(Form& f, const Survey& s, const Seen& used, uint8_t depth) {
  f.picture.colour = ColourType::palette;
  f.picture.bit_depth = depth;
  std::vector<uint32_t> order = used.colours.colours;
  std::stable_partition(order.begin(), order.end(), [](uint32_t c) { return alpha_of(c) != 0xFF; });
  for (const uint32_t c : order) {
    f.picture.palette.push_back({red_of(c), green_of(c), blue_of(c)});
    add_colour(f.palette_places, c);
    if (alpha_of(c) != 0xFF) f.picture.palette_alpha.push_back(alpha_of(c));
  }
  if (s.plan.delivered == Delivered::indices) {
    f.mapping = Mapping::index_table;
    bool same = depth == 8;
    for (uint32_t v = 0; v < 256; ++v) {
      f.table[v] = static_cast<uint8_t>(std::max(0, place_of(f.palette_places, s.table[v])));
      same = same && (v >= s.plan.possible || f.table[v] == v);
    }
    // Where every index keeps its place, the library's rows go straight out.
    if (same) f.mapping = Mapping::copy;
  } else {
    f.mapping = Mapping::colour_index;
  }
}

void png_form(Form& f, const Survey& s, bool whole) {
  const Plan& p = s.plan;
  if (p.delivered == Delivered::rgba16) {
    wide_form(f, shape_of_wide(s.seen, p.alpha).colour);
    return;
  }
  const Seen used = p.delivered == Delivered::indices ? seen_of_indices(s, !whole) : s.seen;
  const Shape shape = shape_of(used, p.alpha);
  f.picture.bit_depth = shape.depth;
  switch (shape.colour) {
    case ColourType::grey:
      grey_form(f, s, shape.depth,
                [depth = shape.depth](uint32_t c) { return grey_sample(red_of(c), depth); });
      break;
    case ColourType::palette:
      palette_form(f, s, used, shape.depth);
      break;
    case ColourType::grey_alpha:
      f.picture.colour = ColourType::grey_alpha;
      f.mapping = Mapping::grey_alpha;
      break;
    case ColourType::rgb:
      f.picture.colour = ColourType::rgb;
      f.mapping = p.delivered == Delivered::rgba8 ? Mapping::rgb_of_rgba : Mapping::copy;
      break;
    case ColourType::rgba:
      f.picture.colour = ColourType::rgba;
      f.mapping = Mapping::copy;
      break;
  }
}

}  // namespace

qxr_format library_format(Delivered delivered) {
  switch (delivered) {
    case Delivered::indices:
      return QXR_FORMAT_INDEX8;
    case Delivered::rgb8:
      return QXR_FORMAT_RGB8;
    case Delivered::rgba8:
      return QXR_FORMAT_RGBA8;
    case Delivered::rgba16:
      break;
  }
  return QXR_FORMAT_RGBA16;
}

size_t delivered_bytes(Delivered delivered) {
  switch (delivered) {
    case Delivered::indices:
      return 1;
    case Delivered::rgb8:
      return 3;
    case Delivered::rgba8:
      return 4;
    case Delivered::rgba16:
      break;
  }
  return 8;
}

Plan plan_for(const qxr_info& info, OutputFormat format, uint32_t depth, bool alpha_byte) {
  Plan p;
  p.format = format;
  const bool takes_alpha_byte = alpha_byte && info.bit_count == 32 && info.compression == 0;
  const bool alpha = info.alpha || takes_alpha_byte;
  // A channel without a mask holds the bitmap's channel bits: 8, or 16 in
  // 64-bit pixels.
  const uint8_t plain = info.has_masks ? 8 : std::max<uint8_t>(info.channel_bits, 8);
  if (info.has_masks) {
    for (uint32_t c = 0; c < 4; ++c) p.bits[c] = static_cast<uint8_t>(std::popcount(info.masks[c]));
  } else {
    p.bits = {plain, plain, plain, 0};
  }
  if (takes_alpha_byte || (info.alpha && !info.has_alpha_mask)) p.bits[3] = plain;
  const uint8_t widest = *std::max_element(p.bits.begin(), p.bits.end());
  p.depth = format == OutputFormat::pbm ? 1
            : depth != 0                ? static_cast<uint8_t>(depth)
            : widest > 8                ? 16
                                        : 8;
  p.alpha = alpha && (format == OutputFormat::png || format == OutputFormat::pam);
  const bool pnm = format == OutputFormat::ppm || format == OutputFormat::pam;
  p.surveyed = !pnm;
  if (p.depth == 16) {
    p.delivered = Delivered::rgba16;
    return p;
  }
  p.delivered = p.alpha ? Delivered::rgba8 : Delivered::rgb8;
  if (pnm || pixel_bits(info) > 8 || p.alpha) return p;
  // Indices, where a value shows a missing pixel black: one no stored
  // pixel holds, or an entry that is black.
  p.possible = 1u << pixel_bits(info);
  if (!info.complete) {
    if (p.possible < 256) {
      p.fill_index = static_cast<uint8_t>(p.possible);
      p.possible += 1;
    } else {
      uint32_t black = 0;
      while (black < 256 &&
             (info.palette[black][0] | info.palette[black][1] | info.palette[black][2]) != 0) {
        ++black;
      }
      if (black == 256) return p;
      p.fill_index = static_cast<uint8_t>(black);
    }
  }
  p.delivered = Delivered::indices;
  return p;
}

int place_of(const ColourSet& set, uint32_t colour) {
  for (uint32_t slot = slot_of(colour);; slot = (slot + 1) % ColourSet::kSlots) {
    if (set.places[slot] == 0) return -1;
    if (set.keys[slot] == colour) return set.places[slot] - 1;
  }
}

void survey_start(Survey& s, const Plan& plan, uint32_t width, const qxr_output& output) {
  s = Survey{};
  s.plan = plan;
  s.width = width;
  if (plan.delivered != Delivered::indices) return;
  // Values past the palette, the fill among them, show black.
  s.table.fill(kBlack);
  const uint32_t entries = std::min<uint32_t>(output.palette_entries, 256);
  for (uint32_t v = 0; v < entries; ++v) {
    s.table[v] =
        pack_colour(output.palette[v][0], output.palette[v][1], output.palette[v][2], 0xFF);
  }
  // PGM and PBM need no look where every colour the rows may hold is theirs.
  const Seen all = seen_of_indices(s, true);
  if ((plan.format == OutputFormat::pgm && all.grey) ||
      (plan.format == OutputFormat::pbm && all.black_white)) {
    s.done = true;
  }
}

void survey_row(Survey& s, const uint8_t* row) {
  // A row like the last one meets nothing new.
  if (s.plan.delivered != Delivered::indices) {
    const size_t bytes = size_t{s.width} * delivered_bytes(s.plan.delivered);
    if (s.above.size() == bytes && std::memcmp(s.above.data(), row, bytes) == 0) return;
    s.above.assign(row, row + bytes);
  }
  switch (s.plan.delivered) {
    case Delivered::indices:
      survey_indices(s, row);
      return;
    case Delivered::rgb8:
    case Delivered::rgba8:
      survey_colours(s, row);
      return;
    case Delivered::rgba16:
      survey_wide(s, row);
      return;
  }
}

Form choose_form(const Survey& s, bool whole, const png::Picture& picture, bool transformed) {
  const Plan& p = s.plan;
  Form f;
  f.format = p.format;
  f.delivered = p.delivered;
  f.picture = picture;
  f.picture.palette.clear();
  f.picture.palette_alpha.clear();
  f.picture.significant_bits = {};
  // Indices surveyed in part stand for every value a row may hold.
  const Seen seen = p.delivered == Delivered::indices ? seen_of_indices(s, !whole) : s.seen;
  switch (p.format) {
    case OutputFormat::pgm:
      if (!seen.grey) f.refusal = "has colours: PGM holds grey pictures only";
      if (p.depth == 16) {
        wide_form(f, ColourType::grey);
      } else {
        grey_form(f, s, 8, [](uint32_t c) { return red_of(c); });
      }
      return f;
    case OutputFormat::pbm:
      if (!seen.black_white) {
        f.refusal = seen.grey ? "has shades of grey: PBM holds black-and-white pictures only"
                              : "has colours: PBM holds black-and-white pictures only";
      }
      // PBM's 1 is black.
      grey_form(f, s, 1,
                [](uint32_t c) { return static_cast<uint8_t>((c & 0xFFFFFF) == 0 ? 1 : 0); });
      return f;
    case OutputFormat::png:
      png_form(f, s, whole);
      break;
    default:
      return form_without_survey(p, picture);
  }
  f.picture.significant_bits =
      significant_bits(p, f.picture.colour, f.picture.bit_depth, transformed);
  return f;
}

Form form_without_survey(const Plan& p, const png::Picture& picture) {
  Form f;
  f.format = p.format;
  f.delivered = p.delivered;
  f.picture = picture;
  f.picture.palette.clear();
  f.picture.palette_alpha.clear();
  const ColourType colour = p.alpha ? ColourType::rgba : ColourType::rgb;
  if (p.delivered == Delivered::rgba16) {
    wide_form(f, colour);
  } else {
    f.picture.colour = colour;
    f.picture.bit_depth = 8;
    f.mapping = Mapping::copy;
  }
  f.picture.significant_bits = {};
  return f;
}

size_t output_row_bytes(const Form& f, uint32_t width) {
  const uint64_t bits =
      uint64_t{width} * png::channel_count(f.picture.colour) * f.picture.bit_depth;
  return static_cast<size_t>((bits + 7) / 8);
}

void map_row(const Form& f, const uint8_t* in, uint32_t width, uint8_t* samples, uint8_t* out) {
  const uint8_t depth = f.picture.bit_depth;
  // Samples of 8 bits go straight out; narrower ones are packed after.
  uint8_t* to = depth == 8 ? out : samples;
  const size_t step = delivered_bytes(f.delivered);
  switch (f.mapping) {
    case Mapping::copy:
      std::memcpy(out, in, size_t{width} * step);
      return;
    case Mapping::index_table:
      for (uint32_t x = 0; x < width; ++x) to[x] = f.table[in[x]];
      break;
    case Mapping::grey_of_rgb:
      for (uint32_t x = 0; x < width; ++x) to[x] = f.table[in[x * step]];
      break;
    case Mapping::colour_index:
      for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = in + x * step;
        const uint32_t c = pack_colour(p[0], p[1], p[2], step == 4 ? p[3] : 0xFF);
        to[x] = static_cast<uint8_t>(std::max(0, place_of(f.palette_places, c)));
      }
      break;
    case Mapping::grey_alpha:
      for (uint32_t x = 0; x < width; ++x) {
        out[2 * x] = in[4 * x];
        out[2 * x + 1] = in[4 * x + 3];
      }
      return;
    case Mapping::rgb_of_rgba:
      for (uint32_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
      return;
    case Mapping::wide:
      for (uint32_t x = 0; x < width; ++x) {
        uint16_t v[4];
        std::memcpy(v, in + 8 * size_t{x}, sizeof v);
        for (uint32_t k = 0; k < f.channel_count; ++k) {
          const uint16_t sample = v[f.channels[k]];
          *out++ = static_cast<uint8_t>(sample >> 8);
          *out++ = static_cast<uint8_t>(sample);
        }
      }
      return;
  }
  if (depth < 8) png::pack_indices(samples, width, depth, out);
}

}  // namespace qx::host

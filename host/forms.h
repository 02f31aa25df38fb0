// The form a picture is written in. PNG takes the smallest exact one: grey
// where every pixel is grey, else a palette of the colours used where they
// are 256 or fewer, at the fewest bits a sample that hold them, and 16 bits
// a channel where the bitmap's masks hold more than 8. PGM and PBM take the
// pictures they hold, PPM and PAM every one. Where the form depends on the
// pixels, a survey looks at the rows before anything is written, and stops
// as soon as no smaller form can apply.
#pragma once

#include <qx2bmp/read.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "host/cli.h"
#include "png/writer.h"

namespace qx::host {

// The rows as the library is asked for them.
enum class Delivered : uint8_t { indices, rgb8, rgba8, rgba16 };

// What the form needs to know of the picture before its rows.
struct Plan {
  OutputFormat format = OutputFormat::png;
  Delivered delivered = Delivered::rgb8;
  uint8_t depth = 8;              // bits a channel of the output: 8 or 16 (PBM: 1)
  bool alpha = false;             // the delivered pixels carry alpha
  bool surveyed = false;          // the form waits for a look at the pixels
  uint8_t fill_index = 0;         // indices: what missing pixels are delivered as
  uint32_t possible = 0;          // indices: values a row may hold, from 0
  std::array<uint8_t, 4> bits{};  // each channel's bits in the bitmap (red, green, blue, alpha)
};

// The plan for a bitmap the library describes; `depth` is --depth (0: as
// the bitmap needs), `alpha_byte` --alpha-byte.
Plan plan_for(const qxr_info& info, OutputFormat format, uint32_t depth, bool alpha_byte);
qxr_format library_format(Delivered delivered);
size_t delivered_bytes(Delivered delivered);

// Up to 256 distinct colours, each red | green << 8 | blue << 16 |
// alpha << 24, in the order they were met, with an open-addressed table
// that finds each one's place in that order.
struct ColourSet {
  static constexpr uint32_t kSlots = 1024;
  std::array<uint32_t, kSlots> keys{};
  std::array<uint16_t, kSlots> places{};  // 0: empty; else the place + 1
  std::vector<uint32_t> colours;
  bool overflow = false;  // a 257th colour was met
};

// The place of `colour` in the set, or -1.
int place_of(const ColourSet& set, uint32_t colour);

// What the pixels met so far hold.
struct Seen {
  ColourSet colours;
  bool grey = true;         // red, green and blue alike in every pixel
  bool opaque = true;       // alpha full in every pixel
  bool black_white = true;  // every pixel black or white
  uint8_t grey_bits = 1;    // the fewest bits a sample (1, 2, 4, 8) that hold every grey exactly
};

// The rows looked at before the form is chosen.
struct Survey {
  Plan plan;
  uint32_t width = 0;
  // Indices: each value's colour as delivered, and which values were met.
  std::array<uint32_t, 256> table{};
  std::array<uint8_t, 256> met{};
  bool fresh = false;  // a value was met first in the last row
  // Colours met (RGB8 and RGBA8), or the flags alone (RGBA16).
  Seen seen;
  std::array<uint8_t, 256> greys_met{};  // opaque greys met, looked up without the set
  uint64_t last = 0;                     // the last pixel met, to pass over runs
  bool any = false;
  std::vector<uint8_t> above;  // the last row, to pass over rows that repeat it
  bool done = false;           // no pixel still to come can change the form
};

// `output` is the library's, after qxr_start: its palette serves indices.
void survey_start(Survey& s, const Plan& plan, uint32_t width, const qxr_output& output);
void survey_row(Survey& s, const uint8_t* row);

// What rows of the delivered pixels become, a row at a time.
enum class Mapping : uint8_t {
  copy,          // the delivered bytes are the output's
  index_table,   // each index through `table`, then packed at the depth
  grey_of_rgb,   // each pixel's red through `table`, then packed
  colour_index,  // each colour's place in `palette_places`, then packed
  grey_alpha,    // red and alpha of RGBA8
  rgb_of_rgba,   // RGBA8 without its alpha
  wide,          // RGBA16's `channels`, high byte first
};

struct Form {
  OutputFormat format = OutputFormat::png;
  Delivered delivered = Delivered::rgb8;
  // The output's samples (colour, bit depth, palette, tRNS, sBIT), for
  // every format; the rest of it for PNG.
  png::Picture picture;
  Mapping mapping = Mapping::copy;
  std::array<uint8_t, 256> table{};
  ColourSet palette_places;
  std::array<uint8_t, 4> channels{};
  uint8_t channel_count = 0;
  std::string refusal;  // PGM and PBM: why the picture is not theirs
};

// The form for what the survey met; `whole` says whether it met every row.
// `picture` carries the size and the chunks that do not depend on the form;
// `transformed` says that a colour profile changed the colours, so that the
// bitmap's bits no longer say what the samples hold.
Form choose_form(const Survey& s, bool whole, const png::Picture& picture, bool transformed);
// The form of PPM and PAM, which take every picture as delivered.
Form form_without_survey(const Plan& plan, const png::Picture& picture);

// Bytes of an output row of the form, its samples packed.
size_t output_row_bytes(const Form& f, uint32_t width);
// One delivered row into one output row; `samples` is scratch of at least
// `width` bytes.
void map_row(const Form& f, const uint8_t* delivered, uint32_t width, uint8_t* samples,
             uint8_t* out);

}  // namespace qx::host

// Colour management for bitmaps that embed an ICC profile: their pixels
// are turned into sRGB's primaries through LittleCMS, so that every output
// shows them as the profile means them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qx::read {

struct ColourTransform {
  void* transform = nullptr;  // LittleCMS's, from the profile to sRGB
};

// The pixels a transform takes and gives, in place.
enum class ColourLayout { rgb8, rgba8, rgba16 };

// The ICC rendering intent (0 perceptual, 1 relative colorimetric, 2
// saturation, 3 absolute colorimetric; PNG's sRGB chunk numbers them the
// same) for a bitmap's LCS_GM_ value.
uint32_t icc_intent(uint32_t intent);

// A transform from `profile` to sRGB's primaries and white point, with the
// bitmap's rendering intent (its LCS_GM_ value). A profile of primaries and
// tone curves keeps its curves: only the primaries change, so a picture
// already in sRGB's primaries comes out as stored, and `output_profile`
// receives the profile of the result (sRGB's primaries, those curves), for
// PNG's iCCP. Any other profile goes to sRGB itself, and `output_profile`
// stays empty. Answers false with `why` for a profile LittleCMS cannot use
// for RGB pixels.
bool make_srgb_transform(const std::vector<uint8_t>& profile, uint32_t intent, ColourLayout layout,
                         ColourTransform& t, std::vector<uint8_t>& output_profile,
                         std::string& why);
// Whether LittleCMS can read `profile` as a profile for RGB pixels; `why`
// says what is wrong where it cannot.
bool usable_profile(const std::vector<uint8_t>& profile, std::string& why);

// Transforms `count` pixels in place.
void transform_pixels(const ColourTransform& t, void* pixels, uint32_t count);
void release_transform(ColourTransform& t);

}  // namespace qx::read

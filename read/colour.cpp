#include "read/colour.h"

#include <lcms2.h>

namespace qx::read {
namespace {

// sRGB's D65 white and primaries with the tone curves of `in`, a profile of
// primaries and curves; null for any other profile.
cmsHPROFILE shaper_with_srgb_primaries(cmsHPROFILE in) {
  if (!cmsIsMatrixShaper(in)) return nullptr;
  cmsToneCurve* curves[3] = {
      static_cast<cmsToneCurve*>(cmsReadTag(in, cmsSigRedTRCTag)),
      static_cast<cmsToneCurve*>(cmsReadTag(in, cmsSigGreenTRCTag)),
      static_cast<cmsToneCurve*>(cmsReadTag(in, cmsSigBlueTRCTag)),
  };
  if (curves[0] == nullptr || curves[1] == nullptr || curves[2] == nullptr) return nullptr;
  const cmsCIExyY d65{0.3127, 0.3290, 1.0};
  const cmsCIExyYTRIPLE primaries{{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  return cmsCreateRGBProfile(&d65, &primaries, curves);
}

}  // namespace

uint32_t icc_intent(uint32_t intent) {
  switch (intent) {
    case 1:  // LCS_GM_BUSINESS
      return INTENT_SATURATION;
    case 2:  // LCS_GM_GRAPHICS
      return INTENT_RELATIVE_COLORIMETRIC;
    case 8:  // LCS_GM_ABS_COLORIMETRIC
      return INTENT_ABSOLUTE_COLORIMETRIC;
    default:  // LCS_GM_IMAGES
      return INTENT_PERCEPTUAL;
  }
}

bool usable_profile(const std::vector<uint8_t>& profile, std::string& why) {
  cmsHPROFILE in =
      cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  if (in == nullptr) {
    why = "its embedded colour profile cannot be read";
    return false;
  }
  const bool rgb = cmsGetColorSpace(in) == cmsSigRgbData;
  cmsCloseProfile(in);
  if (!rgb) why = "its embedded colour profile is not for RGB";
  return rgb;
}

bool make_srgb_transform(const std::vector<uint8_t>& profile, uint32_t intent, ColourLayout layout,
                         ColourTransform& t, std::vector<uint8_t>& output_profile,
                         std::string& why) {
  t = ColourTransform{};
  // No error handler: LittleCMS only answers null where it fails.
  cmsHPROFILE in =
      cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  if (in == nullptr) {
    why = "its embedded colour profile cannot be read";
    return false;
  }
  if (cmsGetColorSpace(in) != cmsSigRgbData) {
    cmsCloseProfile(in);
    why = "its embedded colour profile is not for RGB";
    return false;
  }
  output_profile.clear();
  cmsHPROFILE out = shaper_with_srgb_primaries(in);
  if (out != nullptr) {
    cmsUInt32Number size = 0;
    if (cmsSaveProfileToMem(out, nullptr, &size) && size != 0) {
      output_profile.resize(size);
      if (!cmsSaveProfileToMem(out, output_profile.data(), &size)) output_profile.clear();
    }
  } else {
    out = cmsCreate_sRGBProfile();
  }
  const cmsUInt32Number format = layout == ColourLayout::rgb8    ? TYPE_RGB_8
                                 : layout == ColourLayout::rgba8 ? TYPE_RGBA_8
                                                                 : TYPE_RGBA_16;
  const bool alpha = layout != ColourLayout::rgb8;
  t.transform = out == nullptr ? nullptr
                               : cmsCreateTransform(in, format, out, format, icc_intent(intent),
                                                    alpha ? cmsFLAGS_COPY_ALPHA : 0);
  cmsCloseProfile(in);
  if (out != nullptr) cmsCloseProfile(out);
  if (t.transform == nullptr) {
    why = "its embedded colour profile cannot be applied";
    return false;
  }
  return true;
}

void transform_pixels(const ColourTransform& t, void* pixels, uint32_t count) {
  if (t.transform != nullptr) cmsDoTransform(t.transform, pixels, pixels, count);
}

void release_transform(ColourTransform& t) {
  if (t.transform != nullptr) cmsDeleteTransform(t.transform);
  t = ColourTransform{};
}

}  // namespace qx::read

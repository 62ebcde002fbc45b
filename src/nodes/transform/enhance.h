#pragma once
// Enhancement transforms of one picture, each an 8-bit RGB picture of the input's size:
// Denoise (median or bilateral), Even Lighting, Sharpen (unsharp mask) and Equalize
// Contrast (CLAHE or global, on the luma with the colours rebuilt around it).
#include <cstdint>
#include <string_view>

#include "core/descriptor.h"
#include "core/frame.h"
#include "imaging/tone.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// What each block makes of one picture: an Rgb8 picture of its size, derived from it.
Frame median_picture(const Frame& frame, int64_t radius);
Frame bilateral_picture(const Frame& frame, float spread, float strength);
Frame flatten_picture(const Frame& frame, imaging::FlattenMethod method, float size);
Frame sharpen_picture(const Frame& frame, float radius, float amount, float threshold);
// The luma equalised (globally, or by CLAHE over `tiles` areas with limit `clip`), each colour
// shifted with its pixel's brightness.
Frame equalize_picture(const Frame& frame, bool global, int64_t tiles, float clip);

// The Even Lighting method of an option text; unknown texts divide, like the default.
imaging::FlattenMethod flatten_method(std::string_view text);

NodeSpec transform_denoise_spec();
NodeSpec transform_flatten_spec();
NodeSpec transform_sharpen_spec();
NodeSpec transform_equalize_spec();

runtime::NodeKind transform_denoise_kind();
runtime::NodeKind transform_flatten_kind();
runtime::NodeKind transform_sharpen_kind();
runtime::NodeKind transform_equalize_kind();

}  // namespace zorq::nodes

#pragma once
// Read Code: reads the codes inside an area of every picture, checks their texts against an
// expected pattern and reports missing and wrong codes, every code, an event and a drawing.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "core/json.h"
#include "core/packet.h"
#include "imaging/planes.h"
#include "nodes/measure/code_decode.h"
#include "runtime/params.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// The pattern (trimmed of white space) against the text (as it is): empty matches all, "*"
// stands for any run of characters, everything else must be equal byte for byte.
bool matches_expected(std::string_view pattern, std::string_view text);

// The codes that match and those that do not, each in the order given.
std::pair<std::vector<DecodedCode>, std::vector<DecodedCode>> partition_by_expected(
    std::span<const DecodedCode> codes, std::string_view pattern);

// Fractions of the frame to pixels, each clamped to 0..width and 0..height.
std::vector<std::array<double, 2>> area_to_pixels(std::span<const runtime::PointF> area, uint32_t width,
                                                  uint32_t height);

// The brightness (`luma`) of columns x0..x1-1 and rows y0..y1-1 only, packed: the reader
// reads nothing else, so the rest of the picture is never converted.
imaging::Gray box_luma(const Frame& frame, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1);

// The box of a code: its points padded by 2 px (8 px when they span under 4 px either way),
// clamped to the frame; the whole frame when it has no points. x1, y1, x2, y2.
std::array<float, 4> code_box(std::span<const std::array<double, 2>> points, uint32_t width, uint32_t height);

// The "codes" list of the event: kind, text, ok, points rounded to whole pixels.
Json code_event_entries(std::span<const DecodedCode> codes, std::string_view pattern);

// One detection per code, labelled with its text.
std::vector<Detection> code_detections(std::span<const DecodedCode> codes, uint32_t width, uint32_t height);
// One detection per wrong code, labelled with the current `wrong_label`.
std::vector<Detection> wrong_code_detections(std::span<const DecodedCode> wrong, const runtime::NodeParams& params,
                                             uint32_t width, uint32_t height);

// `kind "text"`, the text cut to its first 40 characters (then "…") and escaped.
std::string code_short_text(const DecodedCode& code);
std::vector<std::string> code_short_texts(std::span<const DecodedCode> codes);
// The same, each followed by " (wrong)" when it does not match the pattern.
std::vector<std::string> code_status_items(std::span<const DecodedCode> codes, std::string_view pattern);

NodeSpec measure_read_code_spec();
runtime::NodeKind measure_read_code_kind();

}  // namespace zorq::nodes

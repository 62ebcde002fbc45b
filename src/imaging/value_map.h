#pragma once
// Pictures of readings shown through a colour table: the count of every code of a picture
// and the mapping of every pixel's code to a colour. Tables are built once per picture by
// the caller, so the per-pixel cost does not depend on how the colours were chosen.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/frame.h"

namespace zorq::imaging {

// R, G, B and one spare byte, so a colour is written with one 4-byte copy.
using TableColour = std::array<uint8_t, 4>;

// How often each raw code occurs in a Gray16 frame: 65536 counts (empty for other formats).
std::vector<uint64_t> gray16_histogram(const Frame& frame);
// How often each value occurs: 256 counts.
std::vector<uint64_t> byte_histogram(std::span<const uint8_t> values);

// An Rgb8 frame derived from a Gray16 frame (stride width * 3): pixel = table[code].
// The table holds 65536 colours (Bug otherwise, or for another format).
Frame map_gray16(const Frame& frame, std::span<const TableColour> table);
// An Rgb8 frame derived from `parent` of width x height: pixel i = table[values[i]]. The
// table holds 256 colours and the plane width * height values (Bug otherwise).
Frame map_bytes(std::span<const uint8_t> values, uint32_t width, uint32_t height, std::span<const TableColour> table,
                const Frame& parent);

}  // namespace zorq::imaging

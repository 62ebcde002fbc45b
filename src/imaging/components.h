#pragma once
// Connected regions of a 0/1 mask and the clean-ups built on them. Set pixels connect
// through their 8 neighbours, clear pixels through their 4.
#include <cstddef>
#include <vector>

#include "imaging/planes.h"

namespace zorq::imaging {

using Component = std::vector<size_t>;  // pixel indexes

// Components of the pixels equal to `value`, ordered by their first pixel; each lists
// its pixels in the depth-first order of the flood fill, starting with that first pixel.
std::vector<Component> connected_components(const Mask& mask, bool value);

// Steps from a clear to a set neighbour going once round the 8 neighbours from north,
// clockwise; outside the picture counts as clear.
unsigned crossing_number(const Mask& mask, size_t x, size_t y);

// Sets clear regions of fewer than `max_area` pixels that do not touch the border.
size_t fill_holes(Mask& mask, size_t max_area);
// Clears set regions of fewer than `min_area` pixels.
size_t remove_specks(Mask& mask, size_t min_area);
// Removes line ends shorter than `max_length` pixels from one-pixel-wide line drawings.
size_t prune_spurs(Mask& mask, size_t max_length);

}  // namespace zorq::imaging

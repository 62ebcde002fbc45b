#pragma once
// Small previews of pictures for replies.
#include <cstdint>

#include "imaging/preview.h"
#include "media/pictures.h"

namespace zorq::ipc {

// The picture fitted into `box_w` x `box_h` (aspect kept, each side rounded, at least 1),
// sampled at pixel centres, as RGB.
imaging::RgbImage fit_rgb(const media::Picture8& pic, uint32_t box_w, uint32_t box_h);

}  // namespace zorq::ipc

#pragma once
// The strip of pictures the augmentation editor shows: one picture as it is and a number
// of random augmentations of it, with their notes and the labelled boxes where they moved.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "imaging/augment.h"

namespace zorq::training {

struct AugmentTile {
  std::vector<uint8_t> image;  // JPEG bytes
  std::string note;
};

struct AugmentPreviewPictures {
  std::filesystem::path picture;
  std::vector<AugmentTile> tiles;  // count + 1, the first one unchanged
};

// `source` is a picture file, a folder of pictures or a dataset folder; tiles are at most
// `tile_size` pixels on their longer side. Throws Error naming the source or picture.
AugmentPreviewPictures augment_preview_pictures(const std::filesystem::path& source, const imaging::AugmentSpec& spec,
                                                uint64_t count, uint64_t seed, uint32_t tile_size);

}  // namespace zorq::training

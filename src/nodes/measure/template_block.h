#pragma once
// Find Template: a pattern read from a picture file when the block is built, searched in
// every picture by normalised correlation.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "imaging/planes.h"
#include "runtime/registry.h"

namespace zorq::media {
struct Picture8;
}

namespace zorq::nodes {

// The template file as gray: picture_gray (the searched pictures use the integer luma instead).
imaging::Gray template_gray(const media::Picture8& picture);

// The label the detections get when `label` is blank: the file name without its last
// extension ("template" when the path names no file).
std::string template_name(const std::filesystem::path& path);

NodeSpec measure_template_spec();
runtime::NodeKind measure_template_kind();

}  // namespace zorq::nodes

#pragma once
// Contact Sheet ("out.contact_sheet"): one picture every few seconds of video, scaled down,
// with its time written on it, laid out in a grid on PNG sheets.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "imaging/preview.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// "m:ss" below an hour, else "h:mm:ss", of the whole seconds of t (never below 0).
std::string sheet_time_text(double seconds);

// The pictures (all of one size) in `columns` columns, 4 pixels apart and from the border,
// on grey (24, 24, 24).
imaging::RgbImage lay_out_sheet(const std::vector<imaging::RgbImage>& pictures, uint32_t columns);

// Sheet 0 is `path`; sheet k the same folder with "{stem}-{k+1}.png".
std::filesystem::path sheet_file(const std::filesystem::path& path, uint64_t index);

NodeSpec out_contact_sheet_spec();
runtime::NodeKind out_contact_sheet_kind();

}  // namespace zorq::nodes

#pragma once
// Small edits of a serialised ONNX model, made on the protobuf wire format itself.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorq::infer {

// The name of the output patch_major_model adds.
inline constexpr std::string_view kPatchMajorOutput = "features.patches";

// The model with its output `output`, declared [1 (or named), dims, rows, cols], turned into
// kPatchMajorOutput [1, rows, cols, dims] by a Transpose at the end of the graph (which the
// runtime folds into its last layout change, so the features come out patch-major for free).
// Nothing when the output is not declared so or the bytes cannot be walked.
std::optional<std::string> patch_major_model(std::string_view model, std::string_view output, uint64_t dims,
                                             std::array<uint64_t, 2> grid);

}  // namespace zorq::infer

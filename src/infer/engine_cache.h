#pragma once
// Where TensorRT keeps its engines: one folder per model folder and version of its files,
// under the cache root in the data folder. Without a root there is no engine cache at all:
// a model folder that came from elsewhere is never written into.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infer/model_meta.h"
#include "infer/session.h"

namespace zorq::infer {

// Sets the cache root once (start-up); later calls change nothing.
void set_trt_cache_root(const std::filesystem::path& folder);
std::optional<std::filesystem::path> trt_cache_root();

// FNV-1a 64 over the folder's ".onnx" files and "model.json": names, sizes and write times.
uint64_t model_fingerprint(const std::filesystem::path& model_folder);
uint64_t fnv1a64(std::string_view bytes, uint64_t hash = 0xcbf29ce484222325ull);

// The cache folder of the model's current version without touching the disk; none without a
// cache root.
std::optional<std::filesystem::path> trt_cache_path(const std::filesystem::path& model_folder);
// As trt_cache_path; when that folder does not exist yet, the folders of older versions of the
// same model folder are deleted first. Does not create it.
std::optional<std::filesystem::path> trt_cache_dir(const std::filesystem::path& model_folder);

// Deletes every folder in `parent` whose name begins with `prefix`, except `keep`.
void remove_old_trt_engines(const std::filesystem::path& parent, const std::filesystem::path& keep,
                            std::string_view prefix);

// "fp16" / "fp32", or "fp16-b1-16" / "fp32-b1-16" for a dynamic batch.
std::string engine_prefix(Precision precision, bool dynamic_batch);

// Whether loading the model with this choice will build a TensorRT engine first. False when
// TensorRT cannot be loaded on this machine: then nothing will be built.
bool trt_build_needed(const std::filesystem::path& model_folder, DeviceChoice choice);

namespace detail {
// Tests only: replaces the once-set root (none: unset).
void override_trt_cache_root(std::optional<std::filesystem::path> root);
}  // namespace detail

}  // namespace zorq::infer

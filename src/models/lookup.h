#pragma once
// What a model folder holds, whether a block can run it, and how to get one that fits.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/error.h"
#include "core/graph.h"
#include "core/json.h"
#include "models/catalog.h"
#include "runtime/registry.h"
#include "runtime/types.h"

namespace zorq::models {

struct ModelFolderInfo {
  std::filesystem::path path;
  std::string block;        // the kind id that runs it
  std::string description;  // one line
  std::string details;      // training facts joined by " · "; may be empty
  uint64_t modified = 0;    // last write, whole seconds since 1970 (0 when unknown)
};

// The hint that ends every problem sentence of blocks of this kind.
std::string how_to_get_model(const NodeSpec& spec);

// None when the path is not a model folder a block runs.
std::optional<ModelFolderInfo> describe_model_folder(const std::filesystem::path& path);

// The whole file as one JSON value; none on any failure (a byte-order mark included).
std::optional<Json> read_json_file(const std::filesystem::path& path);

// The folder's "model.json" read as the blocks' loaders read it (infer::read_model_json_text,
// byte-order marks skipped); none when it is missing or is not such a JSON value.
std::optional<Json> read_model_json(const std::filesystem::path& folder);

// None when a block of `spec`'s kind can run the folder; otherwise the problem as an error whose
// message is a sentence for the editor. `library`, when given, names the other kind by title.
std::optional<Error> model_problem_for_block(const std::filesystem::path& path, const NodeSpec& spec,
                                             const runtime::NodeLibrary* library = nullptr);

// Node id -> problem text of every block whose model is missing or unsuitable.
std::map<std::string, std::string> graph_model_problems(const Graph& graph, const runtime::NodeLibrary& library,
                                                        const runtime::RunOptions& options);

// A relative text is looked up under the project folder, then each root; the first that exists
// wins, else the project folder's join.
std::filesystem::path resolve_model_path(const runtime::RunOptions& options, std::string_view text);

// The sentence for a block whose folder would hold this catalog model, which is not installed:
// how to install it, or what to do instead when it cannot be downloaded.
std::string catalog_model_missing(const Entry& entry);

// Whether a wire feeds the block's `model` input: its model setting is then not used.
bool wired_model_input(const Graph& graph, std::string_view node);

// " (101 MB)": the archive size as the install sentence writes it; empty for 0.
std::string size_text(uint64_t size);

}  // namespace zorq::models

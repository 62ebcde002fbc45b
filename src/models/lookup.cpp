/*
 * Decides what a model folder is and turns a mismatch with a block into a sentence for the editor.
 * graph_model_problems drives the whole path: it takes a block's model text, resolves it to a
 * folder, and asks model_problem_for_block, which leans on describe_model_folder to recognise the
 * content. Recognition reads JSON files and treats an unreadable one as absent. No result is kept
 * between calls, so a repeated call looks at the disk again.
 */
#include "models/lookup.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "core/fileio.h"
#include "core/text.h"
#include "infer/model_meta.h"
#include "models/catalog.h"
#include "runtime/params.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDot = " \u00b7 ";

bool exists_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Times before 1970 give 0, as a failed stat does; a negative time cast to unsigned would become
// huge and sort as the newest.
uint64_t modified_seconds(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
  return uint64_t(st.st_mtime);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// 40, 1.25, 0.953: whole numbers bare, two decimals from 1 up, three below.
std::string summary_number(double x) {
  // The finite test keeps infinity out, which equals its own truncation. Size is judged without
  // the sign, so -1.5 gives "-1.50".
  if (std::isfinite(x) && x == std::trunc(x)) return fmt::format("{:.0f}", x);
  if (std::fabs(x) >= 1.0) return fmt::format("{:.2f}", x);
  return fmt::format("{:.3f}", x);
}

// Takes the first two numeric members of the summary, in the object's iteration order, and skips
// the others without counting them. With recipe "a", summary {"epochs": 40, "host": "x", "map":
// 0.953} and stopped true, the result is "recipe a · epochs 40 · map 0.953 · stopped early".
std::string join_details(const Json& run) {
  std::vector<std::string> parts;
  if (auto recipe = text_member(run, "recipe")) parts.push_back("recipe " + *recipe);
  if (const Json* summary = member(run, "summary"); summary && summary->is_object()) {
    int taken = 0;
    for (auto it = summary->begin(); it != summary->end() && taken < 2; ++it) {
      if (!it->is_number()) continue;
      parts.push_back(it.key() + " " + summary_number(it->get<double>()));
      ++taken;
    }
  }
  if (const Json* stopped = member(run, "stopped"); stopped && stopped->is_boolean() && stopped->get<bool>()) {
    parts.push_back("stopped early");
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : std::string(kDot)) + p;
  return out;
}

// An empty result means an unknown family, which makes describe_model_folder reject the folder.
std::string_view family_block(std::string_view family) {
  if (family == "rf-detr") return "ai.detect";
  if (family == "patchcore") return "ai.anomaly";
  if (family == "classifier") return "ai.classify";
  if (family == "segmentation") return "ai.segment";
  return {};
}

}  // namespace

bool wired_model_input(const Graph& graph, std::string_view node) {
  for (const auto& e : graph.edges) {
    if (e.to.node == node && e.to.port == "model") return true;
  }
  return false;
}

// A Recipe source returns before the kind is looked at, so the "ai.classify" hint serves only the
// sources left after that, and the last hint serves the remaining kinds.
std::string how_to_get_model(const NodeSpec& spec) {
  if (!spec.model || spec.model->source == ModelSource::Shipped) return "choose a model folder";
  if (spec.model->source == ModelSource::Recipe) {
    return fmt::format(
        "train one with \u2697 Train (a recipe that makes {} models), or wire a Train Model block's `model` output "
        "to this block",
        spec.title);
  }
  if (spec.kind == "ai.classify") {
    return "train one from a folder with a subfolder per class (\u2699 Train a classifier\u2026 below), or import one: "
           "\u2b07 Models \u2192 Add from Hugging Face or Import ONNX file";
  }
  return "train one from good pictures: Collect Dataset \u2192 \u25a6 Browse pictures \u2192 Train";
}

// Size limit, UTF-8 check and parsing all end in none when they fail. Bug is rethrown ahead of the
// general handler, so a programming error isn't mistaken for a missing file; read_model_json keeps
// the same order.
std::optional<Json> read_json_file(const fs::path& path) {
  try {
    const std::string bytes = read_file_bytes(path, DOCUMENT_FILE_LIMIT);
    if (!valid_utf8(bytes)) return std::nullopt;
    const JsonText doc = JsonText::parse(bytes);
    return JsonText::to_json(doc.root());
  } catch (const Bug&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Json> read_model_json(const fs::path& folder) {
  try {
    const std::optional<std::string> text = infer::read_model_json_text(folder);
    if (!text) return std::nullopt;
    const JsonText doc = JsonText::parse(*text, infer::model_json_options());
    return JsonText::to_json(doc.root());
  } catch (const Bug&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The order of the tests decides: a readable model.json settles the matter, and when its family is
// absent or unknown the folder is rejected without a look at classifier.json or the run. The
// forest comes next, and the run's "produces.node" is the last resort. The run is read first
// because it also supplies the details for the other two cases.
std::optional<ModelFolderInfo> describe_model_folder(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return std::nullopt;
  const auto run = read_json_file(path / "zorq-run.json");
  ModelFolderInfo info;
  if (const auto meta = read_model_json(path)) {
    const auto family = text_member(*meta, "family");
    if (!family) return std::nullopt;
    const std::string_view block = family_block(*family);
    if (block.empty()) return std::nullopt;
    info.block = std::string(block);
    info.description = *family;
    if (auto variant = text_member(*meta, "variant"); variant && !variant->empty()) {
      info.description = fmt::format("{}{}{}", *family, kDot, *variant);
    }
  } else if (const auto forest = read_json_file(path / "classifier.json")) {
    const Json* trees = member(*forest, "trees");
    // A missing or negative count stays 0, and the folder still counts as a forest.
    uint64_t n = 0;
    if (trees && trees->is_number_unsigned()) n = trees->get<uint64_t>();
    else if (trees && trees->is_number_integer() && trees->get<int64_t>() >= 0) n = uint64_t(trees->get<int64_t>());
    info.block = "ai.pixel_classify";
    info.description = fmt::format("random forest{}{}", kDot, count_text(n, "tree", "trees"));
  } else if (run && run->contains("produces") && (*run)["produces"].is_object() &&
             text_member((*run)["produces"], "node")) {
    info.block = *text_member((*run)["produces"], "node");
    info.description = "trained model";
  } else {
    return std::nullopt;
  }
  if (run) info.details = join_details(*run);
  info.modified = modified_seconds(path);
  info.path = path;
  return info;
}

// The leading space lets callers append the result directly. Units are powers of 1024: KB rounds
// up, so 1025 bytes give " (2 KB)" and a single byte is not shown as 0; MB rounds to the nearest
// whole number, and GB keeps one decimal.
std::string size_text(uint64_t size) {
  constexpr uint64_t MiB = 1ull << 20, GiB = 1ull << 30;
  if (size == 0) return "";
  if (size < MiB) return fmt::format(" ({} KB)", (size + 1023) / 1024);
  if (size < GiB) return fmt::format(" ({} MB)", uint64_t(std::nearbyint(double(size) / double(MiB))));
  return fmt::format(" ({:.1f} GB)", double(size) / double(GiB));
}

std::string catalog_model_missing(const Entry& entry) {
  // Offering an install that can only be refused would send the user to a dead end.
  if (!entry.published())
    return fmt::format(
        "no model yet: {} can't be downloaded in this build. Choose a model folder of your own (model.onnx with "
        "its model.json), or start from another graph with New",
        entry.title);
  return fmt::format("no model yet: {} isn't installed on this computer. Install it with the button below, or in "
                     "\u2b07 Models{}",
                     entry.title, size_text(entry.size));
}

// The catalog is asked only when nothing exists at the path, so a folder with unsuitable content
// gets the "isn't a model" or "is a model for" sentence, not an install offer.
std::optional<Error> model_problem_for_block(const fs::path& path, const NodeSpec& spec,
                                             const runtime::NodeLibrary* library) {
  const std::string shown = display_path(path);
  if (!exists_at(path)) {
    const Catalog builtin = builtin_model_catalog();
    if (const Entry* e = catalog_entry_for_folder(builtin, shown, spec.kind)) {
      return Error(catalog_model_missing(*e));
    }
    return Error(fmt::format("no model yet: {} doesn't exist. To get one, {}", shown, how_to_get_model(spec)));
  }
  const auto info = describe_model_folder(path);
  if (!info) return Error(fmt::format("{} isn't a model this block can run. To get one, {}", shown, how_to_get_model(spec)));
  if (info->block == spec.kind) return std::nullopt;
  // The raw kind id remains when there is no library or it doesn't know the kind.
  std::string other = info->block;
  if (library) {
    if (const auto* kind = library->get(info->block)) other = kind->spec.title;
  }
  return Error(fmt::format("{} is a model for {}, not {}", shown, other, spec.title));
}

// An absolute path is returned without an existence check. For project /p, roots /a and /b and the
// text "models/x", the order is /p/models/x, /a/models/x, /b/models/x; if none exists, /p/models/x
// comes back, so the problem sentence names the project's place.
fs::path resolve_model_path(const runtime::RunOptions& options, std::string_view text) {
  const fs::path given{std::string(text)};
  if (given.is_absolute()) return runtime::normalize_join(options.project, text);
  const fs::path first = runtime::normalize_join(options.project, text);
  if (exists_at(first)) return first;
  for (const auto& root : options.roots) {
    const fs::path p = runtime::normalize_join(root, text);
    if (exists_at(p)) return p;
  }
  return first;
}

namespace {

// The model text of a block that reads its model from its own setting (the setting, else its
// default); none for other blocks and for a model input that is wired.
std::optional<std::string> block_model_text(const Graph& graph, const NodeInstance& node, const NodeSpec& spec) {
  // None means there is nothing to check here, while the empty text at the end means the block
  // needs a model and has none, which the caller reports as "No model chosen".
  if (!spec.model || wired_model_input(graph, node.id)) return std::nullopt;
  if (const Json* v = member(node.params, spec.model->param); v && v->is_string()) return v->get<std::string>();
  if (const ParamSpec* p = spec.find_param(spec.model->param); p && p->default_value.is_string())
    return p->default_value.get<std::string>();
  return "";
}

}  // namespace

std::map<std::string, std::string> graph_model_problems(const Graph& graph, const runtime::NodeLibrary& library,
                                                        const runtime::RunOptions& options) {
  std::map<std::string, std::string> out;
  for (const auto& node : graph.nodes) {
    const auto* kind = library.get(node.kind);
    if (!kind) continue;
    const NodeSpec& spec = kind->spec;
    const std::optional<std::string> text = block_model_text(graph, node, spec);
    if (!text) continue;
    if (trim_unicode(*text).empty()) {
      out[node.id] = "No model chosen. To get one, " + how_to_get_model(spec);
      continue;
    }
    const fs::path folder = resolve_model_path(options, *text);
    std::error_code ec;
    // A product set is the anomaly block's model; its factory checks it instead.
    if (node.kind == "ai.anomaly" && fs::is_regular_file(folder / "products.json", ec)) continue;
    if (auto problem = model_problem_for_block(folder, spec, &library)) {
      std::string message = problem->message();
      // These messages stand alone, so "no model yet: …" becomes "No model yet: …"; a message
      // without those words stays as it was.
      if (const size_t at = message.find("no model yet"); at != std::string::npos) message.replace(at, 1, "N");
      out[node.id] = std::move(message);
    }
  }
  return out;
}

}  // namespace zorq::models

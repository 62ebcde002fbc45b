/*
 * Saves a project under another path without breaking the settings that name files. A plan is made
 * first, by looking relative settings up from both the old and the new folders, without changing
 * the disk. Its relinks are patched into the document text, and its carries are copied before the
 * project file is written. These are separate calls: the save reads only the carries, so the text
 * it gets must already be relinked.
 */
#include "ipc/project_save.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"
#include "core/json.h"
#include "core/json_read.h"
#include "core/log.h"
#include "core/text.h"
#include "media/capture.h"
#include "models/lookup.h"
#include "models/removal.h"
#include "runtime/params.h"
#include "runtime/types.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// A path that cannot be examined counts as absent instead of throwing.
bool exists_at(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

runtime::RunOptions lookup_of(const ProjectRoots& roots) {
  runtime::RunOptions options = runtime::RunOptions::make();
  options.project = roots.project;
  options.roots = roots.roots;
  return options;
}

// The part of `path` below `folder`; none when it lies elsewhere or is the folder itself.
std::optional<fs::path> below(const fs::path& folder, const fs::path& path) {
  // Works on the text alone: below "/p", "/p/m/x" gives "m/x", while "/q" gives "../q" and is
  // refused.
  const fs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  return rel;
}

// A relative path as a setting writes it: "/" between the names.
std::string setting_text(const fs::path& rel) {
  std::string out;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    out += (out.empty() ? "" : "/") + lossy_utf8(part.string());
  }
  return out;
}

bool is_model_folder(const fs::path& p) {
  std::error_code ec;
  return models::describe_model_folder(p).has_value() || fs::is_regular_file(p / "products.json", ec);
}

// The path a setting names: a path parameter's text, or a video source's file.
std::optional<std::string> named_path(const ParamSpec& param, const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  if (param.kind.as<ParamKind::Path>()) return text;
  if (const auto* t = param.kind.as<ParamKind::Text>(); t && !t->files.empty()) {
    try {
      // Parsing decides what the text means: "webcam:1" is a source without a file, so it yields
      // nothing.
      if (std::holds_alternative<media::FileSource>(media::parse_source_spec(text))) return text;
    } catch (const Bug&) {
      throw;
    } catch (const std::exception&) {
      // Not a source the block could open: nothing to keep.
    }
  }
  return std::nullopt;
}

// Whether a project file directly in `folder` has a setting that names `model`.
bool named_by_a_project_in(const fs::path& folder, const fs::path& model) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from `ec`: an entry whose type cannot be read is skipped, while an error in `ec`
    // ends the listing.
    std::error_code type_ec;
    if (!has_project_extension(it->path()) || !it->is_regular_file(type_ec)) continue;
    try {
      const std::string text = read_file_bytes(it->path(), DOCUMENT_FILE_LIMIT);
      const Graph graph = parse_graph(skip_bom(text));
      // No block library is consulted, so a string setting counts whatever its parameter is
      // declared as.
      for (const NodeInstance& node : graph.nodes)
        for (const auto& [key, value] : node.params.items())
          if (value.is_string() && same_path(runtime::normalize_join(folder, value.get<std::string>()), model))
            return true;
    } catch (const Bug&) {
      throw;
    } catch (const std::exception&) {
      // Not a project that opens: it names nothing.
    }
  }
  return false;
}

// With a repeated key the last one wins: {"a":1,"a":2} gives the member holding 2. The pointer
// reaches into `object`, which must outlive it.
const JsonMember* last_member(const JsonNode& object, std::string_view key) {
  if (object.type != JsonNode::Type::Object) return nullptr;
  const JsonMember* found = nullptr;
  for (const JsonMember& m : object.members)
    if (m.key == key) found = &m;
  return found;
}

// Where a member's value starts: past the key, the colon and the blanks around it (a read
// scalar only knows where it ends).
size_t value_start(std::string_view text, const JsonMember& m) {
  size_t at = m.key_end;
  while (at < text.size() && (json_blank(text[at]) || text[at] == ':')) ++at;
  return at;
}

// A failure is only logged, because the outcome of the save is settled by then: thrown from here,
// it would replace the error being reported or make a written project look unsaved.
void remove_folder(const fs::path& folder, std::string_view why) {
  try {
    models::remove_through_deletion_folder(folder, [&] { return fmt::format("cannot remove {}", display_path(folder)); });
  } catch (const Bug&) {
    throw;
  } catch (const std::exception& e) {
    logger("zorq_studio::files")->warn("{} stays {}: {}", display_path(folder), why, error_text(e));
  }
}

}  // namespace

bool has_project_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  for (auto& c : ext) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  return ext == ".zorq" || ext == ".json";
}

SavePlan plan_project_save(const Graph& graph, const runtime::NodeLibrary& library, const ProjectRoots& from,
                           const ProjectRoots& to, bool untitled) {
  SavePlan plan;
  const runtime::RunOptions old_lookup = lookup_of(from), new_lookup = lookup_of(to);
  std::map<fs::path, std::string> carried;  // old folder -> its text in the new project
  std::set<fs::path> chosen;                // new folders taken by this plan
  for (size_t i = 0; i < graph.nodes.size(); ++i) {
    const NodeInstance& node = graph.nodes[i];
    const runtime::NodeKind* kind = library.get(node.kind);
    if (!kind || !node.params.is_object()) continue;
    const NodeSpec& spec = kind->spec;
    for (const ParamSpec& param : spec.params) {
      // While the block's model input is wired, its model setting is neither carried nor relinked.
      if (spec.model && spec.model->param == param.key && models::wired_model_input(graph, node.id)) continue;
      const auto it = node.params.find(param.key);
      if (it == node.params.end()) continue;
      const std::optional<std::string> text = named_path(param, *it);
      // An absolute path means the same from either folder, and a blank text names nothing.
      if (!text || trim_unicode(*text).empty() || fs::path(*text).is_absolute()) continue;
      const fs::path now = models::resolve_model_path(old_lookup, *text);
      if (!exists_at(now)) continue;
      const fs::path then = models::resolve_model_path(new_lookup, *text);
      std::error_code ec;
      // Compares the files themselves, so two spellings of one place count as the same. An error
      // gives false, and the setting is then handled as one that needs help.
      if (exists_at(then) && fs::equivalent(now, then, ec)) continue;

      std::string value;
      // Asked first, because what already lies in the new folder needs no copy. Saving from "/w/a"
      // to "/w" turns the setting "m" into "a/m".
      if (const auto inside_new = below(to.project, now)) {
        value = setting_text(*inside_new);
      } else if (const auto inside_old = below(from.project, now); inside_old && is_model_folder(now)) {
        // Settings that name the same folder share one copy: the second finds the name chosen for
        // the first.
        auto found = carried.find(now);
        if (found == carried.end()) {
          const std::string name = setting_text(*inside_old);
          std::string free = name;
          // Looking at the disk is not enough, since copies planned earlier do not exist yet. With
          // "m" on disk and "m-2" already chosen, the name becomes "m-3".
          for (int n = 2; exists_at(runtime::normalize_join(to.project, free)) ||
                          chosen.count(runtime::normalize_join(to.project, free));
               ++n)
            free = fmt::format("{}-{}", name, n);
          const fs::path target = runtime::normalize_join(to.project, free);
          chosen.insert(target);
          plan.carries.push_back({now, target, untitled && !named_by_a_project_in(from.project, now)});
          found = carried.emplace(now, free).first;
        }
        value = found->second;
      } else {
        value = display_path(now);
      }
      // A model carried under its old name needs no relink, as the same text finds the copy.
      if (value != *text) plan.relinks.push_back({i, node.id, param.key, std::move(value)});
    }
  }
  return plan;
}

std::string relinked_text(std::string_view contents, const std::vector<SettingRelink>& relinks) {
  std::string out(contents);
  if (relinks.empty()) return out;
  const JsonText doc = JsonText::parse(contents);
  const JsonMember* nodes = last_member(doc.root(), "nodes");
  struct Patch {
    size_t begin, end;
    std::string text;
  };
  std::vector<Patch> patches;
  for (const SettingRelink& r : relinks) {
    const JsonMember* params =
        nodes && r.node < nodes->value.items.size() ? last_member(nodes->value.items[r.node], "params") : nullptr;
    const JsonMember* value = params ? last_member(params->value, r.key) : nullptr;
    // The relinks index the nodes of the graph read from this very text, so a miss means that the
    // caller mixed up two documents.
    if (!value) throw Bug(fmt::format("setting {} of block {} is not in the saved text", r.key, r.id));
    patches.push_back({value_start(contents, *value), value->value.end, dump_json(Json(r.value))});
  }
  // Patched from the back, so that offsets further forward stay valid: a longer text put in at
  // byte 10 would shift a patch meant for byte 40.
  std::sort(patches.begin(), patches.end(), [](const Patch& a, const Patch& b) { return a.begin > b.begin; });
  for (const Patch& p : patches) out.replace(p.begin, p.end - p.begin, p.text);
  return out;
}

void write_project_file(const fs::path& path, std::string_view contents) {
  fs::path temporary(path);
  // Stays in the target's folder: "a.zorq" is written through "a.zorq-saving" beside it.
  temporary.replace_extension("zorq-saving");
  try {
    replace_file(path, temporary, contents);
  } catch (const std::exception& e) {
    throw Error(fmt::format("cannot save {}: {}", display_path(path), e.what()));
  }
}

void save_project_files(const fs::path& path, std::string_view contents, const SavePlan& plan) {
  std::vector<fs::path> placed;
  try {
    for (const ModelCarry& c : plan.carries) {
      with_context([&] { return fmt::format("cannot copy the model {} to {}", display_path(c.from), display_path(c.to)); },
                   [&] {
                     // Filled beside its place and swapped in whole, like a trained model.
                     FolderSwap swap(c.to, SwapKind::Whole);
                     fs::copy(c.from, swap.work(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
                     swap.commit();
                   });
      // Noted only after the commit, so the rollback removes just the folders that this save put
      // in place.
      placed.push_back(c.to);
    }
    write_project_file(path, contents);
  } catch (...) {
    for (const fs::path& p : placed) remove_folder(p, "beside the project that was not saved");
    throw;
  }
  // Reached only once the project file is written; until then the old project still needs these
  // folders.
  for (const ModelCarry& c : plan.carries)
    if (c.move) remove_folder(c.from, "in the untitled folder");
}

}  // namespace zorq::ipc

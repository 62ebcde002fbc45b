#pragma once
// Saving a project under a path: the block settings that name files keep finding them from the
// new project folder, and the models that belong to the old project go with it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/graph.h"
#include "ipc/paths.h"
#include "runtime/registry.h"

namespace zorq::ipc {

// A block setting rewritten for the new project folder.
struct SettingRelink {
  size_t node = 0;  // index in the graph's nodes
  std::string id;
  std::string key;
  std::string value;
};

// A model folder of the old project, put beside the new one. `move`: the old folder goes once
// the project is written.
struct ModelCarry {
  std::filesystem::path from;
  std::filesystem::path to;
  bool move = false;
};

struct SavePlan {
  std::vector<SettingRelink> relinks;
  std::vector<ModelCarry> carries;
};

// What follows a project from the folders of `from` to those of `to`. A relative path setting
// (a path parameter, a video file) that finds something from `from` but not the same from `to`:
// - a model folder inside the old project folder is carried to the same relative name in the
//   new one (or the first free "{name}-2", "{name}-3", … when that name is taken there);
// - anything inside the new project folder is named relative to it;
// - anything else keeps its whole path.
// An untitled project (`untitled`) moves its models, except one that a project file in the
// untitled folder names; a saved project keeps its own and they are copied.
SavePlan plan_project_save(const Graph& graph, const runtime::NodeLibrary& library, const ProjectRoots& from,
                           const ProjectRoots& to, bool untitled);

// The document text with each relinked setting's value replaced where it stands; every other
// byte stays as given. `contents` is the text `graph` was read from.
std::string relinked_text(std::string_view contents, const std::vector<SettingRelink>& relinks);

// Whether the file name ends in ".zorq" or ".json", in any case.
bool has_project_extension(const std::filesystem::path& path);

// Writes a project file whole through "{name}.zorq-saving"; Error "cannot save {path}: {reason}".
void write_project_file(const std::filesystem::path& path, std::string_view contents);

// Puts the plan's models in place (each whole), writes `contents` to `path`, then removes the
// old folders of moved models. When a copy or the write fails, the models put in place go again
// and the old project is left as it was: Error "cannot copy the model {from} to {to}: {reason}"
// or that of write_project_file.
void save_project_files(const std::filesystem::path& path, std::string_view contents, const SavePlan& plan);

}  // namespace zorq::ipc

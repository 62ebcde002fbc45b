#pragma once
// The folders the application works in, and the folders in which a project's relative paths
// are looked up.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zorq::ipc {

struct AppPaths {
  std::filesystem::path data;                     // the data folder
  std::filesystem::path gpu_runtime;              // "gpu-runtime" in the data folder
  std::optional<std::filesystem::path> models;    // the installation's "models" resource folder
  std::optional<std::filesystem::path> projects;  // replaces "projects" in the data folder when set
  bool gpu_pack_active = false;                   // the pack's "bin" was put in front of PATH at start
};

// "projects" in the data folder unless `paths.projects` replaces it.
std::filesystem::path projects_dir(const AppPaths& paths);

struct ProjectRoots {
  std::filesystem::path project;             // looked up first
  std::vector<std::filesystem::path> roots;  // then these, in order
};

// The project file's folder (else the projects folder), then the data folder, the installation's
// resource folder (the one holding "models") and the projects folder setting, leaving out any
// that equals the project folder.
ProjectRoots project_roots(const AppPaths& paths, const std::optional<std::string>& project_path);

// Paths compared component by component, so a trailing separator makes no difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace zorq::ipc

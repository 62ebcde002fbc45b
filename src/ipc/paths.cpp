/*
 * Works out where a project's relative paths are looked up, from the path values alone: the disk
 * is not consulted, so links are not resolved.
 */
#include "ipc/paths.h"

namespace zorq::ipc {
namespace fs = std::filesystem;

fs::path projects_dir(const AppPaths& paths) { return paths.projects ? *paths.projects : paths.data / "projects"; }

bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  // Iterating "/a/b/" gives an empty last element that "/a/b" lacks; skipping it makes the two
  // equal.
  auto skip_empty = [](fs::path::iterator& it, const fs::path& p) {
    while (it != p.end() && it->empty()) ++it;
  };
  for (;;) {
    skip_empty(ia, a);
    skip_empty(ib, b);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (*ia != *ib) return false;
    ++ia;
    ++ib;
  }
}

ProjectRoots project_roots(const AppPaths& paths, const std::optional<std::string>& project_path) {
  ProjectRoots out;
  fs::path parent;
  if (project_path) parent = fs::path(*project_path).parent_path();
  // A bare file name such as "x.zorq" has an empty parent, so it falls back to the projects folder
  // too.
  out.project = parent.empty() ? projects_dir(paths) : parent;
  // The resource folder itself is searched, so "models/…" texts find the built-in models.
  std::vector<fs::path> candidates{paths.data};
  if (paths.models) candidates.push_back(paths.models->parent_path());
  if (paths.projects) candidates.push_back(*paths.projects);
  for (auto& c : candidates) {
    if (!same_path(c, out.project)) out.roots.push_back(std::move(c));
  }
  return out;
}

}  // namespace zorq::ipc

#pragma once
// The training places of this installation (tools, uv, training data folder), the recipe
// folders of a project and the store of confirmed scripts, computed afresh on every call from
// the application's folders.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipc/paths.h"
#include "training/environment.h"

namespace zorq::ipc {

// The installation's resource folder: the one holding "models", when known.
std::optional<std::filesystem::path> resource_folder(const AppPaths& paths);

// training::training_environment for these folders; throws the missing-tools text.
training::TrainingEnv training_environment(const AppPaths& paths);

// The store of confirmed recipe scripts: the commands and a graph's Train Model blocks both
// read it here.
std::filesystem::path recipe_confirmations(const AppPaths& paths);

// The project's "recipes" folder, then the built-in recipes when the tools are there.
std::vector<training::RecipeRoot> recipe_roots(const AppPaths& paths, const std::optional<std::string>& project_path);

}  // namespace zorq::ipc

/*
 * Passes the application's folders on to the training functions, so that callers get the same
 * places from the same `AppPaths`.
 */
#include "ipc/training_env.h"

#include "training/script_trust.h"

namespace zorq::ipc {

std::optional<std::filesystem::path> resource_folder(const AppPaths& paths) {
  if (!paths.models) return std::nullopt;
  return paths.models->parent_path();
}

training::TrainingEnv training_environment(const AppPaths& paths) {
  return training::training_environment(resource_folder(paths), paths.data);
}

std::filesystem::path recipe_confirmations(const AppPaths& paths) {
  return training::script_confirmations_file(paths.data);
}

std::vector<training::RecipeRoot> recipe_roots(const AppPaths& paths, const std::optional<std::string>& project_path) {
  // Only the project folder is taken from the lookup; its further search roots are not passed on.
  return training::recipe_roots(project_roots(paths, project_path).project, resource_folder(paths), paths.data);
}

}  // namespace zorq::ipc

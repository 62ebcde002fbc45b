#pragma once
// Where training runs (the tools folder, the uv program, the training data folder), the
// folders recipes are looked up in, and the training environment installed from the tools'
// lock file.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/types.h"

namespace zorq::training {

using runtime::RecipeRoot;
using runtime::TrainingEnv;

inline constexpr std::string_view TOOLS_MISSING = "the detector-training files are missing from this installation";

// Tools: "training" in the installation's resource folder when it holds "pyproject.toml" as a
// file, else TOOLS_MISSING. uv: ZORQ_UV unchanged, else "uv" beside the program, else "uv" in
// the resource folder, else the bare name. Training data: ZORQ_TRAINING_DIR unchanged, else
// "training" in the data folder. Nothing is created.
TrainingEnv training_environment(const std::optional<std::filesystem::path>& resource_folder,
                                 const std::filesystem::path& data_folder);

// The project's "recipes" folder ("project"), then the tools' "recipes" ("built-in") when the
// tools are there. Never fails.
std::vector<RecipeRoot> recipe_roots(const std::filesystem::path& project_folder,
                                     const std::optional<std::filesystem::path>& resource_folder,
                                     const std::filesystem::path& data_folder);

// <training>/env/bin/python; only builds the path.
std::filesystem::path training_python(const TrainingEnv& env);

// The text of <tools>/uv.lock, or "the training project is incomplete ({} is missing)" over
// the read error.
std::string read_uv_lock(const TrainingEnv& env);

// The interpreter is a file and "installed.lock" holds exactly the bytes of "uv.lock".
bool training_env_ready(const TrainingEnv& env);

// Hub tokens and keys that a child gets only when its recipe asks for them by name.
const std::vector<std::string>& known_secret_variables();

// The interpreter whose packages make the environment where uv is not to be had.
inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

// Installs the environment with `uv sync --locked` (never unlocked) and records the lock as
// "installed.lock". Where the uv program is not found, or its sync fails because its package
// index cannot be reached, the environment is instead a virtual environment of SYSTEM_PYTHON
// that sees the system's packages, recorded the same way (and said in a line to `on_line`).
// `on_line` gets every non-blank output line, trimmed. Fails with "cannot run {program}",
// "installation stopped" or "installing the training environment failed: {last six lines}".
void install_training_env(const TrainingEnv& env, const std::function<void(const std::string&)>& on_line,
                          const std::atomic<bool>& cancel);

}  // namespace zorq::training

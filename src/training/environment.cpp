#include "training/environment.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iterator>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/folders.h"

namespace zorq::training {
namespace fs = std::filesystem;
namespace {

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The bytes of a whole file that must be UTF-8 text.
std::string read_utf8_file(const fs::path& path) {
  std::string bytes = read_file_bytes(path, DOCUMENT_FILE_LIMIT);
  if (!valid_utf8(bytes)) throw Error("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace

TrainingEnv training_environment(const std::optional<fs::path>& resource_folder, const fs::path& data_folder) {
  if (!resource_folder || !regular_file(*resource_folder / "training" / "pyproject.toml")) {
    throw Error(std::string(TOOLS_MISSING));
  }
  TrainingEnv env;
  env.tools = *resource_folder / "training";
  if (auto uv = env_var("ZORQ_UV")) {
    env.uv = *uv;
  } else if (auto exe = platform::executable_path(); exe && regular_file(exe->parent_path() / "uv")) {
    env.uv = exe->parent_path() / "uv";
  } else if (regular_file(*resource_folder / "uv")) {
    env.uv = *resource_folder / "uv";
  } else {
    env.uv = "uv";
  }
  if (auto dir = env_var("ZORQ_TRAINING_DIR")) env.data = *dir;
  else env.data = data_folder / "training";
  return env;
}

std::vector<RecipeRoot> recipe_roots(const fs::path& project_folder, const std::optional<fs::path>& resource_folder,
                                     const fs::path& data_folder) {
  std::vector<RecipeRoot> roots{{project_folder / "recipes", "project"}};
  try {
    roots.push_back({training_environment(resource_folder, data_folder).tools / "recipes", "built-in"});
  } catch (const Error&) {
    // without the tools only the project's recipes are offered
  }
  return roots;
}

fs::path training_python(const TrainingEnv& env) { return env.data / "env" / "bin" / "python"; }

std::string read_uv_lock(const TrainingEnv& env) {
  const fs::path lock = env.tools / "uv.lock";
  return with_context([&] { return fmt::format("the training project is incomplete ({} is missing)", display_path(lock)); },
                      [&] { return read_utf8_file(lock); });
}

bool training_env_ready(const TrainingEnv& env) {
  if (!regular_file(training_python(env))) return false;
  try {
    return read_uv_lock(env) == read_utf8_file(env.data / "installed.lock");
  } catch (const std::exception&) {
    return false;
  }
}

const std::vector<std::string>& known_secret_variables() {
  static const std::vector<std::string> names = {
      "HF_TOKEN",       "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACE_HUB_TOKEN", "HUGGINGFACE_TOKEN",
      "HF_API_TOKEN",   "KAGGLE_KEY",             "KAGGLE_API_TOKEN",
  };
  return names;
}

namespace {

// What uv says when its package index cannot be reached (no network, no name service, a
// refused or silent connection): the sync failed for want of the network alone.
bool says_unreachable(std::string_view line) {
  static constexpr std::string_view signs[] = {
      "dns error",           "failed to lookup address", "name resolution",   "tcp connect error",
      "connection refused",  "network is unreachable",   "no route to host",  "error sending request for url",
      "are you offline",     "due to network timeout",   "operation timed out"};
  const std::string lower = lower_unicode(line);
  return std::any_of(std::begin(signs), std::end(signs),
                     [&](std::string_view sign) { return lower.find(sign) != std::string::npos; });
}

// Runs one installer step, every non-blank line to `on_line`; the last six lines make the
// failure's text. `unreachable`, when given, tells whether a line said the index was out of reach.
void run_installer(const platform::ChildCommand& command, const std::function<void(const std::string&)>& on_line,
                   const std::atomic<bool>& cancel, bool* unreachable = nullptr) {
  std::deque<std::string> last;
  platform::ConsoleResult result;
  try {
    result = platform::run_console_process(command, cancel, std::nullopt, [&](std::string_view line, bool) {
      const std::string_view trimmed = trim_unicode(line);
      if (trimmed.empty()) return;
      std::string text(trimmed);
      if (unreachable && says_unreachable(text)) *unreachable = true;
      on_line(text);
      last.push_back(std::move(text));
      if (last.size() > 6) last.pop_front();
    });
  } catch (const std::exception&) {
    rethrow_with_context(fmt::format("cannot run {}", display_path(command.program)));
  }
  if (cancel.load()) throw Error("installation stopped");
  if (result.exit_code == 0) return;
  std::string joined;
  for (const std::string& l : last) joined += (joined.empty() ? "" : " | ") + l;
  throw Error("installing the training environment failed: " + joined);
}

platform::ChildCommand uv_sync_command(const TrainingEnv& env) {
  platform::ChildCommand command;
  command.program = env.uv;
  command.args = {"sync", "--locked", "--no-install-project", "--no-progress", "--project", env.tools.string()};
  command.set_env = {
      {"UV_PROJECT_ENVIRONMENT", (env.data / "env").string()},
      {"UV_CACHE_DIR", env_var("UV_CACHE_DIR").value_or((env.data / "cache").string())},
      {"UV_PYTHON_INSTALL_DIR", env_var("UV_PYTHON_INSTALL_DIR").value_or((env.data / "python").string())},
      {"UV_NO_CONFIG", "1"},
  };
  // The installer needs no hub credentials.
  command.remove_env = known_secret_variables();
  return command;
}

// Without uv the system's interpreter lends its packages (Debian's PyTorch, torchvision and
// ONNX) to an environment of its own, so that scripts still run in <training>/env.
platform::ChildCommand system_env_command(const TrainingEnv& env) {
  platform::ChildCommand command;
  command.program = SYSTEM_PYTHON;
  command.args = {"-m", "venv", "--clear", "--system-site-packages", "--without-pip", (env.data / "env").string()};
  command.remove_env = known_secret_variables();
  return command;
}

}  // namespace

void install_training_env(const TrainingEnv& env, const std::function<void(const std::string&)>& on_line,
                          const std::atomic<bool>& cancel) {
  const std::string lock = read_uv_lock(env);
  context_cannot_create(env.data, [&] { fs::create_directories(env.data); });
  std::error_code ignored;
  fs::remove(env.data / "installed.lock", ignored);

  if (platform::find_program(env.uv)) {
    bool unreachable = false;
    try {
      run_installer(uv_sync_command(env), on_line, cancel, &unreachable);
    } catch (const Error&) {
      // Without the network the locked packages cannot come; Debian's may already be here.
      if (!unreachable || cancel.load()) throw;
      on_line(fmt::format("{} cannot reach its package index: making the environment from the packages of {}",
                          display_path(env.uv), SYSTEM_PYTHON));
      run_installer(system_env_command(env), on_line, cancel);
    }
  } else {
    on_line(fmt::format("{} is not here: making the environment from the packages of {}", display_path(env.uv),
                        SYSTEM_PYTHON));
    run_installer(system_env_command(env), on_line, cancel);
  }
  // The record that the environment is installed: whole or not at all.
  write_file_atomic(env.data / "installed.lock", lock);
}

}  // namespace zorq::training

#pragma once
// A training set-up for tests: a copy of the shipped tools folder, a training data folder and
// the stand-in `uv` program kept beside these tests.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "support/test_util.h"
#include "training/environment.h"

namespace zorq::training::test {

inline std::filesystem::path fixtures() { return std::filesystem::path(ZORQ_SOURCE_DIR) / "tests/training/fixtures"; }

// Sets a variable for the scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }

 private:
  void set(const std::optional<std::string>& v) {
    if (v) ::setenv(name_, v->c_str(), 1);
    else ::unsetenv(name_);
  }
  const char* name_;
  std::optional<std::string> old_;
};

struct TrainingPlaces {
  zorq::test::TempDir dir;
  TrainingEnv env;

  TrainingPlaces() {
    namespace fs = std::filesystem;
    env.tools = dir / "resources" / "training";
    fs::create_directories(env.tools.parent_path());
    fs::copy(fs::path(ZORQ_SOURCE_DIR) / "resources/training", env.tools, fs::copy_options::recursive);
    env.uv = fixtures() / "uv";
    env.data = dir / "training-data";
  }
};

}  // namespace zorq::training::test

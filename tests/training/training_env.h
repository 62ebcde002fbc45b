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

using zorq::test::ScopedEnv;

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

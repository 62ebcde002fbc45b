#pragma once
// The shipped tools folder for the recipe suites, with what the build adds to it.
#include <filesystem>

#include "training/training_env.h"

namespace zorq::training::test {

// The trained weights the build converts into its tools folder, linked into the tests' copy.
inline void add_built_weights(const TrainingEnv& env) {
  std::filesystem::create_directory_symlink(std::filesystem::path(ZORQ_BINARY_DIR) / "training" / "weights",
                                            env.tools / "weights");
}

}  // namespace zorq::training::test

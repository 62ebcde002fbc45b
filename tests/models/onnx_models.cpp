/*
 * Finds or generates the model folder on the first call and keeps its path in a function-local
 * static, so later calls do no work.
 */
#include "models/onnx_models.h"

#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/test_util.h"

namespace zorq::test {
namespace fs = std::filesystem;

const fs::path& onnx_models() {
  static const fs::path dir = [] {
    const fs::path script = fs::path(ZORQ_SOURCE_DIR) / "tests/models/make_onnx_models.py";
    const size_t version = std::hash<std::string>{}(read_file(script));
    const fs::path dest = fs::path(ZORQ_BINARY_DIR) / "onnx-test-models" / std::to_string(version);
    if (fs::exists(dest)) return dest;
    // Generating under a per-process name and renaming at the end means dest never exists half
    // filled, which the exists check above relies on.
    const fs::path tmp = dest.string() + ".tmp" + std::to_string(::getpid());
    fs::create_directories(tmp);
    std::string out;
    if (run_program({system_python(), script.string(), tmp.string()}, &out) != 0) {
      throw std::runtime_error("make_onnx_models.py failed: " + out);
    }
    std::error_code ec;
    fs::rename(tmp, dest, ec);  // another test process may have won the race: its copy is the same
    if (ec) fs::remove_all(tmp, ec);
    return dest;
  }();
  return dir;
}

}  // namespace zorq::test

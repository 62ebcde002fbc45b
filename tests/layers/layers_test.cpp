// The modules of src/ are layers (docs/layers.txt, shown in docs/architecture.md): a module
// includes its own headers and those of lower layers, never one of its own layer or above.
// Read from the include lines themselves, so a header that points up fails here before it
// grows into a cycle between the libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace zorq {
namespace {

namespace fs = std::filesystem;

const fs::path ROOT = fs::path(ZORQ_SOURCE_DIR);
const fs::path SRC = ROOT / "src";
const fs::path TABLE = ROOT / "docs" / "layers.txt";
const fs::path GUIDE = ROOT / "docs" / "architecture.md";

struct Layers {
  std::vector<std::string> lines;            // the table's layer lines, lowest first
  std::map<std::string, size_t> layer_of;    // module -> its line, counted from 1
};

// Blank lines and "#" comments are skipped; every other line is one layer of modules.
Layers read_layers() {
  Layers layers;
  std::istringstream in(test::read_file(TABLE));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    layers.lines.push_back(line);
    std::istringstream words(line);
    std::string module;
    while (words >> module) {
      const bool fresh = layers.layer_of.emplace(module, layers.lines.size()).second;
      EXPECT_TRUE(fresh) << TABLE << " lists " << module << " twice";
    }
  }
  return layers;
}

// The module a path under src/ belongs to, or none for a path outside src/.
std::optional<std::string> module_of(const fs::path& path) {
  const fs::path rel = path.lexically_normal().lexically_relative(SRC);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  if (std::distance(rel.begin(), rel.end()) < 2) return std::nullopt;  // a file of src/ itself
  return rel.begin()->string();
}

// The file an include names, as the compiler finds it: a quoted name beside the including file
// first, then under the include root src/. None for the system's and the libraries' headers.
std::optional<fs::path> resolve(const fs::path& from, const std::string& name, bool quoted) {
  if (quoted) {
    const fs::path beside = (from.parent_path() / name).lexically_normal();
    if (fs::is_regular_file(beside)) return beside;
  }
  const fs::path rooted = (SRC / name).lexically_normal();
  if (fs::is_regular_file(rooted)) return rooted;
  return std::nullopt;
}

TEST(Layers, EveryModuleOfSrcHasOneLayer) {
  const Layers layers = read_layers();
  ASSERT_FALSE(layers.lines.empty()) << TABLE << " has no layers";
  std::set<std::string> folders;
  for (const auto& entry : fs::directory_iterator(SRC)) {
    if (entry.is_directory()) folders.insert(entry.path().filename().string());
  }
  for (const std::string& f : folders) {
    if (!layers.layer_of.count(f)) ADD_FAILURE() << "src/" << f << "/ has no layer in " << TABLE;
  }
  for (const auto& [module, layer] : layers.layer_of) {
    if (!folders.count(module)) ADD_FAILURE() << TABLE << " names " << module << ", which is no folder of src/";
  }
}

TEST(Layers, EveryIncludeOfSrcPointsDown) {
  const Layers layers = read_layers();
  const std::regex include_line(R"(^\s*#\s*include\s*(["<])([^">]+)[">])");
  size_t across = 0;  // includes of another module's header
  for (const auto& entry : fs::recursive_directory_iterator(SRC)) {
    if (!entry.is_regular_file()) continue;
    const fs::path& file = entry.path();
    const auto own = module_of(file);
    if (!own) continue;
    const auto own_layer = layers.layer_of.find(*own);
    if (own_layer == layers.layer_of.end()) continue;  // reported by EveryModuleOfSrcHasOneLayer
    std::istringstream in(test::read_file(file));
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (line.find("include") == std::string::npos || !std::regex_search(line, m, include_line)) continue;
      const auto target = resolve(file, m[2].str(), m[1].str() == "\"");
      const auto other = target ? module_of(*target) : std::nullopt;
      if (!other || *other == *own) continue;
      ++across;
      const auto other_layer = layers.layer_of.find(*other);
      const bool below = other_layer != layers.layer_of.end() && other_layer->second < own_layer->second;
      if (below) continue;
      const std::string theirs = other_layer == layers.layer_of.end() ? "none" : std::to_string(other_layer->second);
      ADD_FAILURE() << file.lexically_relative(ROOT).string() << ":" << number << ": " << line << "\n  " << *own
                    << " (layer " << own_layer->second << ") includes " << *other << " (layer " << theirs
                    << "), which is not below it in " << TABLE.filename().string();
    }
  }
  // The modules do use each other: none seen means the lines were not read.
  EXPECT_GT(across, 0u);
}

TEST(Layers, TheArchitectureGuideShowsTheTable) {
  const Layers layers = read_layers();
  std::string block = "```text\n";
  for (const std::string& line : layers.lines) block += line + "\n";
  block += "```\n";
  if (test::read_file(GUIDE).find(block) == std::string::npos)
    ADD_FAILURE() << GUIDE << " must show the layers of " << TABLE << " as they are, in a text block:\n" << block;
}

}  // namespace
}  // namespace zorq

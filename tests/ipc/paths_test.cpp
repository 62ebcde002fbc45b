/*
 * Runs tables of cases through project_roots, which picks the project's folder and the other roots
 * to go with it, and through the base64 helpers in both directions. These are plain calls on
 * values: no command fixture is involved and the paths don't have to exist.
 */
#include <gtest/gtest.h>

#include "ipc/data_url.h"
#include "ipc/paths.h"
#include "core/error.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;

TEST(ProjectRoots, ProjectFolderFirstThenDataResourcesAndProjects) {
  // Each of the three path sets adds one setting to the one before: data alone, then models, then
  // projects.
  AppPaths paths{"/data", "/data/gpu-runtime", std::nullopt, std::nullopt, false};
  AppPaths with_models = paths;
  // The root expected from this is the parent folder, /opt/zorq.
  with_models.models = "/opt/zorq/models";
  AppPaths with_projects = with_models;
  with_projects.projects = "/srv/lines";
  struct Case {
    const AppPaths* paths;
    std::optional<std::string> project;
    fs::path folder;
    std::vector<fs::path> roots;
  };
  // Without a project, or with a bare file name that has no folder, the projects folder is used. A
  // root equal to the project's folder is not repeated: /data/line.zorq gives /data and no further
  // roots. /data/projects isn't listed because it lies inside /data, while /srv/lines needs its
  // own entry.
  const Case cases[] = {
      {&paths, std::nullopt, "/data/projects", {"/data"}},
      {&with_models, std::nullopt, "/data/projects", {"/data", "/opt/zorq"}},
      {&with_models, "/work/line.zorq", "/work", {"/data", "/opt/zorq"}},
      {&paths, "line.zorq", "/data/projects", {"/data"}},
      {&paths, "/data/line.zorq", "/data", {}},
      {&with_models, "/opt/zorq/line.zorq", "/opt/zorq", {"/data"}},
      {&with_projects, std::nullopt, "/srv/lines", {"/data", "/opt/zorq"}},
      {&with_projects, "/work/line.zorq", "/work", {"/data", "/opt/zorq", "/srv/lines"}},
  };
  AppPaths trailing = paths;
  trailing.data = "/data/";
  // /data/ and /data must compare equal here, or the project's folder would turn up again as a
  // root.
  EXPECT_TRUE(project_roots(trailing, "/data/line.zorq").roots.empty()) << "a trailing separator makes no difference";
  for (const auto& c : cases) {
    const ProjectRoots r = project_roots(*c.paths, c.project);
    EXPECT_EQ(r.project, c.folder) << c.project.value_or("(none)");
    EXPECT_EQ(r.roots, c.roots) << c.project.value_or("(none)");
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  // Lengths 0 to 6 go through both paddings twice; the FF FE case reaches the `/` symbol.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe", "//4="},
  };
  for (const auto& [plain, coded] : vectors) {
    const std::vector<uint8_t> bytes(plain.begin(), plain.end());
    EXPECT_EQ(base64_encode(bytes), coded);
    EXPECT_EQ(base64_decode(coded), bytes) << coded;
  }
  // FF D8 splits into 63, 61 and 32, which are `/`, `9` and `g`, plus one padding sign.
  EXPECT_EQ(jpeg_data_url(std::vector<uint8_t>{0xff, 0xd8}), "data:image/jpeg;base64,/9g=");
}

TEST(Base64, RefusesWhatTheStandardDoesNotAllow) {
  // `Z===` holds six bits, less than one byte. In `Zm=v` a symbol follows the padding. In `Zh==`
  // the `h` is 33, or 100001, and its low four bits, which belong to no byte, must be zero.
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9!", "Invalid symbol 33, offset 3."},
      {"Zm9", "Invalid input length"},
      {"Zg", "Invalid input length"},
      {"Z===", "Invalid padding"},
      {"Zm=v", "Invalid symbol 118, offset 3."},
      {"Zh==", "Invalid last symbol"},
  };
  for (const auto& [text, reason] : cases) {
    try {
      base64_decode(text);
      // Reached only when the bad text was decoded without an error.
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), reason) << text;
    }
  }
}

}  // namespace
}  // namespace zorq::ipc

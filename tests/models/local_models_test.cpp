/*
 * Checks which folders are listed as locally imported models, and how the bytes of a model folder
 * are added up. The first test puts accepted and rejected folders side by side and expects just
 * the accepted ones, sorted by title. The second builds small trees whose sizes are known in
 * advance.
 */
#include "models/local_models.h"

#include <gtest/gtest.h>

#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;

// "Alpha" and "alpha" are equal when case is ignored, and the test leaves their order open, so it
// compares lowered titles. The cast matters because tolower is undefined for negative char values.
std::string lower_case_title(const LocalModel& m) {
  std::string t = m.record.title;
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

TEST(LocalModels, ListsImportedModelsByTitle) {
  test::TempDir dir;
  const fs::path models = dir / "models";
  // The models folder does not exist yet, which must give an empty list and not an error.
  EXPECT_TRUE(list_local_models(builtin_model_catalog(), models).empty());

  const auto add = [&](const std::string& name, const std::string& title, bool source, const std::string& model_json = "") {
    fs::create_directories(models / name);
    Installed r{name, "1", title, "x", std::nullopt, "MIT"};
    // The source is what tells an import from a catalog install, whose record has none.
    if (source) r.source = Json{{"file", "a.onnx"}};
    test::write_file(models / name / kInstalledRecordName, installed_record_bytes(r));
    if (!model_json.empty()) test::write_file(models / name / "model.json", model_json);
  };
  add("m-beta", "beta", true, R"({"family": "classifier"})");
  add("m-alpha1", "Alpha", true);
  add("m-alpha2", "alpha", true);
  // From here on nothing may be listed: a record without a source, a catalog id, a name starting
  // with a dot, a folder without a record, a damaged record and a plain file.
  add("catalog", "Catalog install", false);
  add("rfdetr-small", "Imported under a catalog id", true);
  add(".downloads", "hidden", true);
  fs::create_directories(models / "own");
  test::write_file(models / "own" / "model.json", R"({"family": "classifier"})");
  fs::create_directories(models / "damaged");
  test::write_file(models / "damaged" / kInstalledRecordName, "{");
  test::write_file(models / "loose.txt", "x");

  const auto got = list_local_models(builtin_model_catalog(), models);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(lower_case_title(got[0]), "alpha");
  EXPECT_EQ(lower_case_title(got[1]), "alpha");
  EXPECT_EQ(got[2].record.title, "beta");
  // The block follows from the family in model.json, here "classifier". The two alpha folders have
  // no model.json, so they are listed without a block.
  EXPECT_EQ(*got[2].block, "ai.classify");
  EXPECT_FALSE(got[0].block);
  EXPECT_EQ(got[2].path, models / "m-beta");
  EXPECT_EQ(got[2].bytes, model_folder_bytes(models / "m-beta"));
}

TEST(LocalModels, FolderBytesFollowLinksButEndLoops) {
  test::TempDir dir;
  const fs::path m = dir / "m";
  fs::create_directories(m / "sub");
  test::write_file(m / "a", std::string(10, 'x'));
  test::write_file(m / "sub" / "b", std::string(5, 'x'));
  test::write_file(m / "sub" / "c", std::string(7, 'x'));
  EXPECT_EQ(model_folder_bytes(m), 22u);
  // The link leads back to the top, so following it blindly would never end. The sum stays 10 + 5
  // + 7 = 22: files already counted are not added again, nor is the link itself.
  fs::create_directory_symlink(m, m / "sub" / "back");
  EXPECT_EQ(model_folder_bytes(m), 22u);
  fs::create_directories(dir / "empty");
  EXPECT_EQ(model_folder_bytes(dir / "empty"), 0u);
  EXPECT_EQ(model_folder_bytes(dir / "none"), 0u);
}

}  // namespace
}  // namespace zorq::models

/*
 * Tests saving and loading an anomaly model as a folder of model.json, bank.bin and, where the
 * model has them, fingerprints.bin. small_model supplies the model in memory, save_anomaly_model
 * writes it, and the tests load it back, compare the raw files or damage one before loading.
 * model.json states how many values each binary file must hold and carries a check for each, so
 * files of different trainings don't load together. Two tests break off a save, one by a file size
 * limit and one by a kill, and expect one whole model afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "anomaly/model_folder.h"
#include "core/error.h"
#include "support/kill_points.h"
#include "support/test_util.h"

namespace zorq::anomaly {
namespace {

namespace fs = std::filesystem;
using zorq::test::read_file;
using zorq::test::TempDir;
using zorq::test::write_file;

// The sizes must agree with each other: a bank of 3 rows × 2 dims is 6 floats, and 2 fingerprints
// × 2 dims are 4 floats. The byte counts in the tests below follow from these numbers.
AnomalyModel small_model(bool prints) {
  AnomalyModel m;
  m.info.backbone = "models/anomaly-resnet18";
  m.info.dims = 2;
  m.info.grid = {2, 3};
  m.info.bank_size = 3;
  m.info.threshold = 1.0f;
  m.info.created = "2024-03-05T07:08:09Z";
  m.info.trained_on = {"data/good", 12, 2, {0.412f, 0.5f}, "", 0};
  m.bank = {0.5f, -1.0f, 2.0f, 3.25f, 0.0f, 1e-3f};
  if (prints) {
    m.info.fingerprints = Fingerprints{2, 0.7f};
    m.fingerprints = {1, 0, 0, 1};
  }
  return m;
}

TEST(AnomalyModelFolder, RoundTripsModelsWithAndWithoutFingerprints) {
  TempDir dir;
  for (bool prints : {false, true}) {
    AnomalyModel m = small_model(prints);
    // The augmentation fields are filled in one of the two rounds only, so both their set and
    // their empty form go through a save and a load.
    m.info.trained_on.augment = prints ? "rotate 5" : "";
    m.info.trained_on.augmented = prints ? 3 : 0;
    const fs::path folder = dir / (prints ? "with" : "without") / "deep";
    save_anomaly_model(m, folder);
    const AnomalyModel back = load_anomaly_model(folder);
    ModelInfo expected = m.info;
    // The model in memory has no checks, as they come with the saved folder. Copying them from the
    // loaded model lets the rest of the info be compared as a whole.
    expected.bank_check = back.info.bank_check;
    expected.fingerprints_check = back.info.fingerprints_check;
    EXPECT_EQ(back.info, expected);
    EXPECT_EQ(back.bank, m.bank);
    EXPECT_EQ(back.fingerprints, m.fingerprints);
    // 3 rows × 2 dims × 4 bytes per float is 24 bytes, so the file holds the values and no header.
    EXPECT_EQ(read_file(folder / "bank.bin").size(), 24u);
    EXPECT_FALSE(fs::exists(folder / "model.partial"));
  }
}

TEST(AnomalyModelFolder, WritesModelJsonInItsFixedForm) {
  TempDir dir;
  AnomalyModel m = small_model(true);
  save_anomaly_model(m, dir.path());
  const std::string text = read_file(dir / "model.json");
  // The two checks are taken from the loaded model, so the comparison pins the layout, the key
  // order and the number format, but not the check values. Empty augmentation fields leave no
  // keys, 0.412f is written in its short form, and there is no newline at the end.
  const std::string check = load_anomaly_model(dir.path()).info.bank_check.value();
  EXPECT_EQ(text, "{\n  \"family\": \"patchcore\",\n  \"version\": 1,\n  \"backbone\": \"models/anomaly-resnet18\",\n"
                  "  \"dims\": 2,\n  \"grid\": [\n    2,\n    3\n  ],\n  \"bank_size\": 3,\n  \"threshold\": 1.0,\n"
                  "  \"created\": \"2024-03-05T07:08:09Z\",\n  \"trained_on\": {\n    \"dataset\": \"data/good\",\n"
                  "    \"images\": 12,\n    \"held_out\": 2,\n    \"held_out_scores\": [\n      0.412,\n      0.5\n"
                  "    ]\n  },\n  \"fingerprints\": {\n    \"count\": 2,\n    \"radius\": 0.7\n  },\n"
                  "  \"bank_check\": \"" + check + "\",\n  \"fingerprints_check\": \"" +
                      load_anomaly_model(dir.path()).info.fingerprints_check.value() + "\"\n}");
}

TEST(AnomalyModelFolder, ReadsByteOrderMarksUnknownKeysNullFingerprintsAndEmptyBanks) {
  TempDir dir;
  // This text has no checks, and a folder without them still loads. Version 0, a whole number as
  // threshold and unknown keys at both levels are accepted too.
  const std::string body =
      "{\"family\": \"patchcore\", \"version\": 0, \"backbone\": \"b\", \"dims\": 2, \"grid\": [1, 1], "
      "\"bank_size\": 0, \"threshold\": 2, \"created\": \"x\", \"extra\": {\"a\": 1}, \"fingerprints\": null, "
      "\"trained_on\": {\"dataset\": \"d\", \"images\": 1, \"held_out\": 0, \"held_out_scores\": [], \"new\": 1}}";
  write_file(dir / "model.json", "\xEF\xBB\xBF\xEF\xBB\xBF" + body);
  write_file(dir / "bank.bin", "");
  // These 7 bytes are no whole number of floats. The load succeeds because null fingerprints in
  // model.json mean that the file isn't looked at.
  write_file(dir / "fingerprints.bin", "ignored");
  const AnomalyModel m = load_anomaly_model(dir.path());
  EXPECT_EQ(m.info.version, 0u);
  EXPECT_EQ(m.info.threshold, 2.0f);
  EXPECT_FALSE(m.info.fingerprints);
  EXPECT_TRUE(m.bank.empty());
  EXPECT_TRUE(m.fingerprints.empty());
}

// Each damaged folder is refused with a message that names the file at fault.
TEST(AnomalyModelFolder, RefusesDamagedFolders) {
  // The loop below saves the same model again, so an edited copy of this text differs from the
  // folder's own model.json only by the edit, and its checks still fit the binary files.
  const std::string good_json = [] {
    TempDir d;
    save_anomaly_model(small_model(true), d.path());
    return read_file(d / "model.json");
  }();
  // Changes the first match only. If the text isn't found, std::string::replace throws for the
  // position npos, so a change of the JSON layout can't turn a case into an undamaged one
  // unnoticed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good_json;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string name;
    std::string file;     // file to overwrite ("" none, "-" remove model.json)
    std::string content;
    std::string message;  // {dir} stands for the folder
  };
  // The size cases are one byte off: 23 instead of 24 for the bank, 17 instead of 16 for the
  // fingerprints. The last two cases have the right size but other bytes, so only the check in
  // model.json can tell them apart.
  const std::vector<Case> cases = {
      {"no model.json", "-", "", "no anomaly model in {dir} (missing model.json)"},
      {"not UTF-8", "model.json", "{\"family\": \"\xff\"}", "{dir}/model.json is not UTF-8 text"},
      {"duplicate key", "model.json", replaced("\"dims\": 2,", "\"dims\": 2, \"dims\": 2,"),
       "{dir}/model.json is damaged: duplicate field `dims`"},
      {"missing key", "model.json", replaced("\"bank_size\": 3,", ""), "{dir}/model.json is damaged: missing field `bank_size`"},
      {"null threshold", "model.json", replaced("\"threshold\": 1.0", "\"threshold\": null"), "{dir}/model.json is damaged"},
      {"negative count", "model.json", replaced("\"bank_size\": 3", "\"bank_size\": -3"), "{dir}/model.json is damaged"},
      {"three grid sides", "model.json", replaced("3\n  ]", "3, 4]"), "{dir}/model.json is damaged"},
      {"family", "model.json", replaced("\"patchcore\"", "\"classifier\""),
       "{dir} is not an anomaly model (family `classifier`); train one from a dataset first"},
      {"newer", "model.json", replaced("\"version\": 1", "\"version\": 2"),
       "{dir} was made by a newer ZORQ; update ZORQ to use it"},
      {"bank short", "bank.bin", std::string(23, '\0'), "{dir}/bank.bin has the wrong size for 6 values"},
      {"fingerprints long", "fingerprints.bin", std::string(17, '\0'),
       "{dir}/fingerprints.bin has the wrong size for 4 values"},
      {"bank of another training", "bank.bin", std::string(24, '\0'), "{dir}/bank.bin does not belong to {dir}/model.json"},
      {"fingerprints of another training", "fingerprints.bin", std::string(16, '\x01'),
       "{dir}/fingerprints.bin does not belong to {dir}/model.json"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    save_anomaly_model(small_model(true), dir.path());
    if (c.file == "-") fs::remove(dir / "model.json");
    else if (!c.file.empty()) write_file(dir / c.file, c.content);
    std::string expected = c.message;
    // Some messages name the folder twice, so the placeholder is replaced until none is left.
    for (size_t at; (at = expected.find("{dir}")) != std::string::npos;) expected.replace(at, 5, dir.path().string());
    try {
      load_anomaly_model(dir.path());
      ADD_FAILURE() << c.name << ": loaded";
    } catch (const std::exception& e) {
      // rfind from position 0 tests for a prefix, which leaves room for the parser's own detail
      // after "is damaged".
      EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << c.name << ": " << e.what();
    }
  }
}

// A save that fails part of the way (the disk fills before model.json) keeps the earlier model
// whole and leaves nothing of the new one.
TEST(AnomalyModelFolder, ASaveCutShortKeepsTheEarlierModel) {
  TempDir dir;
  const fs::path folder = dir / "m";
  save_anomaly_model(small_model(false), folder);
  AnomalyModel next = small_model(false);
  next.bank = {9, 9, 9, 9, 9, 9};
  try {
    // The 24 bytes of bank.bin fit under the limit of 64 but model.json doesn't, so the save fails
    // on its last file. The limit ends with the try block, before the folder is loaded and saved
    // again.
    zorq::test::FileSizeLimit limit(64);
    save_anomaly_model(next, folder);
    ADD_FAILURE() << "saved";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot write " + (folder / "model.json").string(), 0), 0u) << e.what();
  }
  EXPECT_EQ(load_anomaly_model(folder).bank, small_model(false).bank);
  // The unfinished save is kept beside the model's folder under this name, so nothing of it may
  // remain after the error.
  EXPECT_FALSE(fs::exists(dir / ".m.partial"));
  save_anomaly_model(next, folder);
  EXPECT_EQ(load_anomaly_model(folder).bank, next.bank);
}

// A kill at every step of the swap: the next load finds one whole model, and the next save
// clears what the killed one left.
TEST(AnomalyModelFolder, AKillAtEveryStepOfASaveLeavesOneWholeModel) {
  const AnomalyModel a = small_model(true);
  AnomalyModel b = small_model(true);
  b.bank = {9, 9, 9, 9, 9, 9};
  bool finished = false;
  // Each round kills the save one step later, until a save runs to its end. The bound of 50 only
  // stops a loop that never gets there, which the check after the loop reports.
  for (int step = 1; !finished && step < 50; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    TempDir dir;
    const fs::path folder = dir / "m";
    save_anomaly_model(a, folder);
    finished = zorq::test::write_killed_at_step(step, [&] { save_anomaly_model(b, folder); }) ==
               zorq::test::ChildEnd::Finished;
    // Loading is itself part of the test: a bank of one model beside the model.json of the other
    // would fail its check and throw.
    const AnomalyModel loaded = load_anomaly_model(folder);
    EXPECT_TRUE(loaded.bank == a.bank || loaded.bank == b.bank);
    if (finished) {
      EXPECT_EQ(loaded.bank, b.bank);
      // To finish at step 4 or later, the save must have been killed at steps 1, 2 and 3 before.
      EXPECT_GT(step, 3) << "the save ran through without a swap";
    }
    save_anomaly_model(a, folder);
    EXPECT_EQ(load_anomaly_model(folder).bank, a.bank);
    EXPECT_FALSE(fs::exists(dir / ".m.partial"));
  }
  EXPECT_TRUE(finished);
}

TEST(AnomalyModelFolder, ANewModelWithoutFingerprintsNeverReadsTheOldFile) {
  TempDir dir;
  save_anomaly_model(small_model(true), dir.path());
  save_anomaly_model(small_model(false), dir.path());
  // The second save leaves the old fingerprints.bin where it is. What keeps it from being read is
  // that the new model.json has no fingerprints entry.
  EXPECT_TRUE(fs::exists(dir / "fingerprints.bin"));
  const AnomalyModel m = load_anomaly_model(dir.path());
  EXPECT_FALSE(m.info.fingerprints);
  EXPECT_TRUE(m.fingerprints.empty());
  EXPECT_EQ(read_file(dir / "model.json").find("fingerprints"), std::string::npos);
}

TEST(AnomalyModelFolder, ReadF32FileNamesTheFile) {
  TempDir dir;
  EXPECT_THROW(
      {
        try {
          read_f32_file(dir / "none.bin", 1);
        } catch (const Error& e) {
          EXPECT_EQ(e.message(), "cannot read " + (dir / "none.bin").string());
          // The inner catch checks the message, and the rethrow hands the same Error on to
          // EXPECT_THROW, which would fail without it.
          throw;
        }
      },
      Error);
}

}  // namespace
}  // namespace zorq::anomaly

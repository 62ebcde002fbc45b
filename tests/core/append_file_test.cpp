// Appends that land whole or not at all.
#include <gtest/gtest.h>

#include <functional>

#include "core/error.h"
#include "core/fileio.h"
#include "support/test_util.h"

namespace zorq {
namespace {

using test::TempDir;

std::string error_of(const std::function<void()>& op) {
  try {
    op();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(AppendFile, AWriteCutShortIsTakenBackAndTheNextOneLandsWhole) {
  TempDir dir;
  const auto path = dir / "log.csv";
  AppendFile file(path);
  EXPECT_EQ(file.size(), 0u);
  file.append("one\n");
  {
    test::FileSizeLimit limit(6);  // the system takes two bytes of the next record, then refuses
    EXPECT_EQ(error_of([&] { file.append("two\n"); }), "cannot write " + path.string() + ": File too large");
  }
  EXPECT_EQ(test::read_file(path), "one\n");
  file.append("three\n");
  EXPECT_EQ(test::read_file(path), "one\nthree\n");
  EXPECT_EQ(file.size(), 10u);
}

TEST(AppendFile, FailuresNameTheFile) {
  TempDir dir;
  EXPECT_EQ(error_of([&] { AppendFile(dir / "missing" / "log.csv"); }),
            "cannot open " + (dir / "missing" / "log.csv").string() + ": No such file or directory");
  AppendFile full("/dev/full");
  EXPECT_EQ(error_of([&] { full.append("row\n"); }), "cannot write /dev/full: No space left on device");
}

TEST(AppendFile, NoticesTheFileBeingDeleted) {
  TempDir dir;
  AppendFile file(dir / "log.csv");
  EXPECT_FALSE(file.deleted());
  std::filesystem::remove(dir / "log.csv");
  EXPECT_TRUE(file.deleted());
}

}  // namespace
}  // namespace zorq

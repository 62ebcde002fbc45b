// Appends that land whole or not at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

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
}

// A pipe or device as the output path: refused at once, never a run waiting for a reader.
TEST(AppendFile, TakesOnlyRegularFiles) {
  TempDir dir;
  const auto fifo = dir / "rows.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of([&] { AppendFile{fifo}; }), "cannot open " + fifo.string() + ": rows.csv is not a regular file");
  EXPECT_EQ(error_of([&] { AppendFile{"/dev/full"}; }), "cannot open /dev/full: full is not a regular file");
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

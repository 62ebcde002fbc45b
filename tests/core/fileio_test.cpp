/*
 * Exercises whole-file saves and checked reads on a real file system, inside temporary folders. A
 * save goes to the target's name plus ".partial" and is then renamed into place, so after a
 * failure the tests look for two things: the old content still there, and no partial left where
 * the save could remove it. Reads accept regular files up to a size limit, and read_text_file adds
 * the path to the reason of a failure. The setup uses POSIX calls for FIFOs, links and file size
 * limits, and the expected reasons are the system's own wording.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

#include "core/error.h"
#include "core/fileio.h"
#include "core/json.h"
#include "support/test_util.h"

namespace zorq {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Lists whatever is in the folder, so a forgotten ".partial" shows up in a comparison. Sorted,
// because directory_iterator gives no fixed order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(WriteFileAtomic, CreatesAndReplacesWholeFiles) {
  TempDir dir;
  const auto path = dir / "out.bin";
  // The length is passed because the text holds a zero byte; without it the string would stop
  // after "a". The zero, the CR LF pair and the FF byte would show any text conversion on the way.
  const std::string bytes("a\0b\r\n\xff", 6);
  write_file_atomic(path, bytes);
  EXPECT_EQ(test::read_file(path), bytes);
  write_file_atomic(path, "shorter");
  EXPECT_EQ(test::read_file(path), "shorter");
  // Saving nothing must leave an empty file, not the 7 bytes of the save before.
  write_file_atomic(path, "");
  EXPECT_EQ(test::read_file(path), "");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.bin"});
}

TEST(WriteFileAtomic, LeftoverPartialFromACrashIsReplaced) {
  TempDir dir;
  // Longer than the new text on purpose: if the leftover were reused without being emptied, its
  // tail would follow the "{}".
  test::write_file(dir / "a.json.partial", "stale bytes from an earlier crash, longer than the new text");
  write_file_atomic(dir / "a.json", "{}");
  EXPECT_EQ(test::read_file(dir / "a.json"), "{}");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a.json"});
}

// A project folder from elsewhere may hold links or hard links at the temporary name, or a
// link at the final name: a save replaces names, it never writes into what they lead to.
TEST(WriteFileAtomic, NeverWritesThroughWhatLiesAtTheTemporaryOrFinalName) {
  // Each row plants one obstacle before the save. It receives the file to be saved and a file in
  // another folder that must not change.
  struct Case {
    const char* what;
    std::function<void(const fs::path& target, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"link at the temporary name",
       [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, fs::path(t.string() + ".partial")); }},
      {"hard link at the temporary name",
       [](const fs::path& t, const fs::path& o) { fs::create_hard_link(o, fs::path(t.string() + ".partial")); }},
      {"dangling link at the temporary name",
       [](const fs::path& t, const fs::path& o) {
         // With its target removed, the link points at nothing, and opening it for writing would
         // create that file. The check on whether the outside file exists catches this.
         fs::remove(o);
         fs::create_symlink(o, fs::path(t.string() + ".partial"));
       }},
      {"link at the final name", [](const fs::path& t, const fs::path& o) { fs::create_symlink(o, t); }},
      // Opened for writing, a FIFO nobody reads would hold the writer (an output block) for good.
      {"FIFO at the temporary name",
       [](const fs::path& t, const fs::path&) { ASSERT_EQ(::mkfifo((t.string() + ".partial").c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Separate folders, so that the listing of the project at the end is not mixed with the
    // outside file.
    TempDir project, elsewhere;
    const fs::path target = project / "line.json";
    const fs::path outside = elsewhere / "precious.txt";
    test::write_file(outside, "precious");
    // Derived from the label, so a row that removes the outside file has to begin with "dangling".
    const bool outside_existed = !std::string_view(c.what).starts_with("dangling");
    c.plant(target, outside);
    write_file_atomic(target, "{}");
    EXPECT_EQ(fs::exists(outside), outside_existed);
    if (outside_existed) {
      EXPECT_EQ(test::read_file(outside), "precious");
    }
    // symlink_status looks at the name itself. A plain status would follow a link and accept it as
    // a regular file, hiding that the link had not been replaced.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(test::read_file(target), "{}");
    EXPECT_EQ(names_in(project.path()), std::vector<std::string>{"line.json"});
  }
}

TEST(WriteFileAtomic, AFolderAtTheTemporaryNameFailsAndKeepsTheOldFile) {
  TempDir dir;
  const auto path = dir / "keep.txt";
  write_file_atomic(path, "old");
  // A folder cannot be replaced the way a leftover file or link is, so here the save has to give
  // up.
  fs::create_directory(dir / "keep.txt.partial");
  try {
    write_file_atomic(path, "new");
    FAIL() << "wrote past a folder at the temporary name";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + path.string());
    // The message names the file being saved, but the obstacle is the temporary name, so the full
    // text must mention that as well or the reader could not find what is in the way.
    EXPECT_NE(std::string(e.what()).find((dir / "keep.txt.partial").string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(test::read_file(path), "old");
}

// Saves of one file from several threads share its temporary name; each must still land whole.
TEST(WriteFileAtomic, ConcurrentSavesOfOneFileEachLandWhole) {
  TempDir dir;
  const auto path = dir / "same.json";
  // Gives 60 saves that compete for one temporary name.
  constexpr int kThreads = 4, kSaves = 15;
  std::vector<std::string> payloads;
  // Each thread has its own letter and length, from 100000 bytes in steps of 977, so a file mixed
  // from two saves or cut short matches none of the payloads.
  for (int t = 0; t < kThreads; ++t) payloads.push_back(std::string(size_t(100000 + 977 * t), char('a' + t)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and lives until the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSaves; ++i) {
        // An exception that left the thread function would end the whole program, so it is counted
        // instead.
        try {
          write_file_atomic(path, payloads[size_t(t)]);
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Which save comes last is open, so any one complete payload is accepted.
  EXPECT_NE(std::find(payloads.begin(), payloads.end(), test::read_file(path)), payloads.end());
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"same.json"});
}

TEST(WriteFileAtomic, FailuresNameThePathAndKeepTheOldFile) {
  TempDir dir;
  // The final name is a folder: the partial file is written, the rename fails.
  fs::create_directory(dir / "taken");
  try {
    write_file_atomic(dir / "taken", "data");
    FAIL() << "writing over a folder succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + (dir / "taken").string());
    // Exactly one cause, the system's reason, which the next line reads by index.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_EQ(e.causes()[0], "Is a directory");
  }
  EXPECT_TRUE(fs::is_directory(dir / "taken"));
  // The partial had been written in full before the rename failed, so this shows that the clean-up
  // covers the last step too.
  EXPECT_FALSE(fs::exists(dir / "taken.partial"));

  // Missing parent folder.
  try {
    write_file_atomic(dir / "missing" / "x.txt", "data");
    FAIL() << "writing into a missing folder succeeded";
  } catch (const Error& e) {
    // The whole text is compared, so the path must appear once and be followed directly by the
    // reason.
    EXPECT_STREQ(e.what(), ("cannot write " + (dir / "missing" / "x.txt").string() + ": No such file or directory").c_str());
  }

  EXPECT_THROW(write_file_atomic("", "x"), Error);
}

TEST(WriteFileAtomic, FailedWriteRemovesThePartialAndKeepsTheOldFile) {
  TempDir dir;
  const auto path = dir / "keep.txt";
  write_file_atomic(path, "old");
  // A file size limit makes the write itself fail halfway (for root too).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // return an error instead, so this must come before the limit is set.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Lowers the soft limit alone. The hard limit stays, which allows the old value to be restored
  // without special rights.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Kept for later, so that the assertions run once the limit is back to normal. It stays empty if
  // nothing is thrown, and the comparison then fails.
  std::string reason;
  try {
    // 5000 bytes against a limit of 1000: the file can be opened and partly filled before the
    // write fails, which is the case where a half-written partial has to be removed.
    write_file_atomic(path, std::string(5000, 'n'));
  } catch (const Error& e) {
    reason = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Restored after the limit, so the default action of the signal is not active while the small
  // limit still applies.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(reason, "cannot write " + path.string() + ": File too large");
  EXPECT_EQ(test::read_file(path), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"keep.txt"});
}

TEST(WriteJsonFile, PrettyTwoSpacesKeyOrderAndNewline) {
  TempDir dir;
  // "zeta" is set before "alpha" to show that keys are written in the order they were added, not
  // sorted.
  Json v;
  v["zeta"] = 1;
  v["alpha"] = Json::array({1.5, "x"});
  v["empty"] = Json::object();
  write_json_file(dir / "v.json", v);
  EXPECT_EQ(test::read_file(dir / "v.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1.5,\n    \"x\"\n  ],\n  \"empty\": {}\n}\n");
  // The added final newline must not keep the text from being parsed back to the same value.
  EXPECT_EQ(Json::parse(read_text_file(dir / "v.json")), v);
}

TEST(WriteJsonFile, UnserialisableValueFailsBeforeTouchingTheFile) {
  TempDir dir;
  const auto path = dir / "v.json";
  write_json_file(path, Json{{"ok", true}});
  const std::string before = test::read_file(path);
  try {
    // These two bytes are not UTF-8. dump_json would put replacement characters in their place,
    // but a saved document must not change silently, so write_json_file refuses it.
    write_json_file(path, Json{{"bad", std::string("\xff\xfe")}});
    FAIL() << "invalid UTF-8 was written";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot write " + path.string());
    EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos) << e.what();
  }
  // Both the content and the folder listing are checked, which shows that the failure came without
  // harm to the old file and without a leftover partial.
  EXPECT_EQ(test::read_file(path), before);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"v.json"});
}

TEST(ReadTextFile, ReadsBytesAndNamesThePathOnFailure) {
  TempDir dir;
  std::string big(200000, 'x');
  // A zero byte deep inside a large file shows that reading goes by length and does not stop at
  // the end of a C string.
  big[123457] = '\0';
  test::write_file(dir / "big", big);
  EXPECT_EQ(read_text_file(dir / "big"), big);

  struct Case {
    fs::path path;
    const char* reason;
  };
  const Case cases[] = {{dir / "nope.txt", "No such file or directory"}, {dir.path(), "Is a directory"}};
  for (const auto& c : cases) {
    try {
      read_text_file(c.path);
      ADD_FAILURE() << "read " << c.path;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read " + c.path.string() + ": " + c.reason);
    }
  }
}

// Reading never blocks on a FIFO or reads a device without end: only regular files are read,
// and only up to a limit.
TEST(ReadFileBytes, RefusesWhatIsNoRegularFileOrTooLarge) {
  TempDir dir;
  // Opening a FIFO to read normally waits for a writer, and there is none here, so a missing type
  // check would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.png");
  // One byte over the limit of 1048576, while the file below has exactly that size, so the limit
  // itself is still allowed.
  test::write_file(dir / "big.json", std::string((1u << 20) + 1, 'x'));
  test::write_file(dir / "fits.json", std::string(1u << 20, 'y'));
  fs::create_symlink(dir / "fits.json", dir / "link.json");

  EXPECT_EQ(read_file_bytes(dir / "fits.json", 1u << 20).size(), size_t(1) << 20);
  // The type check applies to what a link leads to: a link to a regular file is read, whereas
  // zero.png, a link to a device, is refused.
  EXPECT_EQ(read_file_bytes(dir / "link.json", 1u << 20).size(), size_t(1) << 20) << "a link to a file is read";

  struct Case {
    fs::path path;
    std::string reason;
  };
  // The reasons carry the bare file name, and the limit is given in MiB. The folder is left to the
  // caller's context.
  const Case cases[] = {
      {dir / "pipe.json", "pipe.json is not a regular file"},
      {dir / "zero.png", "zero.png is not a regular file"},
      {dir / "big.json", "big.json is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      read_file_bytes(c.path, 1u << 20);
      ADD_FAILURE() << "read it";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
    // Documents go through the same checks, under the path's context.
    try {
      read_text_file(c.path);
      // No limit is passed to read_text_file, so big.json may be read here. If it is refused, the
      // handler below still fixes the wording.
      if (c.path.filename() != "big.json") {
        ADD_FAILURE() << "read it as a document";
      }
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read " + c.path.string() + ": " + c.reason);
    }
  }
}

TEST(ReadUtf8FileBytes, RefusesBytesThatAreNotUtf8) {
  TempDir dir;
  test::write_file(dir / "good.json", "{\"name\":\"caf\xC3\xA9\"}");
  // A lone E9 byte is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence,
  // and the quote after it cannot continue one.
  test::write_file(dir / "latin1.json", "{\"name\":\"caf\xE9\"}");
  EXPECT_EQ(read_utf8_file_bytes(dir / "good.json", 1u << 20), "{\"name\":\"caf\xC3\xA9\"}");
  try {
    read_utf8_file_bytes(dir / "latin1.json", 1u << 20);
    ADD_FAILURE() << "read it";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "stream did not contain valid UTF-8");
  }
  try {
    read_utf8_file_bytes(dir / "gone.json", 1u << 20);
    ADD_FAILURE() << "read a missing file";
  } catch (const Error& e) {
    // Like the refusal above, this is the bare reason without a path, so a caller has to add which
    // file it was.
    EXPECT_EQ(std::string(e.what()), "No such file or directory");
  }
}

// The mark is the three bytes EF BB BF, and at most one is removed. A second mark stays as
// content, a mark at the end is left alone, and two of the three bytes do not count as one.
TEST(SkipBom, OnlyALeadingMarkGoes) {
  EXPECT_EQ(skip_bom("\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(skip_bom("\xEF\xBB\xBF"), "");
  EXPECT_EQ(skip_bom("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
  EXPECT_EQ(skip_bom("\xEF\xBB"), "\xEF\xBB");
  EXPECT_EQ(skip_bom("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");
  EXPECT_EQ(skip_bom(""), "");
}

}  // namespace
}  // namespace zorq

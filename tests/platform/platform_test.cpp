/*
 * Checks the platform helpers for path lists, file locks, detached programs, opening a folder,
 * thread names and the user data folder. Tests that depend on environment variables change them
 * through a scoped guard, and those that need files or an empty folder take a temporary one. A
 * detached program is not waited for, so its effect is found by polling for the file it writes.
 * Failures are checked by the text of the Error thrown.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/error.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "support/test_util.h"

namespace zorq::platform {
namespace {

using test::TempDir;

// Sets (or unsets) a variable for one test and puts the old value back.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is copied because setenv may invalidate getenv's pointer. An empty optional
    // means the variable was unset, which differs from set to an empty string.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Just the pointer is kept, so the name must outlive the guard; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathList, SplitsAtColonsAndDropsEmptyEntries) {
  struct Case {
    std::string text;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"", {}},
      {"/a", {"/a"}},
      {"/a:/b", {"/a", "/b"}},
      {"/a::/b:", {"/a", "/b"}},  // an empty entry would mean the working folder
      {":", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_path_list(c.text), c.entries) << c.text;
  EXPECT_EQ(join_path_list({"/pack/bin", "", "/usr/bin"}), "/pack/bin:/usr/bin");
}

TEST(FileLock, IsExclusiveUntilReleased) {
  TempDir dir;
  const auto file = dir / "lock";
  auto first = FileLock::try_acquire(file);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(FileLock::try_acquire(file).has_value());
  first.reset();
  EXPECT_TRUE(FileLock::try_acquire(file).has_value());
}

TEST(FileLock, NamesAFileItCannotOpen) {
  TempDir dir;
  try {
    (void)FileLock::try_acquire(dir / "missing" / "lock");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
  }
}

bool wait_for_file(const std::filesystem::path& p) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The shell creates the file before echo fills it, so existence alone could be seen too early.
    if (std::filesystem::exists(p) && test::read_file(p) == "ok\n") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(SpawnDetached, StartsTheProgramWithItsArgumentsUntouchedByAShell) {
  TempDir dir;
  const auto out = dir / "out; touch injected";
  // After the -c script, "sh" becomes $0 and the path $1. Quoted there, the path stays one word
  // and its semicolon is part of the file name.
  spawn_detached({"/bin/sh", "-c", "echo ok > \"$1\"", "sh", out.string()});
  EXPECT_TRUE(wait_for_file(out));
  EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
}

TEST(SpawnDetached, ReportsAProgramThatCannotStart) {
  try {
    spawn_detached({"/nonexistent/zorq-no-such-program"});
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "No such file or directory");
  }
}

TEST(OpenInFileManager, NamesTheFolderWhenTheFileManagerIsMissing) {
  TempDir empty;
  EnvGuard path("PATH", empty.path().c_str());
  try {
    open_in_file_manager("/some/folder");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "cannot open /some/folder: No such file or directory");
  }
}

TEST(ThreadName, ReadsBackWhatWasSetCutTo15BytesWithoutSplittingACharacter) {
  // Linux limits a thread name to 15 bytes. In the second case 14 bytes come before the two-byte
  // character, so a cut at 15 would keep half of it; the whole character goes.
  const std::pair<std::string, std::string> cases[] = {
      {"zorq-a-rather-long-name", "zorq-a-rather-l"},
      {"zorq-abcdefghi\u00e4-camera", "zorq-abcdefghi"},  // the 15th byte is inside the character
  };
  for (const auto& [name, want] : cases) {
    std::optional<std::string> seen;
    std::thread t([&] {
      set_current_thread_name(name);
      seen = current_thread_name();
    });
    t.join();
    EXPECT_EQ(seen, want) << name;
  }
}

TEST(Folders, UserDataFollowsXdgThenHome) {
  EnvGuard home("HOME", "/home/someone");
  {
    EnvGuard xdg("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(user_data_dir(), std::filesystem::path("/xdg/data"));
  }
  {
    EnvGuard xdg("XDG_DATA_HOME", "relative/is/ignored");
    EXPECT_EQ(user_data_dir(), std::filesystem::path("/home/someone/.local/share"));
  }
  // Guards unwind in reverse: no_home first puts back /home/someone, then home restores the real
  // value.
  EnvGuard xdg("XDG_DATA_HOME", nullptr);
  EnvGuard no_home("HOME", nullptr);
  EXPECT_EQ(user_data_dir(), std::nullopt);
}

}  // namespace
}  // namespace zorq::platform

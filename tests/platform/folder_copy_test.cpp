// Copies of recipe folders: files and folders as they are, a link to a file as that file, and
// anything else refused by name without waiting on it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/error.h"
#include "platform/folder_copy.h"
#include "support/test_util.h"

namespace zorq::platform {
namespace {

namespace fs = std::filesystem;

// The recipe holds a runnable script, a nested file and a link, so one copy shows contents, folder
// depth, permissions and link handling together.
TEST(FolderCopy, CopiesFilesFoldersAndLinksToFiles) {
  test::TempDir dir;
  const fs::path from = dir / "recipe";
  fs::create_directories(from / "lib" / "deep");
  test::write_file(from / "train.py", "print(1)\n");
  test::write_file(from / "lib" / "deep" / "helper.py", "VALUE = 2\n");
  // The owner's execute bit is added so that the permissions check below can tell a copy that
  // keeps the mode from one that keeps just the bytes.
  fs::permissions(from / "train.py", fs::perms::owner_exec, fs::perm_options::add);
  fs::create_symlink("lib/deep/helper.py", from / "helper.py");
  copy_plain_folder(from, dir / "copy");
  EXPECT_EQ(test::read_file(dir / "copy" / "train.py"), "print(1)\n");
  EXPECT_EQ(test::read_file(dir / "copy" / "lib" / "deep" / "helper.py"), "VALUE = 2\n");
  // symlink_status does not follow links, so a helper.py copied as a link fails here. Plain status
  // would look through to the target and pass either way.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "copy" / "helper.py"))) << "a link is copied as its file";
  EXPECT_EQ(test::read_file(dir / "copy" / "helper.py"), "VALUE = 2\n");
  EXPECT_NE(fs::status(dir / "copy" / "train.py").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_THROW(copy_plain_folder(from, dir / "copy"), Error) << "the copy's place must be free";
}

TEST(FolderCopy, RefusesWhatIsNeitherAFileNorAFolderWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> put;
    const char* says;
  };
  // Opening a pipe for reading blocks until a writer comes, and /dev/zero has no end, so a copy
  // that simply opened and read these entries would hang the test instead of failing it.
  const Case cases[] = {
      {"a named pipe nobody writes", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is neither a file nor a folder"},
      {"a link to a named pipe",
       [](const fs::path& p) {
         ASSERT_EQ(::mkfifo((p.parent_path() / "pipe.fifo").c_str(), 0600), 0);
         fs::create_symlink("pipe.fifo", p);
       },
       "is neither a file nor a folder"},
      {"a link to a folder", [](const fs::path& p) { fs::create_directory_symlink("/tmp", p); }, "is a link to a folder"},
      {"a link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "is neither a file nor a folder"},
      {"a socket",
       [](const fs::path& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", p.c_str());
         // bind creates the socket's entry in the folder, and closing the descriptor leaves it
         // there for the copy to meet.
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       "is neither a file nor a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path from = dir / "r";
    fs::create_directories(from);
    test::write_file(from / "train.py", "print(1)\n");
    c.put(from / "odd");
    try {
      copy_plain_folder(from, dir / "copy");
      // ADD_FAILURE records the miss and lets the loop go on to the remaining cases, where FAIL
      // would leave the test.
      ADD_FAILURE() << "copied";
    } catch (const Error& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(c.says), std::string::npos) << text;
      EXPECT_NE(text.find(from.string()), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace zorq::platform

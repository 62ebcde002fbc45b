// The digest that confirms a project's recipe folder: the same value as ever for files and
// folders, and a refusal naming the entry, without waiting, for anything else.
#include "training/script_trust.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "core/error.h"
#include "support/pipe_waits.h"
#include "support/test_util.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;
using zorq::test::TempDir;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  zorq::test::write_file(path, text);
}

// The outcome of `op`, or a note that it waited on the named pipe `fifo`.
std::string outcome_without_waiting(const std::function<std::string()>& op, const fs::path& fifo) {
  const auto out = zorq::test::run_unblocking_pipe(op, fifo, std::chrono::seconds(20));
  return out.waited ? "<waited on a special file>" : out.value;
}

std::string digest_error(const fs::path& folder) {
  try {
    return "digest " + folder_sha256(folder);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The confirmations users already have stay good: this folder's digest is the one every
// earlier version of the studio gave it.
TEST(ScriptTrust, AFolderOfFilesKeepsItsDigest) {
  TempDir dir;
  const fs::path recipe = dir / "recipe";
  write_file(recipe / "train.py", "print('hi')\n");
  write_file(recipe / "lib" / "util.py", "x = 1\n");
  fs::create_directories(recipe / "data");
  EXPECT_EQ(folder_sha256(recipe), "76ff61e613b636efe5a77f3d6ce07755b47ed3b33f00ee580c3b22f33e743e2f");

  // A link to a file of the folder counts as that file under the link's own name: the same as
  // a copy of it there.
  const fs::path copy = dir / "copy";
  fs::copy(recipe, copy, fs::copy_options::recursive);
  write_file(copy / "helper.py", "x = 1\n");
  fs::create_symlink("lib/util.py", recipe / "helper.py");
  EXPECT_EQ(folder_sha256(recipe), folder_sha256(copy));
}

// Anything but files and folders makes the folder unconfirmable, by name, at once: a named
// pipe would keep the reader waiting for a writer, /dev/zero never ends, and a link out of the
// folder is code the folder does not hold.
TEST(ScriptTrust, SpecialEntriesAreRefusedByNameWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& recipe, const fs::path& outside)> make;
    std::string entry;  // relative to the recipe folder
    std::string what;
  };
  const Case cases[] = {
      {"named pipe", [](const fs::path& r, const fs::path&) { ASSERT_EQ(::mkfifo((r / "pipe.py").c_str(), 0600), 0); },
       "pipe.py", "is a named pipe"},
      {"link to a named pipe",
       [](const fs::path& r, const fs::path&) {
         ASSERT_EQ(::mkfifo((r / "lib" / "pipe").c_str(), 0600), 0);
         fs::create_symlink("lib/pipe", r / "data.py");
       },
       "data.py", "is a link to a named pipe"},
      {"link to /dev/zero", [](const fs::path& r, const fs::path&) { fs::create_symlink("/dev/zero", r / "zero.bin"); },
       "zero.bin", "is a link that leads out of the recipe folder"},
      {"link to a file outside",
       [](const fs::path& r, const fs::path& outside) {
         write_file(outside / "other.py", "print('not confirmed here')\n");
         fs::create_symlink(outside / "other.py", r / "lib" / "other.py");
       },
       "lib/other.py", "is a link that leads out of the recipe folder"},
      {"socket",
       [](const fs::path& r, const fs::path&) {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const std::string path = (r / "s").string();
         ASSERT_LT(path.size(), sizeof addr.sun_path);
         std::copy(path.begin(), path.end(), addr.sun_path);
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(fd);
       },
       "s", "is a socket"},
      {"link to a folder", [](const fs::path& r, const fs::path&) { fs::create_directory_symlink("lib", r / "more"); },
       "more", "is a link to a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path recipe = dir / "r";
    write_file(recipe / "train.py", "print('hi')\n");
    write_file(recipe / "lib" / "util.py", "x = 1\n");
    c.make(recipe, dir / "outside");
    const fs::path store = dir / "confirmations.json";
    const fs::path fifo = fs::is_fifo(fs::symlink_status(recipe / c.entry)) ? recipe / c.entry : recipe / "lib" / "pipe";
    const std::string suffix =
        c.what == "is a link to a folder" ? "" : "; a recipe folder may hold only files and folders";
    const std::string expected =
        "cannot read " + recipe.string() + ": " + (recipe / c.entry).string() + " " + c.what + suffix;

    EXPECT_EQ(outcome_without_waiting([&] { return digest_error(recipe); }, fifo), expected);
    EXPECT_EQ(outcome_without_waiting([&] { return std::string(recipe_confirmed(store, recipe) ? "yes" : "no"); }, fifo),
              "no");
    EXPECT_EQ(outcome_without_waiting(
                  [&] {
                    try {
                      return "confirmed " + confirm_recipe(store, recipe);
                    } catch (const std::exception& e) {
                      return std::string(e.what());
                    }
                  },
                  fifo),
              expected);
    EXPECT_FALSE(fs::exists(store)) << "nothing was confirmed";
  }
}

}  // namespace
}  // namespace zorq::training

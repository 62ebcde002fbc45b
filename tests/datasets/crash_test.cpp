// A writer killed in the middle of rewriting labels and the manifest leaves only whole files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "datasets/dataset.h"
#include "datasets/labels.h"
#include "datasets_test_util.h"
#include "support/test_util.h"

namespace zorq::datasets {
namespace {

namespace fs = std::filesystem;

// The child rewrites labels and the manifest without end and reports each round on a pipe.
[[noreturn]] void rewrite_forever(const fs::path& dir, int report) {
  for (uint64_t round = 0;; ++round) {
    const std::string id = "p" + std::to_string(round % 4);
    std::vector<LabelBox> boxes;
    for (uint64_t k = 0; k < 1 + round % 50; ++k)
      boxes.push_back(LabelBox{"class" + std::to_string(round), std::nullopt, std::nullopt, 0, 0, 9, 9});
    save_picture_labels(dir, id, boxes, round % 2 ? std::optional<std::string>("ok") : std::nullopt, false);
    if (::write(report, "x", 1) != 1) ::_exit(1);
  }
}

TEST(CrashSafety, KilledWriterLeavesWholeFiles) {
  for (int run = 0; run < 3; ++run) {
    test::TempDir tmp;
    make_test_dataset(tmp.path());
    for (int i = 0; i < 4; ++i) write_picture_label(tmp.path(), "p" + std::to_string(i), test_record("images/p.jpg"));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      rewrite_forever(tmp.path(), fds[1]);
    }
    ::close(fds[1]);
    // let it get well into its loop, then kill it wherever it is
    char buf[64];
    size_t got = 0;
    const size_t want = 40 + size_t(run) * 23;
    while (got < want) {
      const ssize_t n = ::read(fds[0], buf, std::min(sizeof buf, want - got));
      ASSERT_GT(n, 0);
      got += size_t(n);
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    // a temporary left behind (planted here too) is never taken for a label
    test::write_file(tmp / "labels/p9.partial", "{\"cut");
    test::write_file(tmp / "dataset.partial", "{");
    const dataset::Manifest m = read_dataset_manifest(tmp.path());
    EXPECT_GE(m.classes.size(), want);
    const Dataset d = open_dataset(tmp.path());
    EXPECT_EQ(d.damaged, 0u);
    EXPECT_EQ(d.entries.size(), 4u);
  }
}

}  // namespace
}  // namespace zorq::datasets

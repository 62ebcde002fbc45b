// The move of old data: 10,000 files in 100 folders from tmpfs to a disk folder (every rename
// fails across volumes, so all of it is copied and the source removed) beside `cp -a` followed
// by `rm -r` of the source, the same work done by the system's tools; and the same move within
// one file system, which start-up's plan does by renames only.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/data_move.h"
#include "bench_cases.h"

extern char** environ;

namespace {

using namespace zorq;
namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr size_t kFileBytes = 4096;

const fs::path kTmpfs = fs::path("/dev/shm") / ("zorq-move-bench-" + std::to_string(::getpid()));
const fs::path kDisk = fs::path(std::getenv("ZORQ_BENCH_DISK") ? std::getenv("ZORQ_BENCH_DISK") : "/var/tmp") /
                       ("zorq-move-bench-" + std::to_string(::getpid()));

void make_tree(const fs::path& old_dir) {
  const std::string bytes(kFileBytes, 'z');
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = old_dir / "projects" / ("p" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      std::ofstream(folder / ("f" + std::to_string(f) + ".bin"), std::ios::binary) << bytes;
    }
  }
}

void run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) throw std::runtime_error(argv[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + std::string(" failed"));
}

struct Dirs {
  fs::path old_dir, data;
  Dirs(const fs::path& from_root, const fs::path& to_root) : old_dir(from_root / "old"), data(to_root / "data") {
    fs::remove_all(old_dir);
    fs::remove_all(data);
    make_tree(old_dir);
    fs::create_directories(data);
  }
  ~Dirs() {
    std::error_code ec;
    fs::remove_all(old_dir, ec);
    fs::remove_all(data, ec);
  }
};

void ours(benchmark::State& s, const fs::path& from_root) {
  for (auto _ : s) {
    s.PauseTiming();
    auto d = std::make_unique<Dirs>(from_root, kDisk);
    s.ResumeTiming();
    const auto state = app::data_move_run(d->old_dir, d->data, [](const app::MoveState&) {});
    if (state.failed) s.SkipWithError(state.note->c_str());
    s.PauseTiming();
    d.reset();
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kFolders * kFilesPerFolder);
}

// Within one file system start-up's plan moves everything by renames; no window, no copy.
void plan(benchmark::State& s) {
  for (auto _ : s) {
    s.PauseTiming();
    auto d = std::make_unique<Dirs>(kDisk, kDisk);
    s.ResumeTiming();
    if (app::data_move_plan(d->old_dir, d->data)) s.SkipWithError("a copy was needed");
    s.PauseTiming();
    d.reset();
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kFolders * kFilesPerFolder);
}

void peer(benchmark::State& s) {
  for (auto _ : s) {
    s.PauseTiming();
    auto d = std::make_unique<Dirs>(kTmpfs, kDisk);
    s.ResumeTiming();
    run({"cp", "-a", (d->old_dir / "projects").string(), (d->data / "projects").string()});
    run({"rm", "-r", d->old_dir.string()});
    s.PauseTiming();
    d.reset();
    s.ResumeTiming();
  }
  s.SetItemsProcessed(int64_t(s.iterations()) * kFolders * kFilesPerFolder);
}

const int registered = [] {
  fs::create_directories(kTmpfs);
  fs::create_directories(kDisk);
  bench::add("data_move_tmpfs_to_disk/ours", [](benchmark::State& s) { ours(s, kTmpfs); })->Iterations(5);
  bench::add("data_move_tmpfs_to_disk/peer_cp_a", peer)->Iterations(5);
  bench::add("data_move_same_fs/ours", [](benchmark::State& s) { plan(s); }, benchmark::kMicrosecond)->Iterations(5);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(kTmpfs, ec);
    fs::remove_all(kDisk, ec);
  });
  return 0;
}();

}  // namespace

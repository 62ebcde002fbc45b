// A 200 MB dataset archive fetched from a loopback stand-in hub over HTTPS, then unpacked,
// beside the curl and unzip programs on the same files. Memory is reported as the growth of the
// process's peak resident size during each of ours.
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "bench_process.h"
#include "datasets/kaggle_download.h"
#include "models/http.h"
#include "models/https_server.h"
#include "support/test_util.h"

namespace {
namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the server goes before the folder that was made
// first.
struct Fixture {
  zorq::test::TempDir dir;
  zorq::test::HttpsServer server;
  std::shared_ptr<const std::string> archive;
  fs::path zip_path;

  Fixture() {
    // Lets our client accept the loopback server's certificate; the curl peer gets the same file
    // through --cacert.
    zorq::models::set_trusted_ca_for_tests(server.ca_file());
    // Pictures barely pack (already compressed); labels and lists pack well.
    zip_path = dir / "dataset.zip";
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // libzip does not copy these buffers and reads them only in zip_close, so they must live until
    // then.
    std::vector<std::shared_ptr<std::string>> parts;
    // 435 parts of 450 KiB come to about 200 MB.
    for (int i = 0; i < 435; ++i) parts.push_back(std::make_shared<std::string>(zorq::test::pattern_bytes(450u << 10, i + 1)));
    // Grows line by line until it reaches 30 MiB, passing it by less than one 43-byte line.
    std::string labels;
    while (labels.size() < (30u << 20)) labels += "images/0001.png,good,0.25,0.5,0.125,0.0625\n";
    parts.push_back(std::make_shared<std::string>(std::move(labels)));
    // The last part is the label list; those before it are pictures, which are stored without
    // compression.
    for (size_t i = 0; i < parts.size(); ++i) {
      zip_source_t* s = zip_source_buffer(z, parts[i]->data(), parts[i]->size(), 0);
      const std::string name = i + 1 == parts.size() ? "labels.csv" : "images/p" + std::to_string(i) + ".png";
      const zip_int64_t idx = zip_file_add(z, name.c_str(), s, 0);
      if (i + 1 < parts.size()) zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    }
    // The archive is written only here, so it can be read back and served only after this
    // succeeds.
    if (zip_close(z) != 0) throw std::runtime_error("cannot write the bench archive");
    archive = std::make_shared<const std::string>(zorq::test::read_file(zip_path));
    server.serve("/api/v1/datasets/download/acme/bench", {archive});
  }
};

// Built by the first case that runs and shared by the rest, so both sides work on the same
// archive.
Fixture& fixture() {
  static Fixture f;
  return f;
}

using zorq::bench::rounds_with_peak;

void download_ours(benchmark::State& s) {
  auto& f = fixture();
  const fs::path out = f.dir / "ours.zip";
  std::atomic<bool> stop{false};
  const auto client = zorq::datasets::kaggle_client_with_base(f.server.url("/api/v1"), std::nullopt);
  // The first callable removes the last round's file, the second does the download and checks its
  // size against the served archive.
  rounds_with_peak(s, [&] { fs::remove(out); }, [&] {
    const uint64_t n = zorq::datasets::receive_kaggle_archive(client, f.server.url("/api/v1/datasets/download/acme/bench"),
                                                              out, "acme/bench", UINT64_MAX, {}, stop);
    if (n != f.archive->size()) s.SkipWithError("size differs");
  });
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(f.archive->size()));
}

void download_peer(benchmark::State& s) {
  auto& f = fixture();
  const fs::path out = f.dir / "peer.zip";
  for (auto _ : s) {
    // Removing the old file is not timed; on the first round there is none, and remove simply
    // returns false.
    s.PauseTiming();
    fs::remove(out);
    s.ResumeTiming();
    // The time includes starting the curl process.
    if (zorq::test::run_program({"/usr/bin/curl", "-s", "--cacert", f.server.ca_file().string(), "-o", out.string(),
             f.server.url("/api/v1/datasets/download/acme/bench")}) != 0)
      s.SkipWithError("curl failed");
  }
  // Counted as in download_ours, so the two rates compare directly.
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(f.archive->size()));
}

void unpack_ours(benchmark::State& s) {
  auto& f = fixture();
  const fs::path out = f.dir / "unpacked-ours";
  // Clearing the folder first makes each round create its files anew instead of overwriting them.
  rounds_with_peak(s, [&] { fs::remove_all(out); }, [&] { zorq::datasets::unzip_dataset_archive(f.zip_path, out); });
}

void unpack_peer(benchmark::State& s) {
  auto& f = fixture();
  zorq::bench::unzip_peer(s, f.zip_path, f.dir / "unpacked-peer");
}

// Runs before main and only registers the functions; the fixture is not built until a case calls
// it. Five fixed iterations give both sides the same number of rounds.
const bool registered = [] {
  zorq::bench::add("hub_download/ours", download_ours)->Iterations(5);
  zorq::bench::add("hub_download/peer_curl", download_peer)->Iterations(5);
  zorq::bench::add("hub_unpack/ours", unpack_ours)->Iterations(5);
  zorq::bench::add("hub_unpack/peer_unzip", unpack_peer)->Iterations(5);
  return true;
}();

}  // namespace

// A 200 MB model archive fetched over loopback HTTPS and checked, then unpacked, beside the
// curl, sha256sum and unzip programs on the same files. The download's memory is reported as
// the growth of the process's peak resident size while it runs.
#include <zip.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_cases.h"
#include "bench_process.h"
#include "models/download.h"
#include "models/http.h"
#include "models/https_server.h"
#include "models/install.h"
#include "support/test_util.h"

namespace {
namespace fs = std::filesystem;
using zorq::models::DownloadJob;

// Built once and shared by the four benchmarks: the zip on disk feeds the unpackers, the same
// bytes in memory feed the server, and their SHA-256 is what a download must match.
struct Fixture {
  zorq::test::TempDir dir;
  zorq::test::HttpsServer server;
  std::shared_ptr<const std::string> archive;
  std::string digest;
  fs::path zip_path;

  Fixture() {
    // Must come before our first download, which has to accept this server's certificate; curl
    // gets the same CA file through --cacert.
    zorq::models::set_trusted_ca_for_tests(server.ca_file());
    // Weights are close to random; one part packs well, as configuration and labels do.
    zip_path = dir / "model.zip";
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    std::vector<std::shared_ptr<std::string>> parts;
    // Three parts of 62 MiB give 195,035,136 bytes that hardly shrink, which sets the archive's
    // size; the 40 MiB of repeated text below adds little once deflated. Each part has its own
    // seed, so no two are alike.
    for (int i = 0; i < 3; ++i) parts.push_back(std::make_shared<std::string>(zorq::test::pattern_bytes(62u << 20, i + 1)));
    std::string packable;
    while (packable.size() < (40u << 20)) packable += "0.0125 0.25 -0.5 label person car dog 1e-3 ";
    parts.push_back(std::make_shared<std::string>(std::move(packable)));
    for (size_t i = 0; i < parts.size(); ++i) {
      // The last argument 0 leaves the buffer with the caller, and libzip reads it only in
      // zip_close, so parts must stay alive until then.
      zip_source_t* s = zip_source_buffer(z, parts[i]->data(), parts[i]->size(), 0);
      zip_file_add(z, ("weights/part" + std::to_string(i) + ".bin").c_str(), s, 0);
    }
    // Compression and writing happen here; the file can be read back only after this succeeds.
    if (zip_close(z) != 0) throw std::runtime_error("cannot write the bench archive");
    archive = std::make_shared<const std::string>(zorq::test::read_file(zip_path));
    zorq::models::Sha256 sha;
    sha.update(*archive);
    digest = sha.hex();
    server.serve("/m/model.zip", {archive});
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using zorq::bench::rounds_with_peak;

void download_ours(benchmark::State& s) {
  auto& f = fixture();
  const fs::path out = f.dir / "ours.zip";
  std::atomic<bool> cancel{false};
  DownloadJob job;
  job.url = f.server.url("/m/model.zip");
  job.id = "bench";
  job.name = "Bench";
  job.size = f.archive->size();
  // The first callback deletes the last round's file, so each round fetches the whole archive
  // instead of finding bytes already there.
  rounds_with_peak(s, [&] { fs::remove(out); }, [&] {
    const std::string digest =
        zorq::models::download_resumable(job, out, [](const zorq::models::InstallProgress&) {}, cancel);
    if (digest != f.digest) s.SkipWithError("digest differs");
  });
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(f.archive->size()));
}

void download_peer(benchmark::State& s) {
  auto& f = fixture();
  const fs::path out = f.dir / "peer.zip";
  for (auto _ : s) {
    s.PauseTiming();
    fs::remove(out);
    s.ResumeTiming();
    // The two programs run in turn, and sha256sum starts only if curl exits with 0. It reads the
    // finished file back from disk.
    if (zorq::test::run_program({"/usr/bin/curl", "-s", "--cacert", f.server.ca_file().string(), "-o", out.string(),
             f.server.url("/m/model.zip")}) != 0 ||
        zorq::test::run_program({"/usr/bin/sha256sum", out.string()}) != 0) {
      s.SkipWithError("curl or sha256sum failed");
    }
  }
  s.SetBytesProcessed(int64_t(s.iterations()) * int64_t(f.archive->size()));
}

void unpack_ours(benchmark::State& s) {
  auto& f = fixture();
  const fs::path out = f.dir / "unpacked-ours";
  for (auto _ : s) {
    s.PauseTiming();
    // Removing the old tree is untimed, and does nothing in the first round, when the directory
    // does not exist yet.
    fs::remove_all(out);
    s.ResumeTiming();
    zorq::models::unpack_model_archive(f.zip_path, out, 16ull << 30);
  }
}

void unpack_peer(benchmark::State& s) {
  auto& f = fixture();
  zorq::bench::unzip_peer(s, f.zip_path, f.dir / "unpacked-peer");
}

// Runs during static initialisation and only registers; the fixture is built later, when a
// benchmark first asks for it. The count is fixed at 5 because a single round already handles
// about 195 MB.
const bool registered = [] {
  zorq::bench::add("download_verify/ours", download_ours)->Iterations(5);
  zorq::bench::add("download_verify/peer_curl_sha256sum", download_peer)->Iterations(5);
  zorq::bench::add("unpack/ours", unpack_ours)->Iterations(5);
  zorq::bench::add("unpack/peer_unzip", unpack_peer)->Iterations(5);
  return true;
}();

}  // namespace

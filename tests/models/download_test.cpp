/*
 * Tests resumable downloads and checksum checks, mostly against a local HTTPS server that can cut,
 * stall, redirect or mishandle ranges. The fixture owns the server, the target file, the cancel
 * flag and the progress reports; run() passes the last three to the download and turns an Error
 * into text to compare. A typical test sets up an answer for a path, runs a job for it, then
 * checks the returned text, the file and the requests the server saw. What stays in the file
 * matters as much as the error, because the next run resumes from it.
 */
#include "models/download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/error.h"
#include "models/http.h"
#include "models/https_server.h"
#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;
using test::HttpsServer;

std::string sha_of(std::string_view bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex();
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override { set_trusted_ca_for_tests(server.ca_file()); }
  void TearDown() override { set_trusted_ca_for_tests(std::nullopt); }

  // size is what the job expects, whatever the server sends; the tests of short and long bodies
  // rely on that.
  DownloadJob job(const std::string& path, uint64_t size) {
    DownloadJob j;
    j.url = server.url(path);
    j.id = "m1";
    j.name = "Model One";
    j.size = size;
    return j;
  }
  // Runs the download; returns the error text, or "" with the digest in `digest`.
  std::string run(const DownloadJob& j, std::string* digest = nullptr, DownloadLimits limits = {}) {
    try {
      // Reports pile up over several runs, so a test that counts them after a repeat must clear
      // them first.
      const std::string d = download_resumable(j, file, [&](const InstallProgress& p) { reports.push_back(p); },
                                               cancel, limits);
      if (digest) *digest = d;
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  }
  // One item per request since the fixture began, in order, with "" where no Range header was
  // sent.
  std::vector<std::string> range_headers() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      auto it = r.headers.find("range");
      out.push_back(it == r.headers.end() ? "" : it->second);
    }
    return out;
  }

  HttpsServer server;
  test::TempDir dir;
  fs::path file = dir / "m.zip";
  // Atomic because a test sets it while the download runs in another thread.
  std::atomic<bool> cancel{false};
  std::vector<InstallProgress> reports;
  std::shared_ptr<const std::string> data = std::make_shared<const std::string>(test::pattern_bytes(100));
};

TEST_F(Download, FreshFileReportsOnceAndHashesWhileWriting) {
  server.serve("/a.zip", {data});
  std::string digest;
  ASSERT_EQ(run(job("/a.zip", 100), &digest), "");
  EXPECT_EQ(test::read_file(file), *data);
  EXPECT_EQ(digest, sha_of(*data));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].to_json().dump(), R"({"id":"m1","stage":"download","done":100,"total":100})");
  EXPECT_EQ(range_headers(), std::vector<std::string>{""});
}

TEST_F(Download, ResumesOrStartsOver) {
  struct Case {
    const char* name;
    // How the server treats a Range header. on_disk is the file's length before the run, and
    // expected_range is what the first request must ask for.
    HttpsServer::Range range;
    size_t on_disk;
    std::string expected_range;
  };
  // With 40 of 100 bytes on disk the request asks from byte 40 on. With 100 or 130 nothing is left
  // to ask for, so no range is sent and the file is written anew.
  const Case cases[] = {
      {"206 appends", HttpsServer::Range::Honour, 40, "bytes=40-"},
      {"200 rewrites", HttpsServer::Range::Ignore, 40, "bytes=40-"},
      {"part at the wrong byte restarts", HttpsServer::Range::WrongStart, 40, "bytes=40-"},
      {"full file starts over", HttpsServer::Range::Honour, 100, ""},
      {"longer file starts over", HttpsServer::Range::Honour, 130, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/r" + std::to_string(n++) + ".zip";
    server.serve(path, {data, 200, c.range});
    // A prefix of different bytes shows whether the old part was kept (206) or replaced.
    std::string old = data->substr(0, std::min<size_t>(c.on_disk, 100));
    old.resize(c.on_disk, 'x');
    // The WrongStart case keeps a good prefix; there the second request proves the restart.
    if (c.range == HttpsServer::Range::Ignore || c.on_disk >= 100) old[0] = char(~old[0]);
    test::write_file(file, old);
    reports.clear();
    // The server still lists the requests of earlier cases, so this is the index of the first one
    // of this case.
    const size_t before = server.requests().size();
    std::string digest;
    ASSERT_EQ(run(job(path, 100), &digest), "");
    EXPECT_EQ(test::read_file(file), *data);
    // After a 206 the digest must cover the 40 old bytes as well as the 60 new ones.
    EXPECT_EQ(digest, sha_of(*data));
    const auto ranges = range_headers();
    ASSERT_GT(ranges.size(), before);
    EXPECT_EQ(ranges[before], c.expected_range);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports.back().done, 100u);
    if (c.range == HttpsServer::Range::WrongStart) {
      ASSERT_EQ(ranges.size(), before + 2);
      // The second request drops the range and so gets the file from byte 0.
      EXPECT_EQ(ranges[before + 1], "");
    }
  }
}

TEST_F(Download, ShortLongAndBrokenBodiesKeepWhatArrived) {
  auto seventy = std::make_shared<const std::string>(data->substr(0, 70));
  server.serve("/short.zip", {seventy});
  test::write_file(file, data->substr(0, 40));
  // The 70 counts the whole file, including bytes that lay there before this run.
  EXPECT_EQ(run(job("/short.zip", 100)), "the download of Model One ended after 70 of 100 bytes; try again to resume");
  EXPECT_EQ(test::read_file(file), *seventy);

  fs::remove(file);
  // A body of 104 bytes for a job of 100 is an error and is not quietly cut to size.
  server.serve("/long.zip", {std::make_shared<const std::string>(*data + "more")});
  EXPECT_EQ(run(job("/long.zip", 100)).rfind("the download of Model One broke off; try again to resume: ", 0), 0u);

  fs::remove(file);
  // The server breaks off after 60 bytes. They stay in the file, and the next run asks for
  // "bytes=60-".
  server.serve("/cut.zip", {data, 200, HttpsServer::Range::Honour, 60});
  EXPECT_EQ(run(job("/cut.zip", 100)).rfind("the download of Model One broke off; try again to resume: ", 0), 0u);
  EXPECT_EQ(test::read_file(file), data->substr(0, 60));
  server.serve("/cut.zip", {data});
  ASSERT_EQ(run(job("/cut.zip", 100)), "");
  EXPECT_EQ(test::read_file(file), *data);
  EXPECT_EQ(range_headers().back(), "bytes=60-");
}

TEST_F(Download, RefusalsLeaveTheFileAlone) {
  server.serve_text("/gone.zip", "no", 404);
  EXPECT_EQ(run(job("/gone.zip", 100)),
            "cannot download Model One from " + server.url("/gone.zip") +
                ": the server answered with status 404");
  EXPECT_FALSE(fs::exists(file));

  DownloadJob j = job("/x.zip", 100);
  j.url = "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/x.zip";
  // Only the start is compared, as the rest is the text of the connection error.
  EXPECT_EQ(run(j).rfind("cannot download Model One from " + j.url + ": ", 0), 0u);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Download, AStalledBodyIsCutOff) {
  server.serve("/stall.zip", {data, 200, HttpsServer::Range::Honour, std::nullopt, 30});
  DownloadLimits limits;
  // The limit is on silence, not on the whole download; 1000 ms shows as "1 s" in the message.
  limits.stall = std::chrono::milliseconds(1000);
  const std::string e = run(job("/stall.zip", 100), nullptr, limits);
  EXPECT_EQ(e, "the download of Model One broke off; try again to resume: nothing arrived for 1 s");
  EXPECT_EQ(test::read_file(file), data->substr(0, 30));
}

TEST_F(Download, AnAnswerWithoutHeadIsGivenUp) {
  server.serve("/silent.zip", {data, 200, HttpsServer::Range::Honour, std::nullopt, std::nullopt, true});
  DownloadLimits limits;
  // Here not even the head of the answer comes, so this limit applies instead of the stall limit,
  // and no file is made.
  limits.head = std::chrono::milliseconds(500);
  EXPECT_EQ(run(job("/silent.zip", 100), nullptr, limits),
            "cannot download Model One from " + server.url("/silent.zip") + ": no answer within 0.5 s");
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Download, CancelWorksWhileNothingArrives) {
  server.serve("/stall.zip", {data, 200, HttpsServer::Range::Honour, std::nullopt, 30});
  const auto start = std::chrono::steady_clock::now();
  auto result = std::async(std::launch::async, [&] { return run(job("/stall.zip", 100)); });
  // Cancelling only after the server has gone quiet makes the flag arrive during the wait for
  // data.
  ASSERT_TRUE(server.wait_for_stall());
  cancel = true;
  EXPECT_EQ(result.get(), "stopped; installing again resumes the download");
  // Well inside the default stall limit of a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  const std::string kept = test::read_file(file);
  // Bytes the server sent need not have reached the file when the stop came, so a shorter prefix
  // is fine too.
  EXPECT_LE(kept.size(), 30u);
  EXPECT_EQ(kept, data->substr(0, kept.size()));
}

TEST_F(Download, TheTokenStaysWithItsHost) {
  server.serve("/hub/a.zip", {data});
  // localhost is the same server under another name, so this redirect counts as a change of host.
  server.redirect("/hub/moved.zip", server.url("/cdn/a.zip", "localhost"));
  server.serve("/cdn/a.zip", {data});
  server.serve_text("/hub/denied.zip", "no", 403);
  const std::string token = "hf_secretTOKEN123";

  DownloadJob j = job("/hub/a.zip", 100);
  j.token = token;
  ASSERT_EQ(run(j), "");
  j.url = server.url("/hub/moved.zip");
  // A file left from the first run would satisfy the content check below.
  fs::remove(file);
  ASSERT_EQ(run(j), "");
  EXPECT_EQ(test::read_file(file), *data);

  j.url = server.url("/hub/denied.zip");
  const std::string denied = run(j);
  EXPECT_NE(denied, "");
  EXPECT_EQ(denied.find(token), std::string::npos);

  j.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/hub/a.zip";
  const std::string plain = run(j);
  EXPECT_NE(plain.find("the access token is sent over https only"), std::string::npos);
  EXPECT_EQ(plain.find(token), std::string::npos);

  // Keyed by path and host. at() throws when a request never came, so the empty value for
  // /cdn/a.zip means it was asked for without a token.
  std::map<std::string, std::string> auth;
  for (const auto& r : server.requests()) {
    auto it = r.headers.find("authorization");
    auth[r.path + "@" + r.headers.at("host")] = it == r.headers.end() ? "" : it->second;
  }
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(auth.at("/hub/a.zip@127.0.0.1:" + port), "Bearer " + token);
  EXPECT_EQ(auth.at("/hub/moved.zip@127.0.0.1:" + port), "Bearer " + token);
  EXPECT_EQ(auth.at("/cdn/a.zip@localhost:" + port), "");
}

TEST_F(Download, ARedirectNeverLeavesHttps) {
  HttpsServer plain(true);
  plain.serve("/a.zip", {data});
  plain.redirect("/up.zip", server.url("/a.zip"));
  server.serve("/a.zip", {data});
  server.redirect("/down.zip", plain.url("/a.zip"));
  server.redirect("/twice.zip", server.url("/down.zip", "localhost"));
  struct Case {
    std::string url;
    std::string error;  // empty: arrives
  };
  // The loop fills {} with the address the job began with, which is the one named even when a
  // later redirect is refused.
  const std::string refused = "cannot download Model One from {}: refused the redirect from https to " +
                              plain.url("/a.zip") + ": the download must stay on https";
  const Case cases[] = {
      {server.url("/down.zip"), refused},
      {server.url("/twice.zip"), refused},  // a downgrade further down the chain
      {plain.url("/up.zip"), ""},           // an upgrade is fine
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    fs::remove(file);
    DownloadJob j = job("/", 100);
    j.url = c.url;
    std::string expected = c.error;
    if (const size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, c.url);
    EXPECT_EQ(run(j), expected);
    EXPECT_EQ(fs::exists(file), c.error.empty());
  }
  for (const auto& r : plain.requests()) EXPECT_EQ(r.path, "/up.zip");  // nothing was asked in the clear
}

TEST_F(Download, VerifyReadsInBlocksAndStops) {
  // A missing file gives "" and no error, while an empty one has a real digest.
  EXPECT_EQ(verify_sha256(dir / "missing", job("/", 0), [](const InstallProgress&) {}, cancel), "");
  test::write_file(file, "");
  EXPECT_EQ(verify_sha256(file, job("/", 0), [](const InstallProgress&) {}, cancel),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  // 17 MiB and 5 bytes pass the 16 MiB mark once, at done = 16,777,216, and end before a second.
  const std::string big = test::pattern_bytes((17u << 20) + 5);
  test::write_file(file, big);
  std::vector<InstallProgress> seen;
  EXPECT_EQ(verify_sha256(file, job("/", big.size()), [&](const InstallProgress& p) { seen.push_back(p); }, cancel),
            sha_of(big));
  // One report per 16 MiB, none at the end.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].stage, "verify");
  EXPECT_EQ(seen[0].done, 16u << 20);
  EXPECT_EQ(seen[0].total, big.size());

  // A stop throws rather than returning "", which would look like a missing file.
  cancel = true;
  try {
    verify_sha256(file, job("/", big.size()), [](const InstallProgress&) {}, cancel);
    ADD_FAILURE() << "not stopped";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "stopped");
  }
}

}  // namespace
}  // namespace zorq::models

// The hub client and the download against a loopback stand-in hub (HTTPS with its own
// authority, and plain HTTP).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/error.h"
#include "datasets/kaggle_client.h"
#include "datasets/kaggle_download.h"
#include "models/http.h"
#include "models/https_server.h"
#include "support/test_util.h"
#include "support/zip_maker.h"

namespace zorq::datasets {
namespace {
namespace fs = std::filesystem;
using test::HttpsServer;
using test::TempDir;

// The same text serves as API token and as user key, so a test can look for it in a request header
// or check that an error message does not carry it.
const std::string kToken = "tok-0123456789abcdef";

// Runs fn and hands back the text of what it threw, or an empty string when it returned normally,
// so one string comparison covers both outcomes. Something thrown that is not a std::exception
// passes through and fails the test.
std::string error_of(const auto& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Each test gets a fresh hub, folder and stop flag, because gtest builds a new fixture object per
// test. Tests that download on another thread pass references to these members; the local futures
// from std::async wait in their destructors, so the thread has ended before the members go away.
class KaggleHub : public ::testing::Test {
 protected:
  // The hub signs with its own authority, so HTTPS to it works only once that authority is
  // trusted. The setting lives outside the fixture, which is why TearDown has to clear it.
  void SetUp() override { models::set_trusted_ca_for_tests(hub.ca_file()); }
  void TearDown() override { models::set_trusted_ca_for_tests(std::nullopt); }

  KaggleClient client(bool with_token = true) {
    // The base ends in two slashes on purpose: the tests expect request paths such as
    // /api/v1/datasets/view/acme/cats, so the client has to drop trailing slashes before it joins
    // a path.
    return kaggle_client_with_base(hub.url("/api/v1//"), with_token ? std::optional(KaggleAuth{KaggleAuth::ApiToken{kToken}})
                                                                     : std::nullopt);
  }
  // Builds the archive on disk and returns its bytes, ready to be served as a body. Each call
  // overwrites the same made.zip, which lies beside the kaggle folder that downloads into dir
  // create.
  std::string zip_of(const std::vector<test::ZipEntry>& entries) {
    test::make_zip(dir / "made.zip", entries);
    return test::read_file(dir / "made.zip");
  }
  // A download reads the view for size and version and then fetches the archive, so both paths
  // need an answer.
  void serve_dataset(const std::string& body, const std::string& view) {
    hub.serve_text("/api/v1/datasets/view/acme/cats", view);
    hub.serve("/api/v1/datasets/download/acme/cats", {std::make_shared<const std::string>(body)});
  }
  size_t downloads_seen() {
    size_t n = 0;
    // The comparison adds 1 for a download request and 0 for others, so view requests do not
    // count.
    for (const auto& s : hub.requests()) n += s.path.find("/datasets/download/") != std::string::npos;
    return n;
  }

  HttpsServer hub;
  TempDir dir;
  // Atomic because the test thread raises it while a download on another thread reads it.
  std::atomic<bool> stop{false};
};

TEST_F(KaggleHub, ViewReadsTheMembersItKnows) {
  // The answer mixes forms the reader must cope with: a size given as the string "+123" reads as
  // 123, an empty licence name counts as no licence, and the unknown member x is passed over.
  hub.serve_text("/api/v1/datasets/view/acme/cats",
                 R"({"title":"Cats","licenseName":"","totalBytes":"+123","currentVersionNumber":7,"x":[1]})");
  const kaggle::Info info = kaggle_dataset_view(client(), "acme", "cats");
  EXPECT_EQ(info.title, "Cats");
  EXPECT_FALSE(info.license);
  EXPECT_EQ(info.bytes, 123u);
  EXPECT_EQ(info.version, 7u);
  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/api/v1/datasets/view/acme/cats");
  EXPECT_EQ(seen[0].headers.at("authorization"), "Bearer " + kToken);

  // Well-formed JSON with unusable values is no error: a negative size, a fractional version, an
  // array or a bare number just leave the fields unset.
  for (const std::string odd : {R"({"totalBytes":-1,"currentVersionNumber":1.5})", "[1]", "5"}) {
    hub.serve_text("/api/v1/datasets/view/acme/cats", odd);
    const kaggle::Info none = kaggle_dataset_view(client(), "acme", "cats");
    EXPECT_FALSE(none.bytes || none.version || none.title) << odd;
  }
  // Text after the closing brace makes the whole answer invalid, even though the title before it
  // could be read. The rfind with position 0 tests for a prefix, leaving the parser's own detail
  // free to vary.
  hub.serve_text("/api/v1/datasets/view/acme/cats", R"({"title":"x"} tail)");
  EXPECT_EQ(error_of([&] { kaggle_dataset_view(client(), "acme", "cats"); }).rfind("Kaggle sent an unexpected answer", 0), 0u);
}

TEST_F(KaggleHub, MetadataBodiesAreCapped) {
  // The wrapper takes 12 characters, 10 before the title and 2 after it, so the body comes to
  // exactly the limit: 4194292 + 12 = 4194304.
  const std::string at_limit = "{\"title\":\"" + std::string(kKaggleMetadataLimit - 12, 'a') + "\"}";
  ASSERT_EQ(at_limit.size(), kKaggleMetadataLimit);
  hub.serve_text("/api/v1/datasets/view/acme/cats", at_limit);
  EXPECT_EQ(kaggle_dataset_view(client(), "acme", "cats").title->size(), kKaggleMetadataLimit - 12);
  // JSON allows a trailing space, so this body can be refused only for its length, one byte over
  // the limit.
  hub.serve_text("/api/v1/datasets/view/acme/cats", at_limit + " ");
  EXPECT_EQ(error_of([&] { kaggle_dataset_view(client(), "acme", "cats"); }),
            "Kaggle sent an unexpected answer: the answer is longer than 4194304 bytes");
}

TEST_F(KaggleHub, FailuresAreToldInWords) {
  // The wording depends on the status and on whether a token was sent: a 401 with a token blames
  // the token, while 401 and 403 without one both ask for an account.
  struct Case {
    long status;
    bool token;
    std::string text;
  };
  const std::string settings = ": add your Kaggle API token in \u2699 Settings \u2192 Kaggle";
  for (const Case& c : std::vector<Case>{
           {401, true, "Kaggle refused the saved token for acme/cats: check or replace it in \u2699 Settings \u2192 Kaggle"},
           {401, false, "Kaggle wants an account for acme/cats" + settings},
           {403, true, "Kaggle refused acme/cats: some datasets need you to accept their rules on kaggle.com first"},
           {403, false, "Kaggle wants an account for acme/cats" + settings},
           {404, true, "Kaggle has no dataset acme/cats (check the name)"},
           {500, false, "cannot reach Kaggle for acme/cats: http status: 500"}}) {
    SCOPED_TRACE(c.status);
    // Serving a path again replaces its earlier answer, so each row sees its own status.
    hub.serve_text("/api/v1/datasets/view/acme/cats", "{}", c.status);
    EXPECT_EQ(error_of([&] { kaggle_dataset_view(client(c.token), "acme", "cats"); }), c.text);
  }
  // The account check asks for the dataset listing and has no dataset to name, so its errors say
  // "the account check" where the others say acme/cats.
  hub.serve_text("/api/v1/datasets/list", "{}", 500);
  EXPECT_EQ(error_of([&] { kaggle_account_check(client()); }),
            "cannot reach Kaggle for the account check: http status: 500");
  // An empty listing is enough to pass: the check needs an accepted request, not any datasets.
  hub.serve_text("/api/v1/datasets/list", "[]");
  EXPECT_EQ(error_of([&] { kaggle_account_check(client()); }), "");
  EXPECT_EQ(hub.requests().back().path, "/api/v1/datasets/list");

  // Nothing listens on this port, so the failure comes before any HTTP status exists and the
  // message carries the connection error instead.
  KaggleClient gone = kaggle_client_with_base("https://127.0.0.1:" + std::to_string(test::closed_port()) + "/api/v1", std::nullopt);
  EXPECT_EQ(error_of([&] { kaggle_account_check(gone); }), "cannot reach Kaggle for the account check: connection failed");
}

TEST_F(KaggleHub, SlowHeadTimesOut) {
  // The last flag makes the hub hold back its answer, so the connection succeeds and the wait for
  // the response is what runs out.
  hub.serve("/api/v1/datasets/view/acme/cats", {std::make_shared<const std::string>("{}"), 200, HttpsServer::Range::Honour,
                                                 std::nullopt, std::nullopt, true});
  KaggleClient c = client();
  // Shortened on this copy of the client so the test waits 300 ms; other clients keep their own
  // limits.
  c.limits.head = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of([&] { kaggle_dataset_view(c, "acme", "cats"); }),
            "cannot reach Kaggle for acme/cats: timeout: receive response");
}

TEST_F(KaggleHub, TheTokenStaysWithItsHostAndOffPlainHttp) {
  // A redirect to another host name: followed, without the token.
  hub.redirect("/api/v1/datasets/view/acme/cats", hub.url("/elsewhere", "localhost"));
  hub.serve_text("/elsewhere", R"({"title":"Moved"})");
  EXPECT_EQ(kaggle_dataset_view(client(), "acme", "cats").title, "Moved");
  const auto seen = hub.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].headers.count("authorization"));
  EXPECT_FALSE(seen[1].headers.count("authorization"));

  // A server speaking plain HTTP. It answers 401 so that the call fails and yields a message that
  // can be searched for the key.
  HttpsServer plain(true);
  plain.serve_text("/api/v1/datasets/view/acme/cats", "{}", 401);
  // This client holds a username and key rather than a token, so the rule about plain HTTP is
  // checked for that form as well.
  const KaggleClient c = kaggle_client_with_base(plain.url("/api/v1"), KaggleAuth{KaggleAuth::UserKey{"ann", kToken}});
  const std::string text = error_of([&] { kaggle_dataset_view(c, "acme", "cats"); });
  EXPECT_FALSE(plain.requests().at(0).headers.count("authorization"));
  EXPECT_EQ(text.find(kToken), std::string::npos);
}

TEST_F(KaggleHub, DownloadsOnceAndReusesTheCopy) {
  serve_dataset(zip_of({{"imgs/a.png", "A"}, {"imgs/b.png", "B"}}),
                R"({"title":"Cats","licenseName":"CC0","totalBytes":100,"currentVersionNumber":4})");
  std::vector<uint64_t> reports;
  // Version 0 means unpinned: the number comes from the view, so the files land in v4 and the
  // download asks for datasetVersionNumber=4.
  const auto [folder, info] = download_kaggle_dataset(client(), "acme", "cats", 0, dir.path(), 1 << 20,
                                                      [&](uint64_t done, auto) { reports.push_back(done); }, stop);
  EXPECT_EQ(folder, dir.path() / "kaggle" / "acme" / "cats" / "v4");
  EXPECT_EQ(info.license, "CC0");
  EXPECT_EQ(test::read_file(folder / "imgs" / "b.png"), "B");
  // The partial archive is kept beside the version folder, not inside it, and must be gone once
  // the version is in place.
  EXPECT_FALSE(fs::exists(folder.parent_path() / "download.zip.partial"));
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(hub.requests().back().target, "/api/v1/datasets/download/acme/cats?datasetVersionNumber=4");
  const auto marker = parse_kaggle_marker(test::read_file(folder / "zorq-dataset.json"));
  ASSERT_TRUE(marker);
  // The count covers the two unpacked images; the marker file itself is not included.
  EXPECT_EQ(marker->files, 2u);
  EXPECT_EQ(marker->version, 4u);

  const size_t before = hub.requests().size();
  // A limit of one byte would refuse any real download, so success shows that the limit is not
  // applied to a copy on disk. An unpinned request takes that copy without asking the hub for a
  // newer version.
  EXPECT_EQ(download_kaggle_dataset(client(), "acme", "cats", 0, dir.path(), 1, {}, stop).first, folder);
  EXPECT_EQ(hub.requests().size(), before);  // the copy on disk costs no request
}

// The limit is checked at three points: the size the view states, the length the download
// announces, and, for a chunked body with no announced length, the bytes as they arrive. Each row
// gets past the earlier points to reach its own.
TEST_F(KaggleHub, LimitsHoldAtEveryStage) {
  const std::string zip = zip_of({{"a.png", "A"}});
  const uint64_t n = zip.size();
  struct Case {
    std::string view;
    bool chunked;
    uint64_t limit;
    std::string error;  // empty: downloads
  };
  // The archive is under 1 KB and sizes are rounded up, so n, n + 1 and n - 1 bytes all read as 1
  // KB in the messages. A limit of exactly n is allowed; one byte less is refused.
  for (const Case& c : std::vector<Case>{
           {R"({"totalBytes":)" + std::to_string(n) + "}", false, n, ""},
           {R"({"totalBytes":)" + std::to_string(n + 1) + "}", false, n, "acme/cats is 1 KB (more than the 1 KB allowed in this block)"},
           {"{}", false, n - 1, "acme/cats is 1 KB to download (more than the 1 KB allowed in this block)"},
           {"{}", true, n, ""},
           {"{}", true, n - 1, "acme/cats is more than the 1 KB allowed in this block"}}) {
    SCOPED_TRACE(c.error + (c.chunked ? " chunked" : ""));
    // A new folder per row: with a shared one, the copy from the first row would satisfy the later
    // ones without a download.
    TempDir d;
    hub.serve_text("/api/v1/datasets/view/acme/cats", c.view);
    HttpsServer::File file{std::make_shared<const std::string>(zip)};
    file.chunked = c.chunked;
    hub.serve("/api/v1/datasets/download/acme/cats", file);
    const std::string e = error_of([&] { download_kaggle_dataset(client(), "acme", "cats", 0, d.path(), c.limit, {}, stop); });
    EXPECT_EQ(e, c.error);
    EXPECT_FALSE(fs::exists(d.path() / "kaggle" / "acme" / "cats" / "download.zip.partial"));
    if (c.error.empty()) {
      // These views give no version number, so the copy goes into a folder named current instead
      // of v followed by a number.
      EXPECT_TRUE(fs::exists(d.path() / "kaggle" / "acme" / "cats" / "current" / "a.png"));
    }
  }
}

TEST_F(KaggleHub, AStalledDownloadStopsPromptly) {
  hub.serve_text("/api/v1/datasets/view/acme/cats", "{}");
  // These bytes are no zip, which does not matter: the transfer halts after 1000 of them, so
  // unpacking is not reached.
  HttpsServer::File file{std::make_shared<const std::string>(test::pattern_bytes(1 << 20))};
  file.stall_after = 1000;
  hub.serve("/api/v1/datasets/download/acme/cats", file);
  auto result = std::async(std::launch::async, [&] {
    return error_of([&] { download_kaggle_dataset(client(), "acme", "cats", 0, dir.path(), 1 << 30, {}, stop); });
  });
  // Waiting for the stall makes sure that stop is raised in the middle of the transfer, with the
  // reader blocked on a silent connection, and not before the download begins.
  ASSERT_TRUE(hub.wait_for_stall());
  const auto raised = std::chrono::steady_clock::now();
  stop = true;
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Allows three seconds for the blocked read to notice the flag. The steady clock is used because
  // changes to the system time do not affect it.
  EXPECT_LT(std::chrono::steady_clock::now() - raised, std::chrono::seconds(3));
  EXPECT_EQ(result.get(), "stopped while downloading");
  EXPECT_FALSE(fs::exists(dir.path() / "kaggle" / "acme" / "cats" / "download.zip.partial"));
}

TEST_F(KaggleHub, TwoDownloadsOfOneDatasetTakeTurns) {
  hub.serve_text("/api/v1/datasets/view/acme/cats", R"({"currentVersionNumber":2})");
  HttpsServer::File file{std::make_shared<const std::string>(zip_of({{"a.png", "A"}}))};
  file.hold_head = true;  // the first download waits at the hub until released
  hub.serve("/api/v1/datasets/download/acme/cats", file);
  auto first = std::async(std::launch::async, [&] {
    return download_kaggle_dataset(client(), "acme", "cats", 0, dir.path(), 1 << 20, {}, stop).first;
  });
  // The first download is now known to be at the hub, so the second one surely starts later and
  // has to wait for it.
  ASSERT_TRUE(hub.wait_for_stall());
  auto second = std::async(std::launch::async, [&] {
    return download_kaggle_dataset(client(), "acme", "cats", 0, dir.path(), 1 << 20, {}, stop).first;
  });
  // A timeout is the wanted result here: the second call must still be waiting while the first is
  // held.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  hub.release_stalls();
  EXPECT_EQ(first.get(), second.get());
  // Once released, the first call fills v2 and the second returns that folder instead of fetching
  // the archive again.
  EXPECT_EQ(downloads_seen(), 1u);
}

TEST_F(KaggleHub, FailuresSuggestNearNamesAndKeepTheTokenOut) {
  // Two kinds of near name: acme/cat is one edit away from acme/cats, and zeta/cats is the same
  // dataset under another owner. Each needs a readable marker to count as downloaded.
  for (const std::string name : {"acme/cat", "zeta/cats"}) {
    const fs::path v = dir.path() / "kaggle" / fs::path(name) / "v1";
    fs::create_directories(v);
    test::write_file(v / "zorq-dataset.json",
                     write_kaggle_marker({name, 1, {}, 0, "2026-01-01T00:00:00+00:00"}));
  }
  hub.serve_text("/api/v1/datasets/view/acme/cats", "{}", 401);
  hub.serve_text("/api/v1/datasets/download/acme/cats", "{}", 401);
  const std::string e = error_of([&] { download_kaggle_dataset(client(), "acme", "cats", 5, dir.path(), 1 << 20, {}, stop); });
  EXPECT_EQ(e.rfind("not downloaded under that name; did you mean acme/cat or zeta/cats?: Kaggle refused the saved token", 0), 0u)
      << e;
  EXPECT_EQ(e.find(kToken), std::string::npos);
  // The view answers 401 too, yet the last request is the download, carrying the pinned number 5.
  EXPECT_EQ(hub.requests().back().target, "/api/v1/datasets/download/acme/cats?datasetVersionNumber=5");
}

TEST_F(KaggleHub, OfflineOnlyAnUnpinnedBlockTakesTheGreatestCopyOnDisk) {
  const fs::path f = dir.path() / "kaggle" / "acme" / "cats";
  // v12 has the greater number, but its marker cannot be read, so v3 is the greatest copy that
  // counts.
  for (const char* v : {"v3", "v12"}) fs::create_directories(f / v);
  test::write_file(f / "v3" / "zorq-dataset.json", write_kaggle_marker({"acme/cats", 3, {}, 0, "t"}));
  test::write_file(f / "v12" / "zorq-dataset.json", "{damaged");
  // Any attempt to reach this hub fails, so the two calls that succeed below must have been
  // answered from disk.
  KaggleClient gone = kaggle_client_with_base("https://127.0.0.1:" + std::to_string(test::closed_port()), std::nullopt);
  EXPECT_EQ(download_kaggle_dataset(gone, "acme", "cats", 0, dir.path(), 1 << 20, {}, stop).first, f / "v3");
  EXPECT_EQ(download_kaggle_dataset(gone, "acme", "cats", 3, dir.path(), 1 << 20, {}, stop).first, f / "v3");
  // Version 7 is pinned and not on disk: version 3 must not be played in its place.
  const std::string e = error_of([&] { download_kaggle_dataset(gone, "acme", "cats", 7, dir.path(), 1 << 20, {}, stop); });
  EXPECT_EQ(e.rfind("cannot reach Kaggle for acme/cats: ", 0), 0u) << e;
  // The failed attempt must not leave an empty v7 behind that could pass for a copy.
  EXPECT_FALSE(fs::exists(f / "v7"));
}

}  // namespace
}  // namespace zorq::datasets

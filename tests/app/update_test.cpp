/*
 * Checks the program's self-update from parsing version text to starting a downloaded installer.
 * Small tests cover version order, dates, settings and package recognition. One fixture runs the
 * update check against a local HTTPS server, and another runs the `update_install` command on
 * releases signed with the real minisign tool. An install reads the release file, downloads the
 * package into the data folder, verifies its signature and signed version, starts the installer
 * and calls the exit callback. Both fixtures replace the CA used by the HTTP code and reset it
 * afterwards, because that setting outlives a single test.
 */
#include "app/update.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/minisign.h"
#include "core/error.h"
#include "core/fileio.h"
#include "ipc/app_state.h"
#include "ipc/data_url.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "models/http.h"
#include "models/https_server.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {
namespace fs = std::filesystem;
using test::HttpsServer;
using test::TempDir;

// Each pair is compared both ways round, so swapping the arguments must flip the sign of the
// result.
TEST(Semver, OrderFollowsSemanticVersionRules) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Numeric parts compare as numbers, not text: 0.2.10 ranks above 0.2.9 and beta.11 above beta.2.
  // A pre-release ranks below its release, a shorter pre-release list below a longer one with the
  // same start, and a number below a word. Build text counts too: 1.0.0+b is expected above 1.0.0.
  const Case cases[] = {
      {"0.3.0-beta.1", "0.2.7", 1}, {"0.2.7-beta.1", "0.2.7", -1}, {"0.2.7", "0.2.7", 0},
      {"0.2.10", "0.2.9", 1},       {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0+b", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    const auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(semver_compare(*a, *b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(semver_compare(*b, *a), -c.expected) << c.b << " vs " << c.a;
  }
  // A leading zero is refused in the core and in a numeric pre-release part, as is a dash with
  // nothing after it. The parser also refuses a leading v, although release files may carry one,
  // so that letter has to be removed before parsing.
  for (const char* bad : {"0.3", "01.2.3", "1.2.3-", "1.2.3-01", "v1.2.3", "1.2.x", ""}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  EXPECT_EQ(parse_semver("1.2.3-rc.1+build.5")->text(), "1.2.3-rc.1+build.5");
}

TEST(ReleaseDate, WrittenWithOffsetAndTrimmedFraction) {
  // The hour loses its leading zero (08 becomes 8), the fraction loses trailing zeros but keeps at
  // least one digit (.250 becomes .25, none becomes .0), and the offset gains seconds. An offset
  // of -00:00 comes out as +00:00.
  const std::pair<const char*, const char*> cases[] = {
      {"2026-03-01T08:05:00Z", "2026-03-01 8:05:00.0 +00:00:00"},
      {"2026-03-01T17:45:30.250+02:00", "2026-03-01 17:45:30.25 +02:00:00"},
      {"2026-03-01T00:00:00.000000001-05:30", "2026-03-01 0:00:00.000000001 -05:30:00"},
      {"2026-03-01T10:00:00-00:00", "2026-03-01 10:00:00.0 +00:00:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(format_release_date(in).value_or("none"), out) << in;
  // A time without an offset is refused, as is a date without a time.
  for (const char* bad : {"2026-03-01", "2026-13-01T00:00:00Z", "2026-03-01T08:05:00", "yesterday"}) {
    EXPECT_FALSE(format_release_date(bad)) << bad;
  }
}

TEST(UpdaterSettings, EndpointsMustBeHttpsAndPlaceholdersAreFilled) {
  UpdaterSettings s;
  s.current_version = "0.2.7";
  s.endpoints = {"http://example.invalid/latest.json"};
  try {
    check_updater_settings(s);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "The configured updater endpoint must use a secure protocol like `https`.");
  }
  // An empty endpoint list is an error too, not a silent "no update".
  s.endpoints.clear();
  EXPECT_THROW(check_updater_settings(s), Error);
  // Placeholders are filled in both the plain form and the percent-encoded one: %7B%7Barch%7D%7D
  // is {{arch}} after URL escaping.
  EXPECT_EQ(expand_endpoint("https://h/{{target}}/%7B%7Barch%7D%7D/{{current_version}}/{{bundle_type}}", s),
            "https://h/linux/x86_64/0.2.7/deb");
  const auto defaults = default_updater_settings();
  EXPECT_NO_THROW(check_updater_settings(defaults));
  EXPECT_EQ(defaults.public_key.size(), 152u);
}

// Joins raw text instead of building a Json object, so that a test can write a key twice or leave
// one out. `extra` must be empty or start with a comma, as it lands directly before the closing
// brace.
std::string release(std::string version, std::string extra = R"(,"url":"https://h/p","signature":"s")") {
  return R"({"version":")" + version + "\"" + extra + "}";
}

class UpdateCheck : public testing::Test {
 protected:
  // The server's certificate comes from its own CA, so without this each https request to it would
  // fail before any answer is read.
  void SetUp() override { models::set_trusted_ca_for_tests(a.ca_file()); }
  void TearDown() override { models::set_trusted_ca_for_tests(std::nullopt); }
  UpdaterSettings settings(std::vector<std::string> endpoints) {
    UpdaterSettings s;
    s.current_version = "0.2.7";
    s.endpoints = std::move(endpoints);
    return s;
  }
  // Runs the check: the reply JSON, or the rejection text prefixed with "error: ".
  std::string run(const UpdaterSettings& s) {
    try {
      const auto r = update_check_run(s);
      // An empty result means there is nothing to install. Turning it into "null" lets offers,
      // no-offers and errors all be compared as strings.
      return r ? update_info_json(*r).dump() : "null";
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  HttpsServer a;  // both endpoints live on one peer; the paths tell them apart
  // Nothing is expected to listen on port 1 of the loopback address, so this endpoint fails at the
  // connection, without an HTTP status.
  const std::string refused = "https://127.0.0.1:1/latest.json";
};

TEST_F(UpdateCheck, EndpointsAreTriedInOrderByTheirAnswers) {
  const std::string newer =
      release("0.3.0", R"(,"notes":"n","pub_date":"2026-03-01T08:05:00Z","url":"https://h/p","signature":"s")");
  a.serve_text("/newer", newer);
  a.serve_text("/empty", "", 204);
  a.serve_text("/missing", "{}", 404);
  a.serve_text("/broken", "{}", 500);
  a.serve_text("/notjson", "<html>");
  a.serve_text("/noversion", R"({"url":"https://h/p","signature":"s"})");
  a.serve_text("/same", release("0.2.7"));
  struct Case {
    std::vector<std::string> endpoints;
    std::string expected;          // exact reply, or a prefix of the error
    size_t requests_to_second;     // how often "/newer" was asked
  };
  // A refused connection or an error status moves on to the next endpoint. A 204, a release that
  // is not newer, or a body that is not JSON ends the check at once: with /same first, 0.3.0 at
  // /newer is never asked for.
  const Case cases[] = {
      {{refused, a.url("/newer")},
       R"({"version":"0.3.0","current":"0.2.7","notes":"n","date":"2026-03-01 8:05:00.0 +00:00:00"})", 1},
      {{a.url("/empty"), a.url("/newer")}, "null", 0},
      {{a.url("/missing"), a.url("/broken")}, "error: Could not fetch a valid release JSON from the remote", 0},
      {{a.url("/notjson"), a.url("/newer")}, "error: the release file from", 0},
      {{a.url("/same"), a.url("/newer")}, "null", 0},
  };
  for (const auto& c : cases) {
    // The server's request log grows through the whole test, so each case counts only the entries
    // added after this point.
    const size_t before = a.requests().size();
    const std::string got = run(settings(c.endpoints));
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(got.rfind(c.expected, 0), 0u) << got;
    size_t asked = 0;
    const auto seen = a.requests();
    for (size_t i = before; i < seen.size(); ++i) asked += seen[i].path == "/newer";
    EXPECT_EQ(asked, c.requests_to_second) << c.expected;
  }
  // The last failure wins: an unusable file, then a refused connection, reports the connection.
  const std::string last = run(settings({a.url("/noversion"), refused}));
  // Valid JSON without a version lets the check go on, unlike /notjson. Its own message names the
  // `version` field, so the absence of that word shows that the later connection error replaced
  // it.
  EXPECT_EQ(last.find("version"), std::string::npos) << last;
  EXPECT_EQ(last.rfind("error: ", 0), 0u);
  EXPECT_EQ(run(settings({a.url("/noversion")})), "error: the `version` field was not set on the updater response");
  // The request asks for JSON.
  EXPECT_EQ(a.requests().back().headers["accept"], "application/json");
}

TEST_F(UpdateCheck, ReleaseFileForms) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // The order of the checks shows in these cases. A malformed version is reported before the
  // missing url, and platforms matter only for a newer version: without a Linux entry 0.3.0 is an
  // error but 0.2.0 is just "null". Duplicate keys are refused even when the first version is old.
  // The reported column is the closing quote of the repeated key: in {"version":"0.2.0","version"
  // that is character 28.
  const Case cases[] = {
      {R"({"name":"v0.3.0","url":"https://h/p","signature":"s"})",
       R"({"version":"0.3.0","current":"0.2.7","notes":null,"date":null})"},
      {release("0.3.0-beta.1"), R"({"version":"0.3.0-beta.1","current":"0.2.7","notes":null,"date":null})"},
      {release("0.2.7-beta.1"), "null"},
      {release("0.3.0", R"(,"platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}})"),
       "error: None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
       "`platforms` object"},
      {release("0.2.0", R"(,"platforms":{"windows-x86_64":{"url":"https://h/p","signature":"s"}})"), "null"},
      {release("0.3.0", R"(,"platforms":{"linux-x86_64":{"url":"https://h/q","signature":"t"}})"),
       R"({"version":"0.3.0","current":"0.2.7","notes":null,"date":null})"},
      {release("0.3.0", R"(,"url":"https://h/p")"), "error: the `signature` field was not set on the updater response"},
      {release("0.3.0", ""), "error: the `url` field was not set on the updater response"},
      {release("0.3", ""), "error: the version `0.3` is not a semantic version"},
      {release("0.3.0", R"(,"pub_date":"soon","url":"https://h/p","signature":"s")"),
       "error: the `pub_date` field `soon` is not an RFC 3339 date-time"},
      // A key given twice makes the file unusable, wherever it is; unknown keys may repeat.
      {release("0.2.0", R"(,"version":"0.3.0","url":"https://h/p","signature":"s")"),
       "error: duplicate field `version` at line 1 column 28"},
      {release("0.3.0", R"(,"platforms":{"linux-x86_64":{"url":"https://h/q","signature":"t","url":"https://h/r"}})"),
       "error: duplicate field `url` at line 1 column 89"},
      {release("0.3.0", R"(,"platforms":{"linux-x86_64":{"url":"https://h/q","signature":"t"},)"
                        R"("linux-x86_64":{"url":"https://h/r","signature":"t"}})"),
       "error: duplicate field `linux-x86_64` at line 1 column 99"},
      {release("0.3.0", R"(,"x":1,"x":2,"url":"https://h/p","signature":"s")"),
       R"({"version":"0.3.0","current":"0.2.7","notes":null,"date":null})"},
  };
  for (const auto& c : cases) {
    a.serve_text("/latest.json", c.body);
    EXPECT_EQ(run(settings({a.url("/latest.json")})), c.expected) << c.body;
  }
}

// ---------------------------------------------------------------------------------------------
// Install

// A minisign key pair made with the real tool, and signatures made with it.
struct Signer {
  // The folder must exist before minisign writes into it. -W makes a key without a password, so
  // neither this call nor later signing stops to ask for one.
  explicit Signer(const fs::path& folder) : pub(folder / "k.pub"), sec(folder / "k.key"), dir(folder) {
    fs::create_directories(folder);
    EXPECT_EQ(test::run_program({"minisign", "-G", "-W", "-p", pub.string(), "-s", sec.string()}), 0);
  }
  // Encodes the whole key file, comment line included, not just the key line; signatures are
  // passed on in the same form.
  std::string public_key() const { return b64(read_text_file(pub)); }
  // Each call overwrites pkg and pkg.sig in the signer's folder, so a test that reads pkg.sig
  // directly gets the signature of the latest call. The text in `trusted` is covered by the
  // signature, which is why the updater can take the version from it.
  std::string sign(const std::string& bytes, const std::string& trusted, bool legacy = false) const {
    const fs::path file = dir / "pkg";
    write_file_atomic(file, bytes);
    std::vector<std::string> argv = {"minisign", "-S", "-s", sec.string(), "-m", file.string(), "-x",
                                     (dir / "pkg.sig").string(), "-t", trusted};
    // Position 2 is just after -S. The legacy format signs the file itself, while the default
    // signs a hash of it, so the updater has to handle both.
    if (legacy) argv.insert(argv.begin() + 2, "-l");
    EXPECT_EQ(test::run_program(argv), 0);
    return b64(read_text_file(dir / "pkg.sig"));
  }
  static std::string b64(const std::string& s) {
    return ipc::base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
  fs::path pub, sec, dir;
};

// Returns the archive's bytes, and leaves the archive at `at`.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& at) {
  int err = 0;
  zip_t* z = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : members) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // the strings in `members` must stay alive and unchanged until then; binding by reference, not
    // by copy, ensures that here.
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  // The archive is written to disk by this call, so reading the file any earlier would miss the
  // members.
  EXPECT_EQ(zip_close(z), 0);
  return read_text_file(at);
}

TEST(UpdatePackage, TheInstallerIsFoundByItsFirstBytes) {
  TempDir dir;
  const std::string script = "#!/bin/sh\nexit 0\n";
  // The literal is split because E is a hex digit: written in one piece, the escape would take it
  // in as part of \x7fE.
  const std::string elf = std::string("\x7f" "ELF", 4) + "rest";
  EXPECT_EQ(installer_from_package(script), script);
  EXPECT_EQ(installer_from_package(elf), elf);
  // The member is chosen by its content, not its name or place: README comes first but does not
  // start like a program.
  EXPECT_EQ(installer_from_package(zip_of({{"README", "text"}, {"setup", script}}, dir / "a.zip")), script);
  struct Case {
    std::string package;
    std::string error;
  };
  const Case cases[] = {
      {zip_of({{"README", "text"}}, dir / "b.zip"), "binary for the current target not found in the archive"},
      {"MZ windows setup", "invalid updater binary format"},
      {"", "invalid updater binary format"},
  };
  for (const auto& c : cases) {
    try {
      installer_from_package(c.package);
      ADD_FAILURE() << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // This has the opening bytes of a zip but no readable archive behind them. Only the error type
  // is checked, not its text.
  EXPECT_THROW(installer_from_package(std::string("PK\x03\x04", 4) + "garbage"), Error);
}

// Keeps the payloads of update events and drops other events. The lock is needed because an
// install may emit from another thread while the test reads. Tests clear `events` directly,
// without the lock, so they may do that only while no install is running.
class RecordingSink final : public ipc::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    std::lock_guard lock(mutex);
    if (event == "zorq://update") events.push_back(payload);
  }
  std::vector<Json> taken() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<Json> events;
};

bool wait_for_file(const fs::path& p) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Existence alone is not enough: the shell creates the redirect target before echo writes to it,
  // so an empty file counts as not ready.
  while (!fs::exists(p) || fs::file_size(p) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Runs the real command with its own keys, data folder and server. Member order matters: `signer`
// and `state` are built from `dir`, and `state` also from `registry`, so those must be declared
// first.
class UpdateInstall : public testing::Test {
 protected:
  UpdateInstall()
      : signer(dir / "keys"), state(ipc::AppPaths{dir / "data", dir / "data/gpu-runtime", {}, {}, false}, registry) {
    fs::create_directories(dir / "data");
    installer = "#!/bin/sh\necho \"$@\" > " + (dir / "started").string() + "\n";
  }
  void SetUp() override { models::set_trusted_ca_for_tests(server.ca_file()); }
  void TearDown() override { models::set_trusted_ca_for_tests(std::nullopt); }

  // Serves a release 0.3.0 whose package and signature are given.
  void offer(const std::string& package, const std::string& signature, std::string url = {}) {
    // The package is served at /pkg even when another url is announced, so a test can point the
    // release file elsewhere.
    server.serve("/pkg", HttpsServer::File(std::make_shared<const std::string>(package)));
    if (url.empty()) url = server.url("/pkg");
    server.serve_text("/latest.json", Json{{"version", "0.3.0"}, {"url", url}, {"signature", signature}}.dump());
  }
  ipc::CommandTable table(models::HttpLimits limits = {}, uint64_t max_package_bytes = 1ull << 30) {
    UpdaterSettings s;
    s.max_package_bytes = max_package_bytes;
    s.current_version = "0.2.7";
    s.endpoints = {server.url("/latest.json")};
    s.public_key = signer.public_key();
    s.temp_dir = dir.path();
    s.limits = limits;
    ipc::CommandTable t;
    // The exit callback only sets a flag, as really exiting would end the test run. It captures
    // the fixture, so the table must not outlive the test.
    add_update_commands(t, s, [this] { exited = true; });
    return t;
  }
  ipc::Reply install(const ipc::CommandTable& t) {
    ipc::CommandContext ctx{state, sink};
    return ipc::run_command(*t.find("update_install"), Json::object(), ctx);
  }
  std::string rejection(const ipc::CommandTable& t) {
    const auto r = install(t);
    EXPECT_FALSE(r.ok);
    // If the install unexpectedly succeeds, the empty string makes the caller's text comparison
    // fail as well.
    return r.ok ? "" : r.value().get<std::string>();
  }

  TempDir dir;
  Signer signer;
  runtime::NodeLibrary registry;
  ipc::AppState state;
  RecordingSink sink;
  HttpsServer server;
  std::string installer;
  // Atomic because the callback may run on the thread that carries out the install.
  std::atomic<bool> exited{false};
};

TEST_F(UpdateInstall, AVerifiedPackageStartsItsInstallerAndEndsTheProgram) {
  for (const bool legacy : {false, true}) {
    // Without this, the file from the first round would satisfy the wait in the second, even if no
    // installer had started.
    fs::remove(dir / "started");
    exited = false;
    sink.events.clear();
    write_file_atomic(dir / "data/session.json", "{}");
    // The signed comment holds tab-separated fields, and its version may carry a leading v: v0.3.0
    // matches the announced 0.3.0.
    offer(installer, signer.sign(installer, "version:v0.3.0\tfile:pkg", legacy));
    const auto r = install(table());
    ASSERT_TRUE(r.ok) << r.json;
    ASSERT_TRUE(wait_for_file(dir / "started"));
    EXPECT_EQ(read_text_file(dir / "started"), "--passive --update --relaunch --args\n");
    EXPECT_TRUE(exited);
    EXPECT_FALSE(fs::exists(dir / "data/session.json"));
    EXPECT_TRUE(fs::is_empty(dir / "data/update"));  // the package went with the download
    const auto events = sink.taken();
    ASSERT_GE(events.size(), 2u);
    // The last progress event must report the full size, and only then may the installing stage
    // follow.
    EXPECT_EQ(events[events.size() - 2], (Json{{"done", installer.size()}, {"total", installer.size()}}));
    EXPECT_EQ(events.back(), (Json{{"stage", "installing"}}));
  }
  EXPECT_EQ(server.requests().back().headers["accept"], "application/octet-stream");
}

TEST_F(UpdateInstall, UnverifiedPackagesAreRefusedBeforeAnythingStarts) {
  Signer other(dir / "other");
  // Besides giving `good`, this call leaves the pkg.sig that is edited below. It must be read
  // before the case table is built, because signing there overwrites it.
  const std::string good = signer.sign(installer, "version:0.3.0");
  // The same package with one byte changed, under the genuine signature.
  std::string altered = installer;
  altered.back() = ' ';
  // A genuine signature whose trusted comment was edited afterwards.
  std::string sig_file = read_text_file(dir / "keys/pkg.sig");
  // "version:0.3.0" is 13 characters and its replacement is equally long, so only one digit of the
  // comment differs.
  sig_file.replace(sig_file.find("version:0.3.0"), 13, "version:0.3.5");
  struct Case {
    std::string package, signature, error;
  };
  // The cases fail at successive checks: key, content, signed comment, encoding, signed version,
  // and last the package format, where the signature is genuine but the data is no installer.
  const Case cases[] = {
      {installer, other.sign(installer, "version:0.3.0"),
       "The signature was created with a different key than the one provided"},
      {altered, good, "The signature verification failed"},
      {installer, Signer::b64(sig_file), "The signature verification failed"},
      {installer, "", "Invalid encoding in minisign data"},
      {installer, signer.sign(installer, "version:0.3.1"),
       "The update was signed for version 0.3.1 but the update endpoint announced version 0.3.0. The endpoint "
       "response may have been tampered with to force installing a different release."},
      {installer, signer.sign(installer, "timestamp:1\tfile:pkg"),
       "The update's signature does not name the version it was signed for; it must name 0.3.0"},
      {"plain data", signer.sign("plain data", "version:0.3.0"), "invalid updater binary format"},
  };
  const auto t = table();
  for (const auto& c : cases) {
    sink.events.clear();
    offer(c.package, c.signature);
    EXPECT_EQ(rejection(t), c.error);
    EXPECT_FALSE(exited);
    // The stage event comes before verification, so even a refused package announces it; it does
    // not mean that an installer was started.
    EXPECT_EQ(sink.taken().back(), (Json{{"stage", "installing"}})) << c.error;
  }
  EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST_F(UpdateInstall, DownloadsThatCannotBeTrustedOrFinishedAreRefused) {
  const std::string sig = signer.sign(installer, "version:0.3.0");
  const auto t = table();
  // Over plain http nothing is fetched at all.
  offer(installer, sig, "http://127.0.0.1:1/pkg");
  const size_t before = server.requests().size();
  EXPECT_EQ(rejection(t), "the update download URL http://127.0.0.1:1/pkg does not use the `https` protocol");
  // The server counts the request for the release file, so one more entry is expected, not zero.
  EXPECT_EQ(server.requests().size(), before + 1);  // only the release file
  // Nor by a redirect from https to plain http.
  HttpsServer plain(true);
  // The plain server offers the same correctly signed package, so the protocol is the only ground
  // for refusal.
  plain.serve("/pkg", HttpsServer::File(std::make_shared<const std::string>(installer)));
  server.redirect("/moved", plain.url("/pkg"));
  offer(installer, sig, server.url("/moved"));
  EXPECT_EQ(rejection(t), "refused the redirect from https to " + plain.url("/pkg") + ": the download must stay on https");
  EXPECT_TRUE(plain.requests().empty());
  // A missing package: the status text and no stage event.
  server.serve_text("/latest.json", Json{{"version", "0.3.0"}, {"url", server.url("/gone")}, {"signature", sig}}.dump());
  sink.events.clear();
  EXPECT_EQ(rejection(t), "`Download request failed with status: 404 Not Found`");
  EXPECT_TRUE(sink.taken().empty());
  // Not newer than the running version.
  server.serve_text("/latest.json", release("0.2.7"));
  EXPECT_EQ(rejection(t), "this is already the newest version");
  EXPECT_TRUE(sink.taken().empty());
}

TEST_F(UpdateInstall, APackageLongerThanTheLimitIsCutOffAndNotKept) {
  // The padding is 262144 bytes of shell comment against a limit of 65536. The script and its
  // signature stay valid, so only the size can cause the refusal.
  const std::string big = installer + std::string(256 << 10, '#');
  const auto t = table({}, 64 << 10);
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "without a length" : "with its length");
    HttpsServer::File file(std::make_shared<const std::string>(big));
    file.chunked = chunked;  // a body that says nothing of its end is cut off as it comes
    offer(big, signer.sign(big, "version:0.3.0"));
    // Must follow offer(), which registers an ordinary file at the same path and would otherwise
    // replace this one.
    server.serve("/pkg", file);
    sink.events.clear();
    EXPECT_EQ(rejection(t), "the update package is larger than 64 KiB; it was not kept");
    uint64_t most = 0;
    // Stage events have no "done" field and count as 0 here. The largest value shows that reported
    // progress never passed the limit, even when the length was unknown.
    for (const Json& e : sink.taken()) most = std::max<uint64_t>(most, e.value("done", uint64_t(0)));
    EXPECT_LE(most, 64u << 10);
    EXPECT_TRUE(fs::is_empty(dir / "data/update"));
  }
  EXPECT_FALSE(exited);
  EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST_F(UpdateInstall, AStalledDownloadIsCutOffAndASecondInstallMeanwhileIsRefused) {
  offer(installer, signer.sign(installer, "version:0.3.0"));
  // Replaces the file that offer() registered with one whose transfer stalls, which keeps the
  // first install busy.
  server.serve("/pkg", HttpsServer::File(std::make_shared<const std::string>(installer), 200,
                                         HttpsServer::Range::Honour, std::nullopt, uint64_t(5)));
  models::HttpLimits limits;
  // The second install has to be tried within this time, since the cut-off ends the first one and
  // lets new installs in again.
  limits.stall = std::chrono::milliseconds(1500);
  const auto t = table(limits);
  // The async policy forces a separate thread. A deferred call would not start until get(), and
  // the wait for the stall below would have nothing to see.
  auto first = std::async(std::launch::async, [&] { return install(t); });
  ASSERT_TRUE(server.wait_for_stall());
  // What arrived is on disk in the data folder, not held in memory.
  const fs::path package = dir / "data/update/zorq-update-0.3.0.package";
  EXPECT_TRUE(wait_for_file(package));
  // Uses the same table as the running install, and must be refused at once without disturbing the
  // first download.
  EXPECT_EQ(rejection(t), "an update is already being installed");
  const auto r = first.get();
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(fs::exists(package));
  EXPECT_FALSE(exited);
  server.release_stalls();
  // The flag cleared: the next call is a fresh attempt (and fails on its own merits).
  server.serve("/pkg", HttpsServer::File(std::make_shared<const std::string>(installer)));
  // Success on the same table shows that a failed install leaves nothing behind that blocks the
  // next.
  EXPECT_TRUE(install(t).ok);
}

}  // namespace
}  // namespace zorq::app

/*
 * Runs catalog installs and removals against a local HTTPS server and a temporary models folder,
 * then checks the error text, the progress reports, the requests the server saw and what is left
 * on disk. Archives are made with libzip, and the catalog entry for each takes its size and digest
 * from the bytes given to it, so a test can spoil one fact at a time. The fixture turns a thrown
 * Error into its text and success into an empty string. Two tests kill the work at successive
 * steps, run the sweep and then look at the folders.
 */
#include "models/install.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fmt/format.h>

#include <future>

#include "core/error.h"
#include "models/http.h"
#include "models/https_server.h"
#include "models/installed.h"
#include "support/kill_points.h"
#include "support/test_util.h"

namespace zorq::models {
namespace {
namespace fs = std::filesystem;
using test::HttpsServer;

// The archive goes to one fixed path in the folder, so a second call replaces the first file;
// callers keep only the returned bytes. A name ending in a slash becomes a directory entry and its
// content is ignored.
std::string zip_bytes(const test::TempDir& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
  const fs::path p = dir / "made.zip";
  fs::remove(p);
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const auto& [name, content] : entries) {
    if (!name.empty() && name.back() == '/') {
      zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
      continue;
    }
    // libzip reads a buffer source when the archive is closed, not when the entry is added, so the
    // data must outlive this loop. The last argument of zip_source_buffer, 1, hands the copy to
    // libzip, which releases it with free(); that is why it comes from malloc. The extra byte
    // keeps the request above zero for empty content.
    char* copy = static_cast<char*>(std::malloc(content.size() + 1));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* s = zip_source_buffer(z, copy, content.size(), 1);
    if (zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) throw std::runtime_error("zip_file_add");
  }
  // The entries are compressed and written out here, so the file can be read only after this call.
  if (zip_close(z) != 0) throw std::runtime_error("zip_close");
  return test::read_file(p);
}

std::string sha_of(std::string_view bytes) {
  Sha256 s;
  s.update(bytes);
  return s.hex();
}

// Paths are relative to the folder with forward slashes, and sorted because directory iteration
// has no fixed order. Only regular files count: an empty directory does not show up in a
// comparison.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), folder).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A row without an expected value must be refused. Windows naming rules hold on every platform:
// device names are refused in either case, with an extension, or with a superscript digit, while
// COM0 and conx mark where that rule ends. Backslashes count as separators, so "a\\b.onnx" gives
// "a/b.onnx", and a part may have 255 characters but not 256. The name with a NUL is built with an
// explicit length, since a plain literal would end at "a".
TEST(ArchivePaths, UnsafeNamesAreRefused) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"a/b.onnx", "a/b.onnx"},
      {"a\\b.onnx", "a/b.onnx"},
      {"./a/./b", "a/b"},
      {"dir/", "dir"},
      {"COM0", "COM0"},
      {"conx", "conx"},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"/abs/x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"C:\\abs\\x", std::nullopt},
      {"C:rel", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"con.txt", std::nullopt},
      {"CON.TXT", std::nullopt},
      {"lpt1", std::nullopt},
      {"aux .x", std::nullopt},
      {"COM\u00b9", std::nullopt},
      {"name ", std::nullopt},
      {"name.", std::nullopt},
      {"ab:c", std::nullopt},
      {"a?b", std::nullopt},
      {"tab\there", std::nullopt},
      {std::string(256, 'a'), std::nullopt},
      {std::string(255, 'a'), std::string(255, 'a')},
  };
  for (const auto& [name, expected] : cases) {
    const auto got = safe_archive_path(name);
    // Fatal on purpose: once both sides agree, a value in got means that expected can be
    // dereferenced too.
    ASSERT_EQ(got.has_value(), expected.has_value()) << name;
    if (got) {
      EXPECT_EQ(got->generic_string(), *expected) << name;
    }
  }
}

class Install : public ::testing::Test {
 protected:
  // The CA is set through a free function rather than passed to the install, so TearDown has to
  // put it back for the tests that follow.
  void SetUp() override { set_trusted_ca_for_tests(server.ca_file()); }
  void TearDown() override { set_trusted_ca_for_tests(std::nullopt); }

  // Size and digest come from the bytes, so serving the same bytes passes the check. The version
  // is fixed at "2", which makes a record with version "1" an older install. The unpacked size is
  // a made-up figure that a test can recognise in the progress reports.
  Entry entry(const std::string& id, const std::string& file, const std::string& bytes) {
    return Entry{id, "Model " + id, "ai.detect", "d", "Apache-2.0", "2", file, bytes.size(), 999999999,
                 sha_of(bytes)};
  }
  Catalog catalog(std::vector<Entry> entries) { return Catalog{1, server.url("/m/"), std::move(entries)}; }
  // Only Error becomes text; another exception type escapes and fails the test. Reports pile up
  // over all calls in one test, since nothing clears them.
  std::string install(const Catalog& c, const std::string& id, InstallOptions options = {}) {
    try {
      install_catalog_model(c, id, models,
                            [&](const InstallProgress& p) {
                              reports.push_back(p);
                              if (p.stage == "download") downloading.release();
                            },
                            cancel, options);
      return "";
    } catch (const Error& e) {
      return e.what();
    }
  }
  std::shared_ptr<const std::string> serve(const std::string& path, const std::string& bytes) {
    auto b = std::make_shared<const std::string>(bytes);
    server.serve(path, {b});
    return b;
  }

  HttpsServer server;
  test::TempDir dir;
  // Members are initialised in the order they are declared, so dir has to stay above this line.
  fs::path models = dir / "models";
  // Atomic because one test sets it while the install runs on another thread. It keeps its value
  // between installs, so a test that sets it must clear it before the next one is meant to
  // succeed.
  std::atomic<bool> cancel{false};
  std::vector<InstallProgress> reports;
  test::Gate downloading;  // opens at the first "download" report
};

TEST_F(Install, InstallsAndReplacesAnEarlierInstall) {
  const std::string v2 = zip_bytes(dir, {{"model.json", R"({"family": "rf-detr"})"}, {"w/", ""}, {"w/model.onnx", "onnx"}});
  serve("/m/a-2.zip", v2);
  fs::create_directories(models / "a");
  test::write_file(models / "a" / "old.bin", "old");
  // The record is what lets the install replace this folder; a folder without a readable one is
  // refused.
  test::write_file(models / "a" / kInstalledRecordName,
                   installed_record_bytes(Installed{"a", "1", "Model a", "x", std::nullopt, std::nullopt}));

  const Catalog c = catalog({entry("a", "a-2.zip", v2)});
  ASSERT_EQ(install(c, "a"), "");
  // old.bin is gone: the new folder takes the place of the old one instead of being merged into
  // it.
  EXPECT_EQ(names_in(models / "a"), (std::vector<std::string>{"model.json", "w/model.onnx", "zorq-model.json"}));
  const auto record = read_installed_record(models, "a");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "2");
  EXPECT_EQ(record->title, "Model a");
  EXPECT_EQ(*record->license, "Apache-2.0");
  EXPECT_FALSE(record->source);
  // The time comes from the clock, so only the UTC offset at its end can be compared.
  EXPECT_TRUE(record->installed.ends_with("+00:00"));
  EXPECT_FALSE(fs::exists(models / ".downloads" / "a-2.zip"));
  EXPECT_FALSE(fs::exists(models / ".a.old"));
  EXPECT_FALSE(fs::exists(models / ".a.partial"));

  std::vector<std::string> stages;
  for (const auto& r : reports) stages.push_back(r.stage);
  // The archive is small enough for a single download report. A body of several MiB would give
  // more.
  EXPECT_EQ(stages, (std::vector<std::string>{"download", "verify", "unpack", "done"}));
  // The total while unpacking is the size the catalog entry declares, not the few bytes this
  // archive really holds.
  EXPECT_EQ(reports[2].total, 999999999u);
  EXPECT_EQ(reports[3].to_json().dump(), R"({"id":"a","stage":"done","done":1,"total":1})");
}

// What a folder holds; none when it is missing.
std::vector<std::string> names_or_none(const fs::path& folder) {
  // The recursive iterator throws on a missing folder, yet after a killed removal that is a valid
  // outcome. For the killed install an empty list still fails, as it equals neither model.
  return fs::exists(folder) ? names_in(folder) : std::vector<std::string>{};
}

// An install over an earlier one, killed at each step: after the start's sweep the model folder
// holds the old model or the new one whole, nothing of the swap is left, and the user's
// look-alike folders stay.
TEST_F(Install, AKilledInstallLeavesTheOldModelOrTheNewOne) {
  const std::string v2 = zip_bytes(dir, {{"model.json", "v2"}, {"w/model.onnx", "onnx"}});
  const Catalog c = catalog({entry("a", "a-2.zip", v2)});
  const std::vector<std::string> old_model = {"old.bin", "zorq-model.json"};
  const std::vector<std::string> new_model = {"model.json", "w/model.onnx", "zorq-model.json"};
  int kills = 0;
  bool finished = false;
  // Step 1 is cut off first, then step 2, and so on until a child gets through without being
  // killed. The bound of 40 turns an install that never finishes into a failure instead of an
  // endless loop.
  for (int step = 1; !finished; ++step) {
    ASSERT_LT(step, 40) << "the install never finished";
    SCOPED_TRACE(step);
    // Each round starts from the same state; leftovers of the last kill would otherwise blur which
    // step caused a failure.
    fs::remove_all(models);
    fs::create_directories(models / "a");
    test::write_file(models / "a" / "old.bin", "old");
    test::write_file(models / "a" / kInstalledRecordName,
                     installed_record_bytes(Installed{"a", "1", "Model a", "x", std::nullopt, std::nullopt}));
    // Downloaded already, so the child only unpacks and swaps.
    fs::create_directories(models / ".downloads");
    test::write_file(models / ".downloads" / "a-2.zip", v2);
    // These names have the shape of the swap folders, but hold nothing except a user's file, so
    // the sweep must not take them for its own.
    for (const char* mine : {".mine.partial", ".mine.deleting", ".mine.old"}) {
      fs::create_directories(models / mine);
      test::write_file(models / mine / "keep.txt", "the user's");
    }
    // The install runs in a child process, so what it changes in memory is not seen here. The
    // progress callback is therefore empty, and all later checks look at the disk.
    const auto end = test::write_killed_at_step(
        step, [&] { install_catalog_model(c, "a", models, [](const InstallProgress&) {}, cancel); });
    finished = end == test::ChildEnd::Finished;
    kills += finished ? 0 : 1;

    // Plays the part of the next program start. The checks below hold only after it, since a kill
    // may leave swap folders behind.
    sweep_model_leftovers(models);
    const std::vector<std::string> names = names_or_none(models / "a");
    EXPECT_TRUE(names == old_model || names == new_model) << ::testing::PrintToString(names);
    if (finished) {
      EXPECT_EQ(names, new_model);
    }
    EXPECT_FALSE(fs::exists(models / ".a.partial"));
    EXPECT_FALSE(fs::exists(models / ".a.old"));
    for (const char* mine : {".mine.partial", ".mine.deleting", ".mine.old"})
      EXPECT_EQ(test::read_file(models / mine / "keep.txt"), "the user's") << mine;
  }
  // Guards the test itself: if no kill point were reached, the first child would finish and the
  // loop would pass without having tested a single interruption.
  EXPECT_GE(kills, 4);
}

// The base and the file name are joined as plain text: "/m/" and "b.zip" give "/m/b.zip", while
// "/m" and "b.zip" give "/mb.zip". A file that is already a full address is used without the base.
TEST_F(Install, AddressesAreTheFileOrTheBaseFollowedByIt) {
  const std::string z = zip_bytes(dir, {{"model.json", "{}"}});
  serve("/m/b.zip", z);
  serve("/elsewhere/c.zip", z);
  Catalog c = catalog({entry("b", "b.zip", z), entry("c", server.url("/elsewhere/c.zip"), z)});
  c.base_url = server.url("/m/");
  ASSERT_EQ(install(c, "b"), "");
  ASSERT_EQ(install(c, "c"), "");
  c.base_url = server.url("/m");  // no slash is added
  serve("/mb.zip", z);
  fs::remove_all(models / "b");
  ASSERT_EQ(install(c, "b"), "");
  std::vector<std::string> paths;
  for (const auto& r : server.requests()) paths.push_back(r.path);
  // One request for each install, in call order, so no other address was tried first.
  EXPECT_EQ(paths, (std::vector<std::string>{"/m/b.zip", "/elsewhere/c.zip", "/mb.zip"}));
}

TEST_F(Install, RefusalsChangeNothing) {
  const std::string z = zip_bytes(dir, {{"model.json", "{}"}});
  // An entry counts as published only with both a digest and a size; this one lacks the first and
  // the next one the second.
  Entry unpublished = entry("u", "u.zip", z);
  unpublished.sha256 = "";
  Entry sizeless = entry("s", "s.zip", z);
  sizeless.size = 0;
  const Catalog c = catalog({entry("own", "own.zip", z), unpublished, sizeless, entry("dmg", "dmg.zip", z)});
  EXPECT_EQ(install(c, "zz"), "no model zz in the catalog");
  EXPECT_EQ(install(c, "u"), "Model u isn't published for download yet");
  EXPECT_EQ(install(c, "s"), "Model s isn't published for download yet");
  EXPECT_EQ(install(builtin_model_catalog(), "rfdetr-small"), "RF-DETR Small isn't published for download yet");

  fs::create_directories(models / "own");
  // There is no record beside this file, so the folder belongs to the user.
  test::write_file(models / "own" / "mine.onnx", "mine");
  EXPECT_EQ(install(c, "own"),
            (models / "own").string() + " already holds a model you made or copied there; move it away to install Model own");
  fs::create_directories(models / "dmg");
  // A record that cannot be parsed counts as no record: in doubt the folder is treated as the
  // user's and left alone.
  test::write_file(models / "dmg" / kInstalledRecordName, "{");
  EXPECT_NE(install(c, "dmg").find("already holds a model you made"), std::string::npos);
  EXPECT_EQ(names_in(models / "own"), std::vector<std::string>{"mine.onnx"});
  // None of the refusals above reached the server, so they are decided before a download starts.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(Install, StopsResumeAndReuse) {
  // The archive has to stay longer than the 2.5 MiB at which the first response stalls, or the
  // download would complete before it could be stopped. Hence 3 MiB of pattern rather than a run
  // of equal bytes.
  const std::string z = zip_bytes(dir, {{"model.json", "{}"}, {"big.bin", test::pattern_bytes(3u << 20)}});
  auto bytes = std::make_shared<const std::string>(z);
  // Past the first 2 MiB (one progress report) the body stalls.
  server.serve("/m/r-2.zip", {bytes, 200, HttpsServer::Range::Honour, std::nullopt, (5u << 20) / 2});
  const Catalog c = catalog({entry("r", "r-2.zip", z)});

  // Stopped while downloading: the part stays and the next install continues it.
  auto stopped = std::async(std::launch::async, [&] { return install(c, "r"); });
  // The gate opens at the first download report, so from here on a part of the archive has arrived
  // and the stop falls in the middle of the transfer.
  ASSERT_TRUE(downloading.wait());
  cancel = true;
  // get() also waits for the install to end, so the file size read below no longer changes.
  EXPECT_EQ(stopped.get(), "stopped; installing again resumes the download");
  const fs::path archive = models / ".downloads" / "r-2.zip";
  const uint64_t kept = fs::file_size(archive);
  // How much arrives between the report and the stop varies, so only the lower bound is fixed. The
  // expected range header is built from the measured size.
  EXPECT_GE(kept, 2u << 20);
  cancel = false;
  // Replaces the stalling response with one that sends the body without a pause.
  server.serve("/m/r-2.zip", {bytes});
  ASSERT_EQ(install(c, "r"), "");
  // Byte offsets start at 0, so with n bytes kept the next one wanted is number n.
  EXPECT_EQ(server.requests().back().headers.at("range"), fmt::format("bytes={}-", kept));

  // Stopped while checking a complete archive: kept, then reused without a download.
  test::write_file(archive, z);
  cancel = true;
  EXPECT_EQ(install(c, "r"), "stopped");
  EXPECT_TRUE(fs::exists(archive));
  cancel = false;
  const size_t before = server.requests().size();
  ASSERT_EQ(install(c, "r"), "");
  // An unchanged request count shows that the kept archive was used as it was.
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(Install, DamagedArchives) {
  const std::string z = zip_bytes(dir, {{"model.json", "{}"}});
  serve("/m/bad-2.zip", z);
  Entry wrong = entry("bad", "bad-2.zip", z);
  // The size is right and only the digest differs, so the archive arrives whole and fails at the
  // check. It is then deleted; kept, it would be picked up again by the next try and fail in the
  // same way.
  wrong.sha256 = std::string(64, '0');
  EXPECT_EQ(install(catalog({wrong}), "bad"),
            "Model bad arrived damaged (checksum " + sha_of(z) + ", expected " + wrong.sha256 + "); try again");
  EXPECT_FALSE(fs::exists(models / ".downloads" / "bad-2.zip"));

  serve("/m/nz-2.zip", "this is no zip archive");
  // rfind with position 0 tests for a prefix. The rest of the message is left open.
  EXPECT_EQ(install(catalog({entry("nz", "nz-2.zip", "this is no zip archive")}), "nz")
                .rfind("the model archive is not a valid zip file: ", 0),
            0u);
  // The digest matched here, so unlike after a checksum mismatch the archive stays.
  EXPECT_TRUE(fs::exists(models / ".downloads" / "nz-2.zip"));

  // The harmless entry comes first, so the refusal must leave nothing behind even with a good file
  // ahead of the bad one. Unpacked in .ev.partial, the second entry would land at models/evil.txt,
  // which is checked below.
  const std::string evil = zip_bytes(dir, {{"ok.txt", "x"}, {"../evil.txt", "x"}});
  serve("/m/ev-2.zip", evil);
  EXPECT_EQ(install(catalog({entry("ev", "ev-2.zip", evil)}), "ev"),
            "the model archive has an unsafe path; not unpacking it");
  EXPECT_FALSE(fs::exists(models / ".ev.partial"));
  EXPECT_FALSE(fs::exists(models / "evil.txt"));
  EXPECT_FALSE(fs::exists(models / "ev"));
  EXPECT_TRUE(fs::exists(models / ".downloads" / "ev-2.zip"));

  // A NUL inside a stored name (patched in, as no writer makes one) must not cut the name short.
  std::string nul = zip_bytes(dir, {{"ok.txt", "x"}, {"aQQQQQQQQQQb.txt", "x"}});
  // A zip stores each name twice, in the local header and in the central directory, and both
  // copies are patched. Swapping one byte for another keeps all lengths and offsets valid. The
  // search may resume at the same position because the patched text no longer matches. The entry
  // below is made from the patched bytes, so the digest still fits.
  for (size_t at = nul.find("aQQQQQQQQQQb"); at != std::string::npos; at = nul.find("aQQQQQQQQQQb", at)) nul[at + 1] = '\0';
  serve("/m/nul-2.zip", nul);
  const std::string nul_error = install(catalog({entry("nul", "nul-2.zip", nul)}), "nul");
  EXPECT_EQ(nul_error, "the model archive has an unsafe path; not unpacking it");
  EXPECT_FALSE(fs::exists(models / "nul"));

  // Zeros compress to a tiny archive, well under the limit of 10000 bytes, so it is the unpacked
  // size that has to trigger the refusal.
  const std::string bomb = zip_bytes(dir, {{"zeros.bin", std::string(50000, '\0')}});
  serve("/m/bomb-2.zip", bomb);
  InstallOptions small;
  small.max_unpacked = 10000;
  EXPECT_EQ(install(catalog({entry("bomb", "bomb-2.zip", bomb)}), "bomb", small),
            "the model archive unpacks to more than 10000 bytes; not unpacking it");
  EXPECT_FALSE(fs::exists(models / ".bomb.partial"));
}

TEST(Uninstall, RemovesOnlyWhatTheStoreMade) {
  test::TempDir dir;
  const fs::path models = dir / "models";
  fs::create_directories(models / "mine");
  fs::create_directories(models / "store" / "sub");
  // A leftover from an earlier removal already sits at this name; the removal must succeed in
  // spite of it and clear it as well.
  fs::create_directories(models / ".store.deleting");
  test::write_file(models / "store" / "sub" / "w", "w");
  test::write_file(models / "store" / kInstalledRecordName,
                   installed_record_bytes(Installed{"store", "1", "S", "x", std::nullopt, std::nullopt}));
  // "mine" exists but has no record and "none" does not exist. The others are no plain folder
  // names: "." and "" would mean the models folder itself, ".." its parent and "a/b" a nested
  // path. All get the same refusal.
  for (std::string id : {"mine", "..", ".", "", "a/b", "none"}) {
    try {
      uninstall_catalog_model(models, id);
      ADD_FAILURE() << id;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), id + " wasn't installed from the model catalog, so it isn't removed here");
    }
  }
  uninstall_catalog_model(models, "store");
  EXPECT_FALSE(fs::exists(models / "store"));
  EXPECT_FALSE(fs::exists(models / ".store.deleting"));
  EXPECT_TRUE(fs::exists(models / "mine"));
}

// A removal killed at each step: after the start's sweep the model is whole or gone, and no
// ".store.deleting" is left; the user's look-alike folder stays.
TEST(Uninstall, AKilledRemovalIsClearedAtTheNextStart) {
  int kills = 0;
  bool finished = false;
  // Works like the loop for killed installs: the step grows until a child finishes, with 20 as the
  // limit.
  for (int step = 1; !finished; ++step) {
    ASSERT_LT(step, 20) << "the removal never finished";
    SCOPED_TRACE(step);
    // A new temporary folder for each round, so nothing carries over from the last kill.
    test::TempDir dir;
    const fs::path models = dir / "models";
    fs::create_directories(models / "store" / "sub");
    test::write_file(models / "store" / "sub" / "w", "w");
    test::write_file(models / "store" / kInstalledRecordName,
                     installed_record_bytes(Installed{"store", "1", "S", "x", std::nullopt, std::nullopt}));
    fs::create_directories(models / ".mine.deleting");
    test::write_file(models / ".mine.deleting" / "keep.txt", "the user's");
    const auto end = test::write_killed_at_step(step, [&] { uninstall_catalog_model(models, "store"); });
    finished = end == test::ChildEnd::Finished;
    kills += finished ? 0 : 1;

    sweep_model_leftovers(models);
    const std::vector<std::string> names = names_or_none(models / "store");
    // Both files or neither: a folder that was only partly emptied would match neither case.
    EXPECT_TRUE(names.empty() || names == (std::vector<std::string>{"sub/w", "zorq-model.json"}))
        << ::testing::PrintToString(names);
    if (finished) {
      EXPECT_TRUE(names.empty());
    }
    EXPECT_FALSE(fs::exists(models / ".store.deleting"));
    EXPECT_EQ(test::read_file(models / ".mine.deleting" / "keep.txt"), "the user's");
  }
  // Without this check the test could pass with no removal ever interrupted.
  EXPECT_GE(kills, 2);
}

}  // namespace
}  // namespace zorq::models

// Credentials texts, dataset references, markers, the downloaded-versions store and unpacking.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/error.h"
#include "core/folder_swap.h"
#include "datasets/kaggle_auth.h"
#include "datasets/kaggle_download.h"
#include "datasets/kaggle_store.h"
#include "support/kill_points.h"
#include "support/test_util.h"
#include "support/zip_maker.h"

namespace zorq::datasets {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Returns the folder it made, so that a caller can create it and name a file inside it in one
// expression.
fs::path make_folder(const fs::path& folder) {
  fs::create_directories(folder);
  return folder;
}

// An empty result means that nothing was thrown. Tables can therefore hold accepted and refused
// rows in one error column, as the Refusal rows do.
std::string error_of(const auto& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(KaggleCredentials, PastedFormsAreRecognised) {
  struct Case {
    std::string text;
    std::string description;  // empty: refused with `error`
    std::string error;
  };
  // One message answers every fault in the JSON's shape: a missing member, a key that is no
  // string, a repeated member, broken syntax and trailing text. A blank username or key has a
  // message of its own.
  const std::string json_err = "this doesn't look like kaggle.json (it needs \"username\" and \"key\")";
  // Text starting with a brace, after trimming, is read as kaggle.json. Other text is split at its
  // first colon into username and key, both trimmed, so "bob:  se cret:x " gives the key "se
  // cret:x" with its inner space and colon. With no username before the colon, the text is treated
  // as a token. A token of 15 characters is refused and one of 16 accepted, and its description
  // shows just the last four.
  const std::vector<Case> cases = {
      {"  \n", "", "paste a Kaggle API token or the contents of kaggle.json"},
      {" {\n  \"username\": \"ann\",\n  \"key\": \"k1\", \"x\": 1\n}\n", "kaggle.json of ann", ""},
      {"{\"username\": \" \", \"key\": \"k\"}", "", "kaggle.json has an empty username or key"},
      {"{\"username\": \"a\", \"key\": 5}", "", json_err},
      {"{\"username\": \"a\"}", "", json_err},
      {"{\"username\": \"a\", \"username\": \"b\", \"key\": \"k\"}", "", json_err},
      {"{not json", "", json_err},
      {"{\"username\": \"a\", \"key\": \"k\"} trailing", "", json_err},
      {"bob:  se cret:x ", "kaggle.json of bob", ""},
      {"b ob:secretsecretsecret", "", "this doesn't look like a Kaggle API token"},
      {":abcdefghijklmnop", "API token \u2026mnop", ""},
      {"abcdefghijklmno", "", "this doesn't look like a Kaggle API token"},
      {"abcdefghijklmnop", "API token \u2026mnop", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.description.empty()) {
      EXPECT_EQ(error_of([&] { parse_kaggle_credentials(c.text); }), c.error);
    } else {
      EXPECT_EQ(describe_kaggle_credentials(parse_kaggle_credentials(c.text)), c.description);
    }
  }
  const KaggleAuth pair = parse_kaggle_credentials("bob:  se cret:x ");
  EXPECT_EQ(std::get<KaggleAuth::UserKey>(pair.value).key, "se cret:x");
  // The stored form is itself kaggle.json text, so it is read back by the same parser as pasted
  // text. Storing it as username:key would leave the split to be guessed again.
  EXPECT_EQ(store_kaggle_credentials_text(pair), R"({"username":"bob","key":"se cret:x"})");
  // The stored text reads back unchanged, in both forms.
  const KaggleAuth back = parse_kaggle_credentials(store_kaggle_credentials_text(pair));
  EXPECT_EQ(std::get<KaggleAuth::UserKey>(back.value).key, "se cret:x");
  // A username and key travel as HTTP Basic, the base64 of "Aladdin:open sesame", with the key's
  // space kept. A token is sent as it is, after Bearer.
  EXPECT_EQ(kaggle_authorization(parse_kaggle_credentials("Aladdin:open sesame")), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(kaggle_authorization(parse_kaggle_credentials("abcdefghijklmnop")), "Bearer abcdefghijklmnop");
}

TEST(KaggleRefs, ReferencesAndNames) {
  struct Case {
    std::string text, owner, dataset;  // owner empty: refused
  };
  // Outer spaces, trailing slashes, the site address, a leading datasets segment, the query and
  // the fragment are dropped, and segments after the second are ignored. Owner and dataset become
  // folder names in the store, so "." and ".." are refused, while "..." is an ordinary name. A
  // leading slash leaves the owner empty and is refused too.
  const std::vector<Case> cases = {
      {" acme/cats// ", "acme", "cats"},
      {"https://www.kaggle.com/datasets/acme/cats?select=a#x", "acme", "cats"},
      {"https://www.kaggle.com/acme/cats/data", "acme", "cats"},
      {"acme/cats/more/pieces", "acme", "cats"},
      {"acme/...", "acme", "..."},
      {"acme", "", ""},
      {"acme///", "", ""},
      {"/acme/cats", "", ""},
      {"ac me/cats", "", ""},
      {"../cats", "", ""},
      {"acme/.", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.owner.empty()) {
      // Searches for the fixed part of the message, which goes on with an example.
      EXPECT_NE(error_of([&] { parse_kaggle_ref(c.text); }).find("give the dataset as owner/dataset, e.g. "),
                std::string::npos);
    } else {
      const KaggleRef r = parse_kaggle_ref(c.text);
      EXPECT_EQ(r.owner, c.owner);
      EXPECT_EQ(r.dataset, c.dataset);
    }
  }
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("ab", "ba"), 2u);
  EXPECT_EQ(edit_distance("\u00e9", "e"), 1u);
  EXPECT_EQ(edit_distance("a", "A"), 1u);
}

// Names up to three edits from the wanted one, and the same dataset under another owner,
// are suggested; the wanted name itself and names four edits away are not.
TEST(KaggleStore, SuggestionsReachThreeEdits) {
  // From acme/cats, acme/cxyz replaces three letters and is kept, while acme/wxyz replaces four
  // and is dropped. zed/cats is also four edits away but stays because its dataset name is the
  // same. acme/cxyz is given twice and must come out once, and the result is in name order, not
  // input order.
  const std::vector<std::string> names = {"acme/cats", "acme/cat",  "acme/cxyz", "acme/wxyz",
                                          "zed/cats",  "acme/cxyz", "zed/dogs",  "acme/catsxyz"};
  EXPECT_EQ(kaggle_suggestions_filter(names, "acme/cats", "cats"),
            (std::vector<std::string>{"acme/cat", "acme/catsxyz", "acme/cxyz", "zed/cats"}));
  EXPECT_EQ(edit_distance("acme/wxyz", "acme/cats"), 4u);
  EXPECT_EQ(edit_distance("acme/catsxyz", "acme/cats"), 3u);
}

// The version, size and file count are fixed, whatever folder the marker is later put in; tests
// vary only the dataset and the time. The licence is left unset so that the writing of absent
// values is covered.
kaggle::Record record(std::string dataset, std::string when) {
  return {std::move(dataset), 3, {std::string("Cats"), std::nullopt, 10, 3}, 2, std::move(when)};
}

// Lays out one version as the store expects it: kaggle/owner/name/folder with a file of 5 bytes
// and the marker. The marker is passed as raw text so that a damaged one can be planted too.
void put_version(const fs::path& datasets, const std::string& owner, const std::string& name, const std::string& folder,
                 const std::string& marker) {
  const fs::path v = datasets / "kaggle" / owner / name / folder;
  fs::create_directories(v);
  test::write_file(v / "a.png", "12345");
  test::write_file(v / std::string(kKaggleMarker), marker);
}

TEST(KaggleStore, MarkersAreWrittenAndReadByTheirRules) {
  const std::string text = write_kaggle_marker(record("acme/cats", "2026-01-02T03:04:05.5+00:00"));
  EXPECT_EQ(text.back(), '}');
  // An absent licence is written as null, not left out. The four spaces place it one level down,
  // inside info.
  EXPECT_NE(text.find("\n    \"license\": null,"), std::string::npos);
  ASSERT_TRUE(parse_kaggle_marker(text));
  EXPECT_EQ(parse_kaggle_marker(text)->info.title, "Cats");
  // Each text breaks one rule: empty, a byte order mark in front, a stray character behind, no
  // file count, a repeated member, a negative count. The parser returns no value for these instead
  // of throwing, so a bad marker reads as "not a downloaded version".
  const std::vector<std::string> bad = {
      "", "\xEF\xBB\xBF" + text, text + "x", R"({"dataset":"a/b","info":{},"downloaded":"t"})",
      R"({"dataset":"a/b","dataset":"a/b","info":{},"files":1,"downloaded":"t"})",
      R"({"dataset":"a/b","info":{},"files":-1,"downloaded":"t"})"};
  for (const auto& b : bad) EXPECT_FALSE(parse_kaggle_marker(b)) << b;
  // The least a marker may hold, followed by a space, which is allowed where another character is
  // not. Version and title may be missing, but the dataset, info, file count and time are present.
  const auto minimal = parse_kaggle_marker(R"({"dataset":"a/b","info":{},"files":1,"downloaded":"t"} )");
  ASSERT_TRUE(minimal);
  EXPECT_FALSE(minimal->version);
  EXPECT_FALSE(minimal->info.title);
}

TEST(KaggleStore, ListingDeletingAndSuggestions) {
  TempDir dir;
  const fs::path d = dir.path();
  // With no kaggle folder yet, the listing is empty rather than an error.
  EXPECT_TRUE(downloaded_kaggle_datasets(d).empty());
  put_version(d, "acme", "cats", "v3", write_kaggle_marker(record("acme/cats", "2026-01-01T00:00:00+00:00")));
  put_version(d, "acme", "cats", "v12", write_kaggle_marker(record("acme/cats", "2026-02-01T00:00:00+00:00")));
  put_version(d, "acme", "cat", "current", write_kaggle_marker(record("acme/cat", "2025-01-01T00:00:00+00:00")));
  // This version's marker cannot be read, so it is missing from the list of three and from the
  // suggestions below, but it can still be deleted by name.
  put_version(d, "zeta", "cats", "v1", "{damaged");
  // A leftover of a deletion, marked as ours, that links to a folder outside: the link goes, the
  // outside stays.
  const fs::path cats = d / "kaggle" / "acme" / "cats";
  fs::create_directories(dir / "outside");
  test::write_file(dir / "outside" / "keep.txt", "x");
  fs::create_directories(cats / ".v2.deleting" / "v2");
  test::write_file(cats / ".v2.deleting" / std::string(FILLING_MARK), "");
  fs::create_directory_symlink(dir / "outside", cats / ".v2.deleting" / "v2" / "link");
  // A link back up the tree. Following it while adding up sizes would go round without end, and
  // following it when v12 is deleted would take the other versions along.
  fs::create_directory_symlink(d / "kaggle", cats / "v12" / "loop");
  // Folders of the user's that only look like leftovers stay, whatever they hold.
  for (const char* mine : {"old.deleting", ".v7.deleting", "v12.deleting"})
    test::write_file(make_folder(cats / mine) / "mine.txt", "the user's");

  const auto list = downloaded_kaggle_datasets(d);
  ASSERT_EQ(list.size(), 3u);
  // The expected order is newest download first: v12 from February 2026, v3 from January 2026,
  // then acme/cat from 2025.
  EXPECT_EQ(list[0].folder, "v12");
  EXPECT_EQ(list[2].dataset, "acme/cat");
  // The size is what lies on disk, the 5 bytes of a.png plus the marker's own length, not the 10
  // bytes recorded inside the marker.
  EXPECT_EQ(list[1].bytes, 5 + write_kaggle_marker(record("acme/cats", "2026-01-01T00:00:00+00:00")).size());
  // Listing also cleans up: it has removed the marked leftover, so it is not a read-only call.
  EXPECT_FALSE(fs::exists(cats / ".v2.deleting"));
  EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));

  EXPECT_EQ(similar_downloaded_datasets(d, "acme", "cats"), std::vector<std::string>{"acme/cat"});
  // acme/cats has two versions on disk but is suggested once. acme/cat is too far from other/cats
  // and has a different dataset name, so it is left out.
  EXPECT_EQ(similar_downloaded_datasets(d, "other", "cats"), (std::vector<std::string>{"acme/cats"}));

  struct Refusal {
    std::string dataset, folder, error;
  };
  // The folder name must be exactly "current" or a small v followed by digits; other spellings are
  // turned away before the disk matters. v4 has the right form but does not exist, so it gets the
  // other message. The last row expects no error and really deletes zeta/cats.
  for (const Refusal& r : std::vector<Refusal>{{"acme/cats", "v", "v is not a downloaded version"},
                                               {"acme/cats", "V3", "V3 is not a downloaded version"},
                                               {"acme/cats", "v3a", "v3a is not a downloaded version"},
                                               {"acme/cats", "Current", "Current is not a downloaded version"},
                                               {"acme/cats", "v4", "acme/cats (v4) is not in the downloaded datasets"},
                                               {"zeta/cats", "v1", ""}}) {
    SCOPED_TRACE(r.folder);
    EXPECT_EQ(error_of([&] { delete_kaggle_dataset(d, r.dataset, r.folder); }), r.error);
  }
  EXPECT_FALSE(fs::exists(d / "kaggle" / "zeta"));  // the last version took its folders along
  // The dataset may be given as a full web address, just as when it is downloaded.
  delete_kaggle_dataset(d, "https://www.kaggle.com/datasets/acme/cats", "v12");
  // v3 and acme/cat are left, which also shows that the deletion of v12 removed the loop link
  // without following it.
  EXPECT_EQ(downloaded_kaggle_datasets(d).size(), 2u);
  EXPECT_FALSE(fs::exists(cats / "v12"));
  EXPECT_FALSE(fs::exists(cats / ".v12.deleting"));
  for (const char* mine : {"old.deleting", ".v7.deleting", "v12.deleting"})
    EXPECT_EQ(test::read_file(cats / mine / "mine.txt"), "the user's") << mine;

  // A look-alike of the user's where the deletion would set the version aside: refused, both stay.
  test::write_file(make_folder(cats / ".v3.deleting") / "mine.txt", "the user's");
  // Deleting v3 goes by way of .v3.deleting. That folder exists here without the mark, so it
  // counts as the user's and the deletion stops before v3 is touched.
  EXPECT_EQ(error_of([&] { delete_kaggle_dataset(d, "acme/cats", "v3"); }),
            display_path(cats / ".v3.deleting") + " is in the way: it was not made by ZORQ; move or rename it");
  EXPECT_TRUE(fs::exists(cats / "v3" / std::string(kKaggleMarker)));
  EXPECT_EQ(test::read_file(cats / ".v3.deleting" / "mine.txt"), "the user's");
}

// A deletion killed at each step: the next listing shows the version whole or not at all and
// leaves none of its leftovers; the user's look-alike folder stays.
TEST(KaggleStore, AKilledDeletionIsSweptByTheNextListing) {
  int kills = 0;
  bool finished = false;
  // Each round kills the deletion one step later than the round before, until a round ends without
  // reaching its kill step. This covers every step without the test having to know how many there
  // are.
  for (int step = 1; !finished; ++step) {
    // Keeps the loop finite should the deletion stop reporting that it finished.
    ASSERT_LT(step, 20) << "the deletion never finished";
    SCOPED_TRACE(step);
    // Every round starts from a new folder, so what an earlier kill left behind cannot influence
    // it.
    TempDir dir;
    const fs::path d = dir.path();
    const fs::path cats = d / "kaggle" / "acme" / "cats";
    put_version(d, "acme", "cats", "v3", write_kaggle_marker(record("acme/cats", "2026-01-01T00:00:00+00:00")));
    test::write_file(make_folder(cats / "old.deleting") / "mine.txt", "the user's");
    // Anything other than Finished means that the kill struck, and the disk is then in whatever
    // state the deletion had reached.
    const auto end = test::write_killed_at_step(step, [&] { delete_kaggle_dataset(d, "acme/cats", "v3"); });
    finished = end == test::ChildEnd::Finished;
    kills += finished ? 0 : 1;

    // The listing must come before the checks below, since it is the call that sweeps up what the
    // killed deletion left.
    const auto list = downloaded_kaggle_datasets(d);
    // If v3 is still in its place it must be listed as a version; if it has been moved aside it
    // must not appear at all.
    EXPECT_EQ(list.size(), fs::exists(cats / "v3") ? 1u : 0u);
    if (finished) {
      EXPECT_TRUE(list.empty());
    }
    if (!list.empty()) {
      EXPECT_EQ(list[0].files, 2u);
    }
    EXPECT_FALSE(fs::exists(cats / ".v3.deleting"));
    EXPECT_EQ(test::read_file(cats / "old.deleting" / "mine.txt"), "the user's");
  }
  // Without this the test could pass with no deletion ever having been interrupted, for example if
  // no kill step was reached.
  EXPECT_GE(kills, 2);
}

TEST(KaggleUnzip, SafeNames) {
  struct Case {
    std::string name, path;  // path empty: unsafe
  };
  // Backslashes count as separators, and a leading "./" and a trailing slash are dropped. Any ".."
  // is refused, even in "a/../x.png", which would stay inside the folder. Names that are special
  // on Windows are refused on each platform: drive letters, colons, device names such as CON with
  // or without an extension, and a space or dot at the end. The name with a zero byte needs its
  // length of 3 given, or the string would end after the "a".
  for (const Case& c : std::vector<Case>{{"a/b.png", "a/b.png"},
                                         {"./x.png", "x.png"},
                                         {"a\\b.png", "a/b.png"},
                                         {"dir/", "dir"},
                                         {"../x.png", ""},
                                         {"a/../x.png", ""},
                                         {"/x.png", ""},
                                         {"C:x.png", ""},
                                         {"\\\\server\\x.png", ""},
                                         {"a/b:c.png", ""},
                                         {"CON.png", ""},
                                         {"lpt1", ""},
                                         {"x.png ", ""},
                                         {"x.", ""},
                                         {std::string("a\0b", 3), ""},
                                         {std::string(256, 'a'), ""}}) {
    SCOPED_TRACE(c.name);
    const auto p = safe_entry_path(c.name);
    if (c.path.empty()) EXPECT_FALSE(p);
    else {
      ASSERT_TRUE(p);
      // The generic form uses forward slashes on every platform, so one table fits all.
      EXPECT_EQ(p->generic_string(), c.path);
    }
  }
}

TEST(KaggleUnzip, UnpacksAndRefuses) {
  TempDir dir;
  const fs::path zip = dir / "a.zip";
  // top/a.png occurs twice, and the later entry wins, leaving "BB". The result of 2 counts
  // top/a.png once and b.txt, and leaves out the folder entry.
  test::make_zip(zip, {{"top/", ""}, {"top/a.png", "AAAA"}, {"top/a.png", "BB"}, {"b.txt", "x", false, true}});
  EXPECT_EQ(unzip_dataset_archive(zip, dir / "out"), 2u);
  EXPECT_EQ(test::read_file(dir / "out" / "top" / "a.png"), "BB");

  struct Case {
    std::vector<test::ZipEntry> entries;
    UnzipLimits limits;
    std::string error;  // a part of the message
  };
  const std::string big(1 << 20, 'z');  // inflates from a few bytes
  // The first archive puts a good entry before the unsafe one. In the second the limit is 1 MB
  // plus 10 bytes, so a.png alone fits and only the running total with b.png goes over. The third
  // lifts the byte limit to its maximum so that the entry limit of 2 is what refuses it.
  const std::vector<Case> cases = {
      {{{"ok.png", "x"}, {"../x.png", "y"}}, {}, "the archive has an unsafe path (../x.png); not unpacking it"},
      {{{"a.png", big}, {"b.png", big}}, {(1 << 20) + 10, 100}, "the archive unpacks to more than"},
      {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, {UINT64_MAX, 2}, "the archive has more than 2 entries"},
      {{{"e.png", "secret data", true}}, {}, "e.png is encrypted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    test::make_zip(zip, c.entries);
    EXPECT_NE(error_of([&] { unzip_dataset_archive(zip, dir / "refused", c.limits); }).find(c.error), std::string::npos);
    // Unpacking goes to dir/refused, so this is where "../x.png" would land if it were written.
    EXPECT_FALSE(fs::exists(dir / "x.png"));
  }

  // A damaged entry fails its checksum; a file that is no archive is named as such.
  test::make_zip(zip, {{"s.bin", std::string(4096, 'q'), false, true}});
  std::string bytes = test::read_file(zip);
  // The entry is stored uncompressed, so its run of q can be found in the raw file. Changing one
  // byte 100 places into the run leaves all lengths as they were, and the checksum is what gives
  // the damage away.
  bytes[bytes.find("qqqq") + 100] = 'r';
  test::write_file(zip, bytes);
  // Any error will do here; the wording is left open.
  EXPECT_NE(error_of([&] { unzip_dataset_archive(zip, dir / "damaged"); }), "");
  test::write_file(zip, "not a zip at all");
  EXPECT_NE(error_of([&] { unzip_dataset_archive(zip, dir / "nozip"); }).find("the download is not a valid zip file"),
            std::string::npos);
}

TEST(KaggleTexts, SizesAndTimes) {
  // KB are rounded up, so 1 byte is 1 KB and 1025 bytes are 2 KB. The unit changes only at the
  // exact power of 1024, which is why 1048575 bytes read as 1024 KB and one byte more as 1 MB. GB
  // are given with one decimal: 1610612736 / 1073741824 = 1.5.
  for (const auto& [n, text] : std::vector<std::pair<uint64_t, std::string>>{{0, "0 KB"},
                                                                            {1, "1 KB"},
                                                                            {1025, "2 KB"},
                                                                            {1048575, "1024 KB"},
                                                                            {1048576, "1 MB"},
                                                                            {5242880, "5 MB"},
                                                                            {1073741824, "1.0 GB"},
                                                                            {1610612736, "1.5 GB"},
                                                                            {10737418240, "10.0 GB"}})
    EXPECT_EQ(size_text(n), text) << n;
  using namespace std::chrono;
  const system_clock::time_point t{seconds(1767323045)};
  EXPECT_EQ(rfc3339_utc(t), "2026-01-02T03:04:05+00:00");
  // The fraction is left out when it is zero and otherwise takes 3, 6 or 9 digits, the shortest
  // that loses nothing: 500 ms gives .500, 5 microseconds .000005 and 7 ns .000000007.
  EXPECT_EQ(rfc3339_utc(t + milliseconds(500)), "2026-01-02T03:04:05.500+00:00");
  EXPECT_EQ(rfc3339_utc(t + microseconds(5)), "2026-01-02T03:04:05.000005+00:00");
  EXPECT_EQ(rfc3339_utc(t + nanoseconds(7)), "2026-01-02T03:04:05.000000007+00:00");
}

}  // namespace
}  // namespace zorq::datasets

/*
 * Tests saving, listing and deleting named chains of blocks, each kept as one JSON file in the
 * `chains` folder. The name is trimmed and turned into a file name, so different names can land on
 * the same file, and much here guards what happens then. Tests save through the command, then look
 * at the folder or the list; some put files there by hand to see what the list leaves out.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "core/fileio.h"
#include "ipc/commands/chains.h"
#include "ipc/fixture.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;

// The blocks differ only in their ids. The radius of 2.5 lets a test see that parameters reach the
// file unchanged.
Json fragment(std::vector<std::string> ids) {
  Json nodes = Json::array();
  for (auto& id : ids) nodes.push_back(Json{{"id", id}, {"kind", "transform.blur"}, {"params", {{"radius", 2.5}}}});
  return Json{{"zorq", "fragment"}, {"version", 1}, {"nodes", nodes}, {"edges", Json::array()}};
}

// Gives null for a save that worked and the refusal text for one that did not, so tests compare
// the result directly.
Json save(CommandFixture& f, const std::string& name, const Json& frag) {
  const Reply r = f.call("chain_save", Json{{"name", name}, {"fragment", frag}});
  return r.value();
}

std::vector<std::string> listed_names(CommandFixture& f) {
  std::vector<std::string> names;
  for (const auto& c : f.ok("chains_list")) names.push_back(c["name"]);
  return names;
}

TEST(ChainNames, FileNamesKeepLettersDigitsSpacesDashesAndUnderscores) {
  struct Case {
    std::string name, file;
  };
  // Each character that is not allowed becomes one underscore, so the six of `../../` give six and
  // no name can lead out of the folder. Letters beyond ASCII stay. Trimming also takes wide and
  // no-break spaces, and a blank name gives an empty result, not `.json`.
  for (const Case& c : {
           Case{"  Blob & edge  ", "Blob _ edge.json"},
           Case{"A/B", "A_B.json"},
           Case{"../../etc/passwd", "______etc_passwd.json"},
           Case{"Größe 2-a_b", "Größe 2-a_b.json"},
           Case{"Zählung\t→ Linie", "Zählung__ Linie.json"},
           Case{"\u3000name\u00A0", "name.json"},
           Case{"   ", ""},
           Case{"", ""},
       }) {
    EXPECT_EQ(chain_file_name(c.name), c.file) << c.name;
  }
  // The limit of 80 characters applies before the ending is added.
  EXPECT_EQ(chain_file_name(std::string(100, 'x')), std::string(80, 'x') + ".json");
  // Cut first, trimmed after: a space that becomes the 80th character goes.
  EXPECT_EQ(chain_slug(std::string(79, 'x') + " y"), std::string(79, 'x'));
  // 0xC3 opens a two-byte character, but 0x28 cannot continue it, so both are replaced one by one
  // and the x is kept.
  EXPECT_EQ(chain_slug("\xC3\x28x"), "__x") << "a byte that starts no character is no letter";
}

TEST(ChainSave, WritesTheNameAndTheFragmentAsSent) {
  CommandFixture f;
  const Json frag = fragment({"blob", "edge"});
  EXPECT_TRUE(save(f, "  Blob & edge ", frag).is_null());
  const fs::path file = f.dir / "chains" / "Blob _ edge.json";
  ASSERT_TRUE(fs::exists(file));
  const std::string text = read_text_file(file);
  // Compared as raw text to pin the trimmed name, the key order and the indent of two spaces.
  EXPECT_EQ(text.rfind("{\n  \"name\": \"Blob & edge\",\n  \"fragment\": {\n    \"zorq\": \"fragment\"", 0), 0u)
      << text;
  EXPECT_NE(text.find("\"radius\": 2.5"), std::string::npos);
  const Json listed = f.ok("chains_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "Blob & edge");
  EXPECT_EQ(listed[0]["fragment"], frag);
  EXPECT_EQ(listed[0]["blocks"], 2);
  // No partial file may stay behind after a save that worked.
  EXPECT_FALSE(fs::exists(f.dir / "chains" / "Blob _ edge.json.partial"));
}

TEST(ChainSave, RefusesWhatIsNoGroupOfBlocksAndWritesNothing) {
  CommandFixture f;
  for (const Json& bad :
       {Json::array({1, 2}), Json{{"zorq", "graph"}}, Json{{"version", 1}}, Json("fragment"), Json(nullptr)}) {
    EXPECT_EQ(save(f, "x", bad), "not a group of blocks") << bad;
  }
  // The fragment is checked before the folder is made, whereas a missing name is noticed only
  // afterwards.
  EXPECT_FALSE(fs::exists(f.dir / "chains"));
}

TEST(ChainSave, ANamelessChainIsRefusedAfterTheFolderIsMade) {
  CommandFixture f;
  EXPECT_EQ(save(f, " \t ", fragment({"a"})), "give the chain a name");
  EXPECT_TRUE(fs::is_directory(f.dir / "chains"));
  EXPECT_TRUE(fs::is_empty(f.dir / "chains"));
}

TEST(ChainSave, ReplacesAChainOfTheSameNameButNeverOneOfAnotherName) {
  CommandFixture f;
  ASSERT_TRUE(save(f, "A/B", fragment({"one"})).is_null());
  // Trims to the stored name, so it replaces the chain, whose block count goes from 1 to 2.
  ASSERT_TRUE(save(f, " A/B ", fragment({"one", "two"})).is_null());
  Json listed = f.ok("chains_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], "A/B");
  EXPECT_EQ(listed[0]["blocks"], 2);

  // `A/B` and `A_B` both become `A_B.json`. The name stored inside the file decides: another name
  // there means refusal, not replacement.
  EXPECT_EQ(save(f, "A_B", fragment({"three"})),
            "the saved chain “A/B” already uses the file A_B.json; give this chain another name");
  listed = f.ok("chains_list");
  EXPECT_EQ(listed[0]["name"], "A/B") << "the first chain is kept";
  EXPECT_EQ(listed[0]["blocks"], 2);

  // The names differ only after the 80th character, so both are cut to the same file name.
  const std::string long_a = std::string(80, 'q') + "-first";
  const std::string long_b = std::string(80, 'q') + "-second";
  ASSERT_TRUE(save(f, long_a, fragment({"x"})).is_null());
  EXPECT_NE(save(f, long_b, fragment({"y"})).get<std::string>().find("already uses the file"), std::string::npos);

  // A file that is no chain is not a chain to keep.
  zorq::test::write_file(f.dir / "chains" / "junk.json", "{not json");
  EXPECT_TRUE(save(f, "junk", fragment({"z"})).is_null());
}

TEST(ChainSave, ReportsAFolderItCannotMake) {
  CommandFixture f;
  zorq::test::write_file(f.dir / "chains", "a file where the folder should be");
  const std::string r = save(f, "x", fragment({"a"}));
  // Only the start is compared, as the rest is the reason for the failure.
  EXPECT_EQ(r.rfind("cannot create " + (f.dir / "chains").string() + ": ", 0), 0u) << r;
}

TEST(ChainsList, LeavesOutFilesThatAreNoChainsAndSortsByName) {
  CommandFixture f;
  EXPECT_EQ(f.ok("chains_list"), Json::array()) << "no folder yet";
  for (const std::string name : {"beta", "Alpha", "alpha2"}) ASSERT_TRUE(save(f, name, fragment({"n"})).is_null());
  const fs::path dir = f.dir / "chains";
  const std::string body = R"({"fragment":{"zorq":"fragment","nodes":[{"id":"a"},{"id":"b"},{"id":"c"}]}})";
  // Without a name inside, the chain is listed by its file name less the ending.
  zorq::test::write_file(dir / "nameless.json", body);
  // Left out of the list: the ending must be lower-case `.json`.
  zorq::test::write_file(dir / "upper.JSON", R"({"name":"upper","fragment":{"nodes":[]}})");
  zorq::test::write_file(dir / "no-nodes.json", R"({"name":"no nodes","fragment":{"zorq":"fragment"}})");
  zorq::test::write_file(dir / "no-fragment.json", R"({"name":"no fragment"})");
  // Valid JSON after the byte order mark, but the mark in front is enough to leave it out.
  zorq::test::write_file(dir / "bom.json",
                         "\xEF\xBB\xBF"
                         R"({"name":"bom","fragment":{"nodes":[]}})");
  zorq::test::write_file(dir / "broken.json", R"({"name":"broken","fragment":{"nodes":[])");
  // A name that is not a string counts as none, so this too is listed by its file name.
  zorq::test::write_file(dir / "number-name.json", R"({"name":7,"fragment":{"nodes":[]}})");
  fs::create_directories(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);  // would block a plain read

  EXPECT_EQ(listed_names(f), (std::vector<std::string>{"Alpha", "alpha2", "beta", "nameless", "number-name"}));
  for (const auto& c : f.ok("chains_list")) {
    if (c["name"] == "nameless") {
      // Counted from the three nodes in the file, which stores no count itself.
      EXPECT_EQ(c["blocks"], 3);
    }
  }
}

// A file name from another system need not be UTF-8; the list still answers, naming such a
// chain by its file name made readable.
TEST(ChainsList, AFileNameThatIsNoUtf8IsListedLossily) {
  CommandFixture f;
  ASSERT_TRUE(save(f, "kept", fragment({"n"})).is_null());
  const fs::path dir = f.dir / "chains";
  zorq::test::write_file(dir / "caf\xE9-chain.json", R"({"fragment":{"zorq":"fragment","nodes":[{"id":"a"}]}})");
  // The name inside is used, so the unreadable file name never shows.
  zorq::test::write_file(dir / "\xFF.json", R"({"name":"named inside","fragment":{"nodes":[]}})");
  const Reply r = f.call("chains_list");
  ASSERT_TRUE(r.ok) << r.json;
  const Json listed = r.value();
  ASSERT_EQ(listed.size(), 3u) << listed;
  // The single byte 0xE9 is replaced by one U+FFFD and the rest of the name is kept.
  EXPECT_EQ(listed[0]["name"], "caf\uFFFD-chain");
  EXPECT_EQ(listed[0]["blocks"], 1);
  EXPECT_EQ(listed[1]["name"], "kept");
  EXPECT_EQ(listed[2]["name"], "named inside");
}

TEST(ChainDelete, RemovesTheFileOfTheName) {
  CommandFixture f;
  ASSERT_TRUE(save(f, "Blob & edge", fragment({"a"})).is_null());
  // The name is trimmed as on saving, so the leading space still leads to the same file.
  EXPECT_TRUE(f.ok("chain_delete", Json{{"name", " Blob & edge"}}).is_null());
  EXPECT_EQ(f.ok("chains_list"), Json::array());
  const fs::path gone = f.dir / "chains" / "never.json";
  // Deleting a chain that does not exist is an error, not a silent success.
  EXPECT_EQ(f.refused("chain_delete", Json{{"name", "never"}}),
            "cannot remove " + gone.string() + ": No such file or directory");
  EXPECT_EQ(f.refused("chain_delete", Json{{"name", "  "}}), "give the chain a name");
}

}  // namespace
}  // namespace zorq::ipc

/*
 * Tests how model catalogs are parsed, how a folder is matched to an entry, and how an online
 * catalog is fetched. The helpers build JSON text, so that a case states little more than what
 * differs from a good catalog. The offline tests call the parser, the name check and the built-in
 * catalog directly. The online ones put such text on a local HTTPS server and check whether the
 * result is merged with the built-in catalog or replaced by it.
 */
#include "models/catalog.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.h"
#include "models/http.h"
#include "models/https_server.h"
#include "support/test_util.h"

namespace zorq::models {
namespace {

// extra lands just before the closing brace, so it must begin with a comma. Doubled braces make
// fmt print a single one.
std::string entry_json(std::string_view id, std::string_view extra = "") {
  return fmt::format(
      R"({{"id": "{}", "title": "T {}", "block": "ai.detect", "description": "d", "license": "MIT",
          "version": "2", "file": "{}.zip", "size": 10, "sha256": "{}"{}}})",
      id, id, id, std::string(64, 'a'), extra);
}

std::string catalog_json(const std::vector<std::string>& entries, std::string_view base = "https://h/m/") {
  std::string list;
  for (const auto& e : entries) list += (list.empty() ? "" : ",") + e;
  return fmt::format(R"({{"version": 1, "base_url": "{}", "models": [{}]}})", base, list);
}

// Gives "" when the text parses. Exceptions other than Error pass through and fail the test.
std::string error_of(std::string_view text) {
  try {
    parse_model_catalog(text);
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ModelCatalog, ReadsObjectsArraysMarksAndDefaults) {
  // Two byte order marks in front and an unknown key are passed over; the missing unpacked size
  // reads as 0.
  const Catalog c = parse_model_catalog("\xEF\xBB\xBF\xEF\xBB\xBF" + catalog_json({entry_json("a", R"(, "extra": [1])")}));
  ASSERT_EQ(c.models.size(), 1u);
  EXPECT_EQ(c.models[0].id, "a");
  EXPECT_EQ(c.models[0].unpacked, 0u);
  EXPECT_EQ(c.models[0].size, 10u);
  EXPECT_TRUE(c.models[0].published());

  // The array form goes by position: 5 and 7 are the size and the unpacked size, and the empty
  // checksum at the end leaves the entry unpublished.
  const Catalog arr = parse_model_catalog(
      R"([2, "https://x/", [["b", "B", "ai.segment", "d", "L", "3", "f.zip", 5, 7, ""]]])");
  EXPECT_EQ(arr.version, 2u);
  ASSERT_EQ(arr.models.size(), 1u);
  EXPECT_EQ(arr.models[0].unpacked, 7u);
  EXPECT_FALSE(arr.models[0].published());

  EXPECT_TRUE(parse_model_catalog(R"({"version": 9, "base_url": "", "models": []})").models.empty());
}

TEST(ModelCatalog, RefusesDamagedText) {
  const std::vector<std::string> damaged = {
      R"({"base_url": "x", "models": []})",
      R"({"version": 1, "models": []})",
      R"({"version": 1, "base_url": "x"})",
      R"({"version": "1", "base_url": "x", "models": []})",
      R"({"version": 1, "version": 1, "base_url": "x", "models": []})",
      catalog_json({R"({"id": "a", "title": "t", "block": "b", "description": "d", "license": "l", "version": 1,
                        "file": "f", "size": 1, "sha256": ""})"}),
      catalog_json({R"({"id": "a", "title": "t", "block": "b", "description": "d", "license": "l", "version": "1",
                        "file": "f", "sha256": ""})"}),
      catalog_json({entry_json("a", R"(, "size": -1)")}),
      catalog_json({}) + " x",
  };
  for (const auto& text : damaged) {
    const std::string e = error_of(text);
    // rfind at position 0 is a prefix test, so the detail after the colon may vary. Text that
    // parses gives "" and fails here.
    EXPECT_EQ(e.rfind("the model catalog is damaged: ", 0), 0u) << text << " -> " << e;
  }
}

TEST(ModelCatalog, SafeNames) {
  for (std::string id : {"", ".", "..", ".hidden", "a b", "a/b", "a\\b", "caf\xC3\xA9", "a:b"}) {
    EXPECT_FALSE(is_safe_model_name(id)) << id;
  }
  for (std::string id : {"-x", "x.", "a..b", "Ab_9-z", "rfdetr-small"}) EXPECT_TRUE(is_safe_model_name(id)) << id;
  // One bad name refuses the whole catalog, and the first in list order is the one reported.
  EXPECT_EQ(error_of(catalog_json({entry_json("ok"), entry_json("bad one"), entry_json("../x")})),
            "the model catalog has an unsafe model name: bad one");
}

TEST(ModelCatalog, BuiltinIsUnpublishedUntilTheHostServesIt) {
  const Catalog c = builtin_model_catalog();
  EXPECT_EQ(c.version, 1u);
  EXPECT_EQ(c.base_url.rfind("https://", 0), 0u);
  EXPECT_TRUE(c.base_url.ends_with("/models/"));
  ASSERT_EQ(c.models.size(), 1u);
  const Entry& e = c.models[0];
  EXPECT_EQ(e.id, "rfdetr-small");
  EXPECT_EQ(e.title, "RF-DETR Small");
  EXPECT_EQ(e.size, 106117447u);
  EXPECT_EQ(e.unpacked, 127837617u);
  EXPECT_FALSE(e.published());
}

TEST(ModelCatalog, EntryBehindAFolder) {
  const Catalog c = builtin_model_catalog();
  // Blanks around the path, either kind of slash, a trailing slash and a final "/." make no
  // difference; the last folder name decides.
  for (std::string p : {"models/rfdetr-small", "  models\\rfdetr-small/ ", "/x/rfdetr-small/.", "rfdetr-small"}) {
    const Entry* e = catalog_entry_for_folder(c, p, "ai.detect");
    ASSERT_NE(e, nullptr) << p;
    EXPECT_EQ(e->id, "rfdetr-small");
  }
  // Block and letter case must match, and a trailing ".." finds nothing although the id stands in
  // the path.
  EXPECT_EQ(catalog_entry_for_folder(c, "models/rfdetr-small", "ai.segment"), nullptr);
  EXPECT_EQ(catalog_entry_for_folder(c, "models/RFDETR-small", "ai.detect"), nullptr);
  EXPECT_EQ(catalog_entry_for_folder(c, "models/rfdetr-small/..", "ai.detect"), nullptr);
  EXPECT_EQ(catalog_entry_for_folder(c, "", "ai.detect"), nullptr);
  EXPECT_EQ(catalog_entry_for_folder(c, "/", "ai.detect"), nullptr);

  // Both entries have the id, the first with the wrong block; the lookup gives null rather than
  // the fitting second one.
  Catalog twice = c;
  twice.models.insert(twice.models.begin(), c.models[0]);
  twice.models[0].block = "ai.segment";
  EXPECT_EQ(catalog_entry_for_folder(twice, "rfdetr-small", "ai.detect"), nullptr);
}

class OnlineCatalog : public ::testing::Test {
 protected:
  void SetUp() override { set_trusted_ca_for_tests(server.ca_file()); }
  // Takes the test authority away again, so that later tests do not trust it.
  void TearDown() override { set_trusted_ca_for_tests(std::nullopt); }
  test::HttpsServer server;
};

TEST_F(OnlineCatalog, MergesTheBuiltinEntriesItLacks) {
  server.serve_text("/a/catalog.json", catalog_json({entry_json("x"), entry_json("y")}, "https://else/"));
  auto got = fetch_model_catalog(server.url("/a/catalog.json"));
  EXPECT_TRUE(got.online);
  EXPECT_EQ(got.catalog.base_url, "https://else/");
  // x and y keep their places and the built-in entry goes behind them: 2 + 1 = 3.
  ASSERT_EQ(got.catalog.models.size(), 3u);
  EXPECT_EQ(got.catalog.models[2].id, "rfdetr-small");

  server.serve_text("/b/catalog.json", catalog_json({entry_json("x"), entry_json("rfdetr-small")}));
  got = fetch_model_catalog(server.url("/b/catalog.json"));
  ASSERT_EQ(got.catalog.models.size(), 2u);
  // With the same id on both sides the online entry wins, as its title shows, and nothing is
  // added.
  EXPECT_EQ(got.catalog.models[1].title, "T rfdetr-small");

  server.serve_text("/c/catalog.json", catalog_json({}));
  got = fetch_model_catalog(server.url("/c/catalog.json"));
  EXPECT_TRUE(got.online);
  ASSERT_EQ(got.catalog.models.size(), 1u);
}

TEST_F(OnlineCatalog, FallsBackToTheBuiltinOne) {
  server.serve_text("/404/catalog.json", catalog_json({entry_json("x")}), 404);
  server.serve_text("/bad/catalog.json", "{");
  server.serve_text("/unsafe/catalog.json", catalog_json({entry_json("a b")}));
  server.serve_text("/long/catalog.json", std::string(10 * 1024 * 1024 + 1, ' '));
  const Catalog builtin = builtin_model_catalog();
  // One failure per address: a 404 with a good body, broken JSON, an unsafe name, a body of
  // 10,485,761 bytes, and a port where nothing listens. The result must be the built-in catalog
  // with nothing mixed in.
  for (std::string url : {server.url("/404/catalog.json"), server.url("/bad/catalog.json"),
                          server.url("/unsafe/catalog.json"), server.url("/long/catalog.json"),
                          fmt::format("https://127.0.0.1:{}/catalog.json", test::closed_port())}) {
    const auto got = fetch_model_catalog(url);
    EXPECT_FALSE(got.online) << url;
    EXPECT_EQ(got.catalog.base_url, builtin.base_url);
    ASSERT_EQ(got.catalog.models.size(), 1u);
    EXPECT_EQ(got.catalog.models[0].sha256, builtin.models[0].sha256);
  }
}

TEST_F(OnlineCatalog, AServerOutsideTheTrustedAuthorityIsRefused) {
  server.serve_text("/catalog.json", catalog_json({entry_json("x")}));
  // Address and text stay the same for both fetches, so the trusted authority alone decides the
  // result.
  set_trusted_ca_for_tests(std::nullopt);
  EXPECT_FALSE(fetch_model_catalog(server.url("/catalog.json")).online);
  set_trusted_ca_for_tests(server.ca_file());
  EXPECT_TRUE(fetch_model_catalog(server.url("/catalog.json")).online);
}

}  // namespace
}  // namespace zorq::models

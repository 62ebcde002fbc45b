// The product's kind table and how its rows are registered.
#include <gtest/gtest.h>

#include <set>

#include "core/error.h"
#include "nodes/library.h"

namespace zorq::nodes {
namespace {

// Rows are pinned by position as well as by id: 0, 36, 61 and the last. Inserting or moving a row
// ahead of one of these shifts it, so such a change needs the indexes and the size updated
// together.
TEST(KindTable, HoldsTheSeventyEightKindsInRegistrationOrder) {
  const auto table = kind_table();
  // The table must have its full size before going on, because front(), back() and the fixed
  // indexes below would read outside a shorter one.
  ASSERT_EQ(table.size(), 78u);
  EXPECT_EQ(table.front().id, "source.media");
  EXPECT_EQ(table[36].id, "ai.detect");
  EXPECT_EQ(table.back().id, "out.dataset");
  // The set holds views of the ids, not copies. A repeated id makes insert return false in its
  // second member, which names the offending row.
  std::set<std::string_view> ids;
  for (const auto& row : table) {
    EXPECT_TRUE(ids.insert(row.id).second) << row.id;
    EXPECT_FALSE(row.keywords.empty()) << row.id;
    EXPECT_FALSE(row.title.empty()) << row.id;
    // Kind ids start with their category's word ("out" for outputs), but for one measuring
    // block filed under logic.
    const std::string_view prefix = row.id.substr(0, row.id.find('.'));
    const std::string_view want = row.category == NodeCategory::Output ? "out" : category_word(row.category);
    if (row.id != "logic.cell_morphometry") {
      EXPECT_EQ(prefix, want) << row.id;
    }
  }
  // The row excused from the prefix check above is pinned here instead, so the exception stays
  // tied to one place and one category.
  EXPECT_EQ(table[61].id, "logic.cell_morphometry");
  EXPECT_EQ(table[61].category, NodeCategory::Measure);
}

TEST(KindTable, SixteenBitInputsAndTheBatchWord) {
  std::set<std::string_view> raw;
  for (const auto& row : kind_table()) {
    // An empty raw16 means the row declares no such input. Where it is filled, "frames" is the
    // sole value accepted.
    if (!row.raw16.empty()) {
      EXPECT_EQ(row.raw16, "frames");
      raw.insert(row.id);
    }
    if (row.id == "measure.read_code") {
      EXPECT_NE(row.keywords.find("serial number, lot, traceability"), std::string_view::npos);
    }
  }
  // Comparing whole sets fails on a missing kind as well as on an additional one; the order of the
  // ids written here does not matter.
  EXPECT_EQ(raw, (std::set<std::string_view>{"transform.crop", "transform.value_window", "transform.threshold",
                                             "measure.roi_stats", "measure.profile", "out.preview"}));
}

runtime::NodeKind good_kind() {
  return runtime::NodeKind::make(NodeSpec::make("t.one", NodeCategory::Transform, "One", ""), nullptr);
}
// Differs from good_kind() in the title alone, so a row titled "One" disagrees with it in exactly
// one field.
runtime::NodeKind wrong_title() {
  return runtime::NodeKind::make(NodeSpec::make("t.one", NodeCategory::Transform, "Uno", ""), nullptr);
}
bool always_live(const runtime::BuildContext&) { return true; }

TEST(RegisterKinds, AddsKeywordsInputsAndHooksFromTheRow) {
  // The first row fills all but its last hook, and the second has no kind function, so one call
  // covers both set and null fields.
  const KindRow rows[] = {{"t.one", NodeCategory::Transform, "One", "a, b c, d", "frames", &good_kind, &always_live,
                           nullptr},
                          {"t.two", NodeCategory::Transform, "Two", "x", {}, nullptr, nullptr, nullptr}};
  runtime::NodeLibrary lib;
  register_kinds(rows, lib);
  ASSERT_EQ(lib.size(), 1u);  // a row without its block is not registered yet
  const runtime::NodeKind* k = lib.get("t.one");
  ASSERT_NE(k, nullptr);
  // Keywords are split at commas and trimmed, while a space inside a keyword stays: "a, b c, d"
  // gives three entries, not four.
  EXPECT_EQ(k->spec.keyword_list, (std::vector<std::string>{"a", "b c", "d"}));
  EXPECT_EQ(k->raw16_inputs, (std::vector<std::string>{"frames"}));
  EXPECT_TRUE(k->is_live);
  EXPECT_FALSE(k->preflight);
  EXPECT_EQ(lib.specs().at("t.one").to_json()["keywords"], (Json{"a", "b c", "d"}));
}

TEST(RegisterKinds, RefusesDisagreementsAndDuplicates) {
  // Each call starts with an empty library, so a duplicate can come only from the rows passed in.
  // If nothing is thrown the result is an empty string, which matches neither expected message.
  auto bug = [](std::span<const KindRow> rows) {
    runtime::NodeLibrary lib;
    try {
      register_kinds(rows, lib);
    } catch (const Bug& b) {
      return std::string(b.what());
    }
    return std::string();
  };
  const KindRow mismatch[] = {{"t.one", NodeCategory::Transform, "One", "a", {}, &wrong_title, nullptr, nullptr}};
  EXPECT_EQ(bug(mismatch), "the descriptor of `t.one` disagrees with the kind table");
  // Both rows agree with their descriptor, so the first registers normally and the second gets as
  // far as the id clash.
  const KindRow twice[] = {{"t.one", NodeCategory::Transform, "One", "a", {}, &good_kind, nullptr, nullptr},
                           {"t.one", NodeCategory::Transform, "One", "a", {}, &good_kind, nullptr, nullptr}};
  EXPECT_EQ(bug(twice), "node kind registered twice");
}

TEST(NodeLibrary, RegistersEveryTableKindThatHasItsBlock) {
  // The expected size is counted from the table: each row with a kind function adds 1, the others
  // 0. Giving another row its function therefore needs no change here.
  size_t built = 0;
  for (const auto& row : kind_table()) built += row.kind != nullptr;
  EXPECT_EQ(node_library().size(), built);
}

TEST(AiClassify, DescriptorAsTheEditorReadsIt) {
  const Json j = ai_classify_spec().to_json();
  EXPECT_EQ(j["kind"], "ai.classify");
  EXPECT_EQ(j["category"], "ai");
  // Comparing the dumped text also catches an added key or a second port, which looking up single
  // fields would miss.
  EXPECT_EQ(j["inputs"].dump(), R"([{"name":"frames","type":"frame","required":true}])");
  ASSERT_EQ(j["outputs"].size(), 3u);
  EXPECT_EQ(j["outputs"][1]["name"], "detections");
  ASSERT_EQ(j["params"].size(), 3u);
  EXPECT_EQ(j["params"][0]["key"], "model");
  EXPECT_EQ(j["params"][0]["directory"], true);
  EXPECT_EQ(j["params"][1]["hot"], true);
  EXPECT_EQ(j["params"][2]["options"], (Json{"auto", "tensorrt", "cuda", "cpu"}));
  EXPECT_EQ(j["model"].dump(), R"({"param":"model","source":"dataset"})");
}

}  // namespace
}  // namespace zorq::nodes

/*
 * Tests product sets: a folder whose products.json lists several anomaly models by name, each with
 * a path inside the folder and an optional border scale. The fixture saves two models,
 * combine_product_set writes the list, read_product_set loads the models behind it, and
 * update_product_borders changes the scales in the file. Many tests write products.json by hand to
 * reach forms that combining doesn't produce. Since each model has its own threshold, the
 * threshold read back shows which model an entry led to.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "anomaly/product_set.h"
#include "core/error.h"
#include "core/json.h"
#include "support/test_util.h"

namespace zorq::anomaly {
namespace {

namespace fs = std::filesystem;
using zorq::test::read_file;
using zorq::test::TempDir;
using zorq::test::write_file;

// Returns the message of the exception f throws, or an empty string if it returns normally. An
// expected message is never empty, so a call that wrongly succeeds fails the comparison.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Makes the smallest model that can be saved, one cell and one bank row of one value. The
// threshold is also the bank's only value, so both files show which model was loaded. Without
// prints the model can't be part of a set.
AnomalyModel model(float threshold, bool prints = true) {
  AnomalyModel m;
  m.info.backbone = "models/anomaly-resnet18";
  m.info.dims = 1;
  m.info.grid = {1, 1};
  m.info.bank_size = 1;
  m.info.threshold = threshold;
  m.info.created = "2024-01-01T00:00:00Z";
  m.bank = {threshold};
  if (prints) {
    m.info.fingerprints = Fingerprints{1, 0.1f};
    m.fingerprints = {1.0f};
  }
  return m;
}

// Each test starts with models a (threshold 2) and b (threshold 4) inside the set folder but
// without a products.json. dir must stay declared before set, because members are initialised in
// that order and set is built from dir.
class ProductSets : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path set = dir / "set";
  void SetUp() override {
    save_anomaly_model(model(2.0f), set / "a");
    save_anomaly_model(model(4.0f), set / "b");
  }
};

TEST_F(ProductSets, CombineWritesRelativeEntriesAndReadsBack) {
  save_anomaly_model(model(1.0f), set);  // a stale single model in the set folder
  // Both models already lie inside the set, so they are listed where they are instead of being
  // copied. The path "./b" comes out as plain "b", and a border scale of 1 isn't written.
  combine_product_set(set, {{"a", set / "a"}, {"Bolt b", set / "./b"}});
  EXPECT_EQ(read_file(set / "products.json"),
            "{\n  \"family\": \"patchcore-set\",\n  \"version\": 1,\n  \"products\": [\n    {\n      \"name\": \"a\",\n"
            "      \"model\": \"a\"\n    },\n    {\n      \"name\": \"Bolt b\",\n      \"model\": \"b\"\n    }\n  ]\n}");
  for (const char* stale : {"model.json", "bank.bin", "fingerprints.bin"}) EXPECT_FALSE(fs::exists(set / stale)) << stale;
  const auto products = read_product_set(set);
  ASSERT_EQ(products.size(), 2u);
  EXPECT_EQ(products[1].name, "Bolt b");
  EXPECT_EQ(products[1].model.info.threshold, 4.0f);
  EXPECT_EQ(products[1].model.bank, std::vector<float>{4.0f});
}

TEST_F(ProductSets, ModelsFromElsewhereAreCopiedInAndTheSetStaysWhole) {
  const fs::path outside = dir / "elsewhere" / "cup-anomaly";
  save_anomaly_model(model(3.0f), outside);
  combine_product_set(set, {{"a", set / "a"}, {"cup", outside}});
  const SetFile file = parse_set_file(read_file(set / "products.json"));
  ASSERT_EQ(file.products.size(), 2u);
  // The copy is named after the product, cup, and not after its source folder cup-anomaly.
  EXPECT_EQ(file.products[1].model, "cup");
  // With the source gone, the next read can only succeed from the copy inside the set.
  fs::remove_all(dir / "elsewhere");
  EXPECT_EQ(read_product_set(set).at(1).model.info.threshold, 3.0f);

  // Combined again from a model trained anew, the copy is replaced whole.
  save_anomaly_model(model(5.0f), outside);
  combine_product_set(set, {{"a", set / "a"}, {"cup", outside}});
  EXPECT_EQ(read_product_set(set).at(1).model.info.threshold, 5.0f);

  // A whole path that leads into the set reads like the relative one.
  write_file(set / "products.json", "{\"family\": \"patchcore-set\", \"version\": 1, \"products\": [{\"name\": \"a\", "
                                    "\"model\": " + Json((set / "cup").string()).dump() + "}]}");
  // The entry is called a but its path leads to cup. The threshold 5 instead of 2 shows that the
  // path picks the model, not the name.
  EXPECT_EQ(read_product_set(set).at(0).model.info.threshold, 5.0f);
}

TEST_F(ProductSets, FolderWithoutProductsFileIsOneModel) {
  const auto one = read_product_set(set / "a");
  ASSERT_EQ(one.size(), 1u);
  // A lone model folder gives one product with an empty name.
  EXPECT_EQ(one[0].name, "");
  fs::create_directories(set / "b" / "products.json");  // a folder of that name does not count
  EXPECT_EQ(read_product_set(set / "b").size(), 1u);
}

TEST_F(ProductSets, BorderScalesAreClampedAndArraysAccepted) {
  // An entry may be an object or an array of name, model and scale. The scale multiplies the
  // model's threshold after being held between 0.05 and 20: 0.01 becomes 0.05 and gives 2 × 0.05 =
  // 0.1, while 50 becomes 20 and gives 4 × 20 = 80.
  write_file(set / "products.json",
             "\xEF\xBB\xBF{\"products\": [{\"name\": \"a\", \"model\": \"a\", \"border_scale\": 0.01, \"x\": 1}, "
             "[\"b\", \"b\", 50]], \"version\": 0, \"family\": \"patchcore-set\"}");
  const auto p = read_product_set(set);
  EXPECT_FLOAT_EQ(p[0].model.info.threshold, 2.0f * 0.05f);
  EXPECT_FLOAT_EQ(p[1].model.info.threshold, 4.0f * 20.0f);
  // The whole file may be an array as well, in the order family, version, products. A missing
  // scale reads as 1, and a scale of 1 is left out again when written.
  const SetFile f = parse_set_file("[\"patchcore-set\", 1, [[\"a\", \"a\"]]]");
  EXPECT_EQ(f.products.at(0).border_scale, 1.0f);
  EXPECT_EQ(set_file_text(f).find("border_scale"), std::string::npos);
}

TEST_F(ProductSets, RefusesDamagedSets) {
  struct Case {
    std::string text;
    std::string message;  // {set} and {file} stand for the folder and products.json
  };
  // "../set/a" would lead back to a model inside the set and is still refused, so the ".." itself
  // counts and not where the path ends. A backslash after ".." is treated the same way, and the
  // message shows that entry in escaped form, with the backslash doubled.
  const std::vector<Case> cases = {
      {"{\"family\": \"patchcore-set\", \"version\": 1}", "{file} is damaged: missing field `products`"},
      {"{\"family\": \"patchcore-set\", \"family\": \"x\", \"version\": 1, \"products\": []}",
       "{file} is damaged: duplicate field `family`"},
      {"{\"family\": \"patchcore\", \"version\": 1, \"products\": []}", "{file} is not a product set"},
      {"{\"family\": \"patchcore-set\", \"version\": 2, \"products\": []}",
       "{set} was made by a newer ZORQ; update ZORQ to use it"},
      {"{\"family\": \"patchcore-set\", \"version\": 1, \"products\": []}", "{file} lists no products"},
      {"{\"family\": \"patchcore-set\", \"version\": 1, \"products\": [{\"name\": \"c\", \"model\": \"c\"}]}",
       "product c: no anomaly model in {set}/c (missing model.json)"},
      {"\xff", "cannot read {file}"},
      // Entries stay inside the set's folder.
      {"{\"family\": \"patchcore-set\", \"version\": 1, \"products\": [{\"name\": \"a\", \"model\": \"../set/a\"}]}",
       "product a: \"../set/a\" points outside the product set {set}"},
      {"{\"family\": \"patchcore-set\", \"version\": 1, \"products\": [{\"name\": \"a\", \"model\": \"{set}/../x\"}]}",
       "product a: \"{set}/../x\" points outside the product set {set}"},
      {"{\"family\": \"patchcore-set\", \"version\": 1, \"products\": [{\"name\": \"a\", \"model\": \"a/../../x\"}]}",
       "product a: \"a/../../x\" points outside the product set {set}"},
      {"{\"family\": \"patchcore-set\", \"version\": 1, \"products\": [{\"name\": \"a\", \"model\": \"..\\\\x\"}]}",
       "product a: \"..\\\\x\" points outside the product set {set}"},
  };
  // Used on the JSON text as well as on the message, because one case needs the set's full path
  // inside its model entry.
  auto fill = [&](std::string s) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{file}", (set / "products.json").string()},
                              {"{set}", set.string()}})
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
  };
  for (const Case& c : cases) {
    write_file(set / "products.json", fill(c.text));
    const std::string err = error_of([&] { read_product_set(set); });
    EXPECT_EQ(err.rfind(fill(c.message), 0), 0u) << c.text << "\n" << err;
  }
}

TEST_F(ProductSets, CombineRefusesBadProducts) {
  const fs::path outside = dir / "elsewhere";
  save_anomaly_model(model(1.0f), outside);
  // This model has no fingerprints, which is what the case "old" below is refused for.
  save_anomaly_model(model(1.0f, false), set / "old");
  struct Case {
    std::vector<std::pair<std::string, fs::path>> products;
    std::string message;
  };
  // Names are compared without regard to case, and the message gives the later spelling. In the
  // last case the outside model would be copied to the folder named after product a, but that
  // folder holds the model listed as product b.
  const std::vector<Case> cases = {
      {{{"a", set / "a"}}, "a product set needs at least two products"},
      {{{"Cap", set / "a"}, {"cap", set / "b"}}, "two products are called cap"},
      {{{" a", set / "a"}, {"b", set / "b"}}, "\" a\" can't be a product name"},
      {{{"a/b", set / "a"}, {"b", set / "b"}}, "\"a/b\" can't be a product name"},
      {{{"..", set / "a"}, {"b", set / "b"}}, "\"..\" can't be a product name"},
      {{{"a", set / "a"}, {"c", set / "c"}}, "product c: no anomaly model in " + (set / "c").string()},
      {{{"a", set / "a"}, {"old", set / "old"}},
       "product old was trained by an older ZORQ and can't be told apart from the others; train it again"},
      {{{"a", outside}, {"b", set / "a"}},
       "product a: copying it into " + (set / "a").string() + " would replace the model of product b; rename one of them"},
  };
  for (const Case& c : cases) {
    const std::string err = error_of([&] { combine_product_set(set, c.products); });
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.message << "\n" << err;
    // The fixture writes no products.json, so finding one here would mean that a refused call had
    // written it.
    EXPECT_FALSE(fs::exists(set / "products.json"));
  }
}

TEST_F(ProductSets, BordersMoveTheScaleOnTheBlocksScale) {
  combine_product_set(set, {{"a", set / "a"}, {"b", set / "b"}});
  // Each border multiplies the scale by border / 0.5. A border of 0.5 therefore changes nothing,
  // and the product isn't named in the result.
  EXPECT_TRUE(update_product_borders(set, {{"a", 0.5f}}).empty());
  // a goes from 1 to 0.995 / 0.5 = 1.99. b is given twice and the second change builds on the
  // first: 1 × 1.5 × 1.5 = 2.25, and its name is returned twice.
  EXPECT_EQ(update_product_borders(set, {{"a", 0.995f}, {"b", 0.75f}, {"b", 0.75f}}),
            (std::vector<std::string>{"a", "b", "b"}));
  auto scales = [&] {
    const SetFile f = parse_set_file(read_file(set / "products.json"));
    return std::vector<float>{f.products[0].border_scale, f.products[1].border_scale};
  };
  EXPECT_EQ(scales(), (std::vector<float>{1.99f, 2.25f}));
  const std::string before = read_file(set / "products.json");
  EXPECT_EQ(error_of([&] { update_product_borders(set, {{"a", 1.0f}}); }), "the border for a (1) must be between 0 and 1");
  EXPECT_EQ(error_of([&] { update_product_borders(set, {{"a", 0.0f}}); }), "the border for a (0) must be between 0 and 1");
  // The border for a is valid, but the unknown z stops the whole update. The comparison with the
  // earlier text below shows that a wasn't changed either.
  EXPECT_EQ(error_of([&] { update_product_borders(set, {{"a", 0.6f}, {"z", 0.6f}}); }), "the product set has no product z");
  EXPECT_EQ(read_file(set / "products.json"), before);
  EXPECT_EQ(error_of([&] { update_product_borders(set / "a", {{"a", 0.6f}}); }),
            (set / "a").string() + " is not a product set (no products.json)");

  // Up to 20; a newer version is kept as it is.
  write_file(set / "products.json", "{\"family\": \"patchcore-set\", \"version\": 2, \"products\": "
                                    "[{\"name\": \"a\", \"model\": \"a\", \"border_scale\": 15}]}");
  // 15 × 0.9 / 0.5 would be 27, so the scale stops at 20. Version 2 is refused when the models are
  // read, yet borders can be changed in such a file and its version number stays.
  EXPECT_EQ(update_product_borders(set, {{"a", 0.9f}}), std::vector<std::string>{"a"});
  const SetFile f = parse_set_file(read_file(set / "products.json"));
  EXPECT_EQ(f.version, 2u);
  EXPECT_EQ(f.products[0].border_scale, 20.0f);
  EXPECT_EQ(read_file(set / "products.json").back(), '}');
}

}  // namespace
}  // namespace zorq::anomaly

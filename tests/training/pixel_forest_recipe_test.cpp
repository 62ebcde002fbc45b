// The built-in pixel classifier recipe through the recipe runner: real picture/mask pairs in,
// a loadable forest and the run's record out.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "classifiers/forest.h"
#include "media/picture_writer.h"
#include "support/test_util.h"
#include "training/recipe_runner.h"
#include "training/recipes.h"

namespace zorq::training {
namespace {

namespace fs = std::filesystem;

// Draws three picture/mask pairs, trains the shipped pixel-forest recipe on them through
// run_training_recipe, then checks the returned record, loads the forest from the result folder
// and looks at the first event sent.
TEST(PixelForestRecipe, TrainsThroughTheRunner) {
  test::TempDir tmp;
  const fs::path pics = tmp / "pics";
  fs::create_directories(pics);
  for (int n = 1; n <= 3; ++n) {
    std::vector<uint8_t> rgb(32 * 24 * 3), mask(32 * 24 * 3);
    for (size_t i = 0; i < 32 * 24; ++i) {
      // For n = 1 the marked block is columns 0 to 8 and rows 7 to 23, 9 x 17 = 153 of the 768
      // pixels; each further picture widens it by one column.
      const bool in = (i % 32) < size_t(8 + n) && (i / 32) > 6;
      for (int c = 0; c < 3; ++c) {
        // Inside values stay in 180..219 and outside ones in 60..99, so brightness alone separates
        // the classes and no sum overflows a byte.
        rgb[i * 3 + c] = uint8_t((in ? 180 : 60) + (i * 7 + size_t(c) * 13) % 40);
        mask[i * 3 + c] = in ? 255 : 0;
      }
    }
    media::save_picture(pics / ("p" + std::to_string(n) + ".png"), {rgb, 32, 24});
    media::save_picture(pics / ("m" + std::to_string(n) + ".png"), {mask, 32, 24});
  }
  // The shipped recipe, with its own defaults for what the settings leave out.
  const Recipe recipe = read_recipe(fs::path(ZORQ_SOURCE_DIR) / "resources/training/recipes/pixel-forest", "built-in");
  std::atomic<bool> cancel{false};
  std::vector<std::string> events;
  RecipeRunArgs a;
  a.recipe = &recipe;
  a.settings = Json{{"folder", pics.string()}, {"images", "p*.png"}, {"masks", "m*.png"}, {"scales", "1"},
                    {"samples", 50}, {"trees", 4}, {"validation", 1}};
  a.settings_folder = tmp.path();
  a.out = tmp / "forest";
  a.work = tmp / "work";
  // No uv exists here, so a run that tried to make a Python environment could not succeed.
  a.env.uv = "/no/such/uv";
  a.on_event = [&](const Event& e) { events.push_back(event_to_json(e)); };
  a.cancel = &cancel;
  const RecipeRun run = run_training_recipe(a);
  EXPECT_EQ(run.summary["Trees"], 4);
  // Three pairs less the one held back by "validation" leave two to train on; the held-back pair
  // gives the F1 below.
  EXPECT_EQ(run.summary["Training images"], 2);
  EXPECT_TRUE(run.metrics.contains("Held-back F1"));
  EXPECT_EQ(classifiers::load_pixel_forest(tmp / "forest").trees.size(), 4u);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), R"({"event":"status","message":"Computing features"})");
}

}  // namespace
}  // namespace zorq::training

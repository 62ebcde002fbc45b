/*
 * Runs the augment_preview command on a small picture written under the fixture's projects folder
 * and checks the reply or the refusal text. The arguments go in as JSON, and a reply carries the
 * chosen picture's path and a list of tiles with embedded JPEG images.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "imaging/preview.h"
#include "ipc/fixture.h"
#include "media/picture_writer.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;

void write_picture(const fs::path& p, uint32_t w, uint32_t h) {
  imaging::RgbImage img;
  img.width = w;
  img.height = h;
  // Three bytes per pixel, all the same grey.
  img.pixels.assign(size_t(w) * h * 3, 120);
  const auto bytes = media::encode_picture_for(p, img);
  fs::create_directories(p.parent_path());
  zorq::test::write_file(p, std::string(bytes.begin(), bytes.end()));
}

Json preview_args(const std::string& source, const std::string& spec, int64_t count, uint64_t seed) {
  return Json{{"source", source}, {"spec", spec}, {"count", count}, {"seed", seed}};
}

TEST(AugmentPreviewCommand, CapsTheCountAndRepliesDataUrls) {
  CommandFixture f;
  write_picture(f.dir / "projects" / "shots" / "a.png", 64, 40);
  struct Case {
    int64_t count;
    size_t tiles;
  };
  // The unchanged picture comes first, so a count of 7 gives 8 tiles and 0 still gives 1; 100 is
  // cut to 24 changed tiles, 25 in all.
  for (const auto& c : {Case{0, 1}, Case{7, 8}, Case{100, 25}}) {
    const Json j = f.ok("augment_preview", preview_args("  shots ", "flip; rotate=10", c.count, 3));
    EXPECT_EQ(j.begin().key(), "picture");
    EXPECT_EQ(j["picture"], (f.dir / "projects" / "shots" / "a.png").string());
    ASSERT_EQ(j["tiles"].size(), c.tiles) << c.count;
    EXPECT_EQ(j["tiles"][0]["note"], "as it is");
    // Searching back from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(j["tiles"][0]["image"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
  }
  // Equal seeds must give equal replies, image data included.
  EXPECT_EQ(f.ok("augment_preview", preview_args("shots", "rotate=30", 3, 8)),
            f.ok("augment_preview", preview_args("shots", "rotate=30", 3, 8)));
}

TEST(AugmentPreviewCommand, RefusesABadSpecBeforeLookingAtTheSource) {
  CommandFixture f;
  // Both the spec and the source are bad here, so the text shows which is checked first.
  EXPECT_EQ(f.refused("augment_preview", preview_args("nowhere", "sharpen=1", 1, 1)).get<std::string>().rfind(
                "`sharpen` is not a change ZORQ knows", 0),
            0u);
  EXPECT_EQ(f.refused("augment_preview", preview_args("nowhere", "flip", 1, 1)),
            (f.dir / "projects" / "nowhere").string() + " doesn't exist");
}

}  // namespace
}  // namespace zorq::ipc

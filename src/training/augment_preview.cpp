/*
 * Renders sample tiles that show what an augmentation setting does to one picture. The picture
 * comes from a file, a readable dataset or a plain folder; only a dataset also supplies boxes. It
 * is brought to three channels once, and each tile then goes through the same steps: augment at
 * full size, move the boxes along, shrink, draw the outlines and encode. The first tile is the
 * unchanged picture, for comparison.
 */
#include "training/augment_preview.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "datasets/dataset.h"
#include "imaging/preview.h"
#include "imaging/resample.h"
#include "media/pictures.h"

namespace zorq::training {
namespace fs = std::filesystem;
namespace {

struct Chosen {
  fs::path picture;
  std::vector<imaging::AugmentBox> boxes;
};

// Looks at the last dot only and ignores case: "a.b.PNG" counts, while ".png" is a hidden file
// without an extension.
bool has_picture_extension(const fs::path& file) {
  const std::string name = file.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "bmp" || ext == "tif" || ext == "tiff";
}

// An unreadable manifest gives nothing, and the caller tries a plain folder. Once the manifest has
// been read, later errors reach the user, since falling back would hide a broken dataset. A Bug is
// passed on in either case.
std::optional<Chosen> from_dataset(const fs::path& dir) {
  try {
    datasets::read_dataset_manifest(dir);
  } catch (const Bug&) {
    throw;
  } catch (const std::exception&) {
    return std::nullopt;  // not a dataset we can read: a plain folder
  }
  const datasets::Dataset opened = datasets::open_dataset(dir);
  if (opened.entries.empty()) throw Error("the dataset has no pictures yet");
  const datasets::DatasetEntry* pick = nullptr;
  // Takes the first reviewed picture with boxes, else the first with boxes, else the first of all,
  // so that the preview shows boxes whenever the dataset has some.
  for (const auto& e : opened.entries)
    if (e.record.reviewed && !e.record.boxes.empty()) {
      pick = &e;
      break;
    }
  if (!pick)
    for (const auto& e : opened.entries)
      if (!e.record.boxes.empty()) {
        pick = &e;
        break;
      }
  if (!pick) pick = &opened.entries.front();
  Chosen c;
  c.picture = datasets::dataset_picture_path(dir, pick->id);
  for (const auto& b : pick->record.boxes) c.boxes.push_back({b.x1, b.y1, b.x2, b.y2});
  return c;
}

Chosen from_folder(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error(fmt::format("cannot read {}", display_path(dir)), std::system_error(ec));
  // Stepping with an error code does not throw; a failure midway ends the listing, and the
  // pictures found until then are used.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || type_ec) continue;
    if (has_picture_extension(it->path())) files.push_back(it->path());
  }
  if (files.empty()) throw Error(fmt::format("no pictures in {}", display_path(dir)));
  // Byte order of UTF-8 names is code point order: capitals before small letters.
  return {*std::min_element(files.begin(), files.end(),
                            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); }),
          {}};
}

Chosen choose(const fs::path& source) {
  std::error_code ec;
  const auto status = fs::status(source, ec);
  // A file named directly is taken whatever its extension; one that cannot be decoded is left for
  // the reading step to report.
  if (fs::is_regular_file(status)) return {source, {}};
  if (!fs::is_directory(status)) throw Error(fmt::format("{} doesn't exist", display_path(source)));
  if (auto c = from_dataset(source)) return *c;
  return from_folder(source);
}

// Three channels are copied as they are. With fewer, the first sample is repeated as grey; with
// more, those after the third are dropped.
std::vector<uint8_t> as_rgb(const media::Picture8& pic) {
  const unsigned ch = media::channel_count(pic.layout);
  const size_t pixels = size_t(pic.width) * pic.height;
  if (ch == 3) return {pic.samples.begin(), pic.samples.end()};
  std::vector<uint8_t> rgb(pixels * 3);
  for (size_t i = 0; i < pixels; ++i) {
    const uint8_t* s = pic.samples.data() + i * ch;
    rgb[i * 3] = s[0];
    rgb[i * 3 + 1] = ch >= 3 ? s[1] : s[0];
    rgb[i * 3 + 2] = ch >= 3 ? s[2] : s[0];
  }
  return rgb;
}

// A rectangle outline n pixels wide, in the box colour.
void draw_box(imaging::RgbImage& tile, const imaging::AugmentBox& box, double s) {
  const int64_t w = tile.width, h = tile.height;
  const auto cut = [](double v, int64_t hi) { return std::clamp<int64_t>(int64_t(v), 0, hi); };
  // The far edges are exclusive, hence the minus one. A box from x = 10 to 50 at scale 0.5 covers
  // the pixels 5 to 24, which is 20 wide.
  const int64_t left = cut(box.x1 * s, w - 1), top = cut(box.y1 * s, h - 1);
  const int64_t right = cut(box.x2 * s - 1.0, w - 1), bottom = cut(box.y2 * s - 1.0, h - 1);
  // A box can shrink to nothing: x from 10 to 11 at scale 0.5 gives left 5 and right 4, and no
  // outline is drawn.
  if (bottom < top || right < left) return;
  // The line grows with the tile: 640 / 200 gives 3 pixels, and small tiles get at least 1.
  const int64_t n = std::max<int64_t>(1, std::max(w, h) / 200);
  const auto paint = [&](int64_t x, int64_t y) {
    // On a box narrower than the line, the side strokes would run past the opposite edge.
    if (x < left || x > right) return;
    uint8_t* p = tile.pixels.data() + (size_t(y) * size_t(w) + size_t(x)) * 3;
    p[0] = 255;
    p[1] = 210;
    p[2] = 0;
  };
  for (int64_t y = top; y <= bottom; ++y) {
    // The first and last n rows are filled across; the rows between get n pixels at each side.
    if (y < top + n || y > bottom - n) {
      for (int64_t x = left; x <= right; ++x) paint(x, y);
    } else {
      for (int64_t k = 0; k < n; ++k) {
        paint(left + k, y);
        paint(right - k, y);
      }
    }
  }
}

}  // namespace

// Returns count + 1 tiles, the unchanged picture first.
AugmentPreviewPictures augment_preview_pictures(const fs::path& source, const imaging::AugmentSpec& spec,
                                                uint64_t count, uint64_t seed, uint32_t tile_size) {
  const Chosen chosen = choose(source);
  const media::Picture8 pic = media::read_picture(chosen.picture);
  const bool is_rgb = media::channel_count(pic.layout) == 3;
  const std::vector<uint8_t> converted = is_rgb ? std::vector<uint8_t>{} : as_rgb(pic);
  // Only a view: `pic` or `converted` owns the samples and has to live as long as the loop. A
  // picture that already has three channels is not copied.
  const std::span<const uint8_t> rgb =
      is_rgb ? std::span<const uint8_t>(pic.samples) : std::span<const uint8_t>(converted);

  AugmentPreviewPictures result;
  result.picture = chosen.picture;
  uint64_t state = imaging::augment_state(seed);
  imaging::AugmentedPicture changed;  // one full-size buffer for every tile
  for (uint64_t t = 0; t <= count; ++t) {
    // The first tile makes no draw, so the random sequence begins with the second.
    const imaging::Augmentation aug = t == 0 ? imaging::Augmentation{} : imaging::draw_augmentation(spec, state);
    imaging::augment_picture_into(aug, rgb, pic.width, pic.height, 3, changed);
    std::vector<imaging::AugmentBox> kept;
    for (const auto& b : chosen.boxes)
      if (auto moved = imaging::augment_boxes(aug, b, pic.width, pic.height)) kept.push_back(*moved);

    // Capped at 1, so small pictures are not enlarged. 1920 x 1080 with a tile size of 480 gives
    // 0.25 and a tile of 480 x 270.
    const double s = std::min(1.0, double(tile_size) / double(std::max(changed.width, changed.height)));
    imaging::RgbImage tile;
    if (s < 1.0) {
      // Rounding could bring the short side of a very long picture to 0; it stays at least 1.
      const auto side = [&](uint32_t v) { return uint32_t(std::max(1.0, std::round(double(v) * s))); };
      // The bytes are lent to `full` and handed back after resizing, so the large buffer is
      // neither copied nor allocated again for the next tile.
      imaging::RgbImage full{std::move(changed.bytes), changed.width, changed.height};
      tile = imaging::resize_triangle(full, side(changed.width), side(changed.height));
      changed.bytes = std::move(full.pixels);
    } else {
      // Copied and not moved, because outlines are drawn on the tile and the buffer is used again.
      tile = {changed.bytes, changed.width, changed.height};
    }
    for (const auto& b : kept) draw_box(tile, b, s);

    std::string note = t == 0 ? "as it is" : imaging::describe_augmentation(aug);
    // With 3 boxes of which 1 was kept, the note says that 2 of 3 left the picture.
    if (!chosen.boxes.empty() && kept.size() < chosen.boxes.size())
      note += fmt::format(" ({} of {} left the picture)", chosen.boxes.size() - kept.size(),
                          count_text(chosen.boxes.size(), "box", "boxes"));
    result.tiles.push_back({imaging::encode_jpeg(tile, 85), std::move(note)});
  }
  return result;
}

}  // namespace zorq::training

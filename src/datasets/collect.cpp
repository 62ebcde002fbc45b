#include "datasets/collect.h"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"
#include "core/json.h"
#include "core/pool.h"
#include "core/util.h"
#include "imaging/resample.h"
#include "media/picture_writer.h"
#include "media/pictures.h"

namespace zorq::datasets {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kThumbnailLimit = 64ull << 20;

bool name_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

void create_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw Error("cannot create " + display_path(path), Error(ec.message()));
}

std::string_view as_text(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

imaging::RgbImage picture_rgb(const media::Picture8& picture) {
  imaging::RgbImage out;
  out.width = picture.width;
  out.height = picture.height;
  const size_t n = size_t(picture.width) * picture.height;
  const unsigned channels = media::channel_count(picture.layout);
  out.pixels.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* s = picture.samples.data() + i * channels;
    uint8_t* d = out.pixels.data() + i * 3;
    if (channels >= 3) {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    } else {
      d[0] = d[1] = d[2] = s[0];
    }
  }
  return out;
}

std::string file_name_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t len = utf8_sequence(text, i, cp);
    if (len == 0) len = 1;  // a stray byte counts as one character
    const char c = text[i];
    const bool keep = len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    out += keep ? c : '_';
    i += len;
  }
  return out;
}

bool picture_id_taken(const fs::path& dir, bool lossless, std::string_view id) {
  if (name_exists(dir / fmt::format("labels/{}.json", id))) return true;
  return name_exists(dir / fmt::format("images/{}.{}", id, lossless ? "png" : "jpg"));
}

namespace {

uint32_t thumbnail_height(uint32_t width, uint32_t height) {
  return uint32_t(std::max<uint64_t>(1, uint64_t(height) * THUMBNAIL_WIDTH / width));
}

// Threads for remaking one thumbnail: one per 2^20 picture pixels (some 0.6 ms of shrinking).
// Thumbnails are asked for a page at a time, so a small picture's woken workers would only
// take chunks from threads that are busy with pictures of their own, and spin afterwards.
constexpr size_t kPicturePixelsPerThread = size_t(1) << 20;

// The thumbnail of a picture read from its file. RGB and RGBA samples are shrunk where they
// lie (as picture_rgb would give them): a full-size copy would cost a pass through memory and
// fresh pages for every picture.
std::vector<uint8_t> picture_thumbnail(media::Picture8 picture) {
  const unsigned channels = media::channel_count(picture.layout);
  if (channels < 3 || picture.width <= THUMBNAIL_WIDTH) return make_thumbnail(picture_rgb(picture));
  const uint32_t width = picture.width, height = picture.height;
  const Frame frame = Frame::make("", 0, width, height, size_t(width) * channels,
                                  channels == 4 ? PixelFormat::Rgba8 : PixelFormat::Rgb8,
                                  own_pixels(std::move(picture.samples)));
  return imaging::encode_jpeg(imaging::render_resized(frame, THUMBNAIL_WIDTH, thumbnail_height(width, height)), 80);
}

}  // namespace

std::vector<uint8_t> make_thumbnail(const imaging::RgbImage& picture) {
  if (picture.width <= THUMBNAIL_WIDTH) return imaging::encode_jpeg(picture, 80);
  return imaging::encode_jpeg(
      imaging::resize_triangle(picture, THUMBNAIL_WIDTH, thumbnail_height(picture.width, picture.height)), 80);
}

DatasetWriter open_or_create_dataset(const fs::path& folder) {
  const auto lock = lock_dataset_folder(folder);
  if (name_exists(folder / "dataset.json")) {
    read_dataset_manifest(folder);
  } else {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (!ec && it != fs::directory_iterator())
      throw Error(fmt::format(
          "{} already has files in it and is not an ZORQ dataset (no dataset.json); choose an empty or new folder",
          display_path(folder)));
    create_folder(folder);
    write_dataset_manifest(folder, dataset::Manifest{"zorq-dataset", 1,
                                                     utc_timestamp(std::chrono::system_clock::now()), {}});
  }
  for (const char* sub : {"images", "labels", "thumbs"}) create_folder(folder / sub);
  settle_dataset_adds(folder);
  return DatasetWriter{folder, read_label_folder(folder).size()};
}

DatasetEntry add_dataset_picture(DatasetWriter& writer, const Frame& frame, const std::vector<LabelBox>& boxes,
                                 std::string_view node, std::string_view reason, bool lossless, uint8_t quality) {
  const auto now = std::chrono::system_clock::now();
  const std::string_view source = frame.source ? std::string_view(*frame.source) : std::string_view();
  const std::string base = fmt::format("{}_{}_{:06}", utc_file_stamp(now), file_name_safe(source), frame.seq);

  // Encoding takes the time; it happens before the folder is locked.
  const imaging::RgbImage rgb = imaging::render_preview(frame, {}, false, 0);
  const std::vector<uint8_t> picture = lossless ? media::encode_png(rgb) : imaging::encode_jpeg(rgb, quality);
  const std::vector<uint8_t> thumbnail = make_thumbnail(rgb);

  dataset::Record record;
  record.width = frame.width;
  record.height = frame.height;
  record.source = std::string(source);
  record.frame = frame.seq;
  if (frame.picture_name) record.name = std::string(*frame.picture_name);
  if (frame.media_pts) record.video_s = double(std::llround(double(*frame.media_pts) / 1e6)) / 1000.0;
  record.time = utc_timestamp(now);
  record.node = std::string(node);
  record.reason = std::string(reason);
  record.boxes = boxes;

  // Choosing the id and writing its files is one step for every writer in this process, so
  // no two of them take the same id.
  const auto lock = lock_dataset_folder(writer.folder);
  std::string id = base;
  for (uint64_t n = 2; picture_id_taken(writer.folder, lossless, id); ++n) id = fmt::format("{}-{}", base, n);
  const std::string ext = lossless ? "png" : "jpg";
  record.image = fmt::format("images/{}.{}", id, ext);
  // The picture and its record appear together or not at all: the files wait under marked
  // names until the record is written, and settle_dataset_adds finishes or drops a killed add.
  const fs::path files[] = {writer.folder / record.image, writer.folder / fmt::format("thumbs/{}.jpg", id)};
  const std::string_view bytes[] = {as_text(picture), as_text(thumbnail)};
  try {
    for (size_t i = 0; i < 2; ++i) {
      const fs::path marked = adding_path(files[i]);
      context_cannot_write(files[i], [&] { replace_file(marked, partial_path(marked), bytes[i]); });
      write_step("written");
    }
    write_picture_label(writer.folder, id, record,
                        adding_path(atomic_partial_path(writer.folder / fmt::format("labels/{}.json", id))));
  } catch (...) {
    std::error_code ec;
    for (const fs::path& file : files) fs::remove(adding_path(file), ec);
    throw;
  }
  write_step("recorded");
  for (const fs::path& file : files) {
    context_cannot_write(file, [&] { fs::rename(adding_path(file), file); });
    sync_folder(file.parent_path());
    write_step("placed");
  }
  ++writer.count;
  return DatasetEntry{std::move(id), std::move(record)};
}

std::vector<uint8_t> dataset_thumbnail_bytes(const fs::path& dir, std::string_view id) {
  check_picture_id(id);
  const fs::path file = dir / fmt::format("thumbs/{}.jpg", id);
  try {
    const std::string bytes = read_file_bytes(file, kThumbnailLimit);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    // missing or unreadable: made again from the picture below
  }
  const fs::path picture = dataset_picture_path(dir, id);
  media::Picture8 read = media::read_picture(picture);
  const LoopThreads threads(chunk_count(size_t(read.width) * read.height, kPicturePixelsPerThread));
  const std::vector<uint8_t> thumbnail = picture_thumbnail(std::move(read));
  try {
    create_folder(dir / "thumbs");
    write_file_atomically(file, as_text(thumbnail));
  } catch (const std::exception&) {
    // a thumbnail that cannot be stored is still shown
  }
  return thumbnail;
}

}  // namespace zorq::datasets

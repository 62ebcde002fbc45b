#pragma once
// What the tests give the real program and read back from it: a folder of pictures, the frames
// of a recording it made, and how it ended.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "app/studio_process.h"
#include "imaging/preview.h"
#include "media/capture.h"
#include "support/test_util.h"

namespace zorq::test {

inline testing::AssertionResult exited_cleanly(StudioProcess& p) {
  const auto status = p.wait_exit();
  if (!status) return testing::AssertionFailure() << "still running";
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "exit status " << *status << "; stderr:\n" << p.stderr_text();
}

// `count` JPEG pictures of 64x48, p0.jpg on, each a shade darker than the next.
inline void write_pictures(const std::filesystem::path& folder, int count) {
  std::filesystem::create_directories(folder);
  for (int i = 0; i < count; ++i) {
    imaging::RgbImage img;
    img.width = 64;
    img.height = 48;
    img.pixels.assign(size_t(64) * 48 * 3, uint8_t(40 * i));
    const auto jpeg = imaging::encode_jpeg(img, 90);
    write_file(folder / ("p" + std::to_string(i) + ".jpg"), std::string(jpeg.begin(), jpeg.end()));
  }
}

// The frames a player gets from the file; 0 when it is missing or cannot be played.
inline uint64_t recorded_frames(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return 0;
  try {
    auto capture = media::open_capture(share_text("check"), media::FileSource{file}, true, std::nullopt);
    uint64_t frames = 0;
    while (media::next_capture_frame(capture)) ++frames;
    return frames;
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
    return 0;
  }
}

}  // namespace zorq::test

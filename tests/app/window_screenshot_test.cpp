// The real program with its window and the editor it embeds, on a display of its own (ctest
// runs this suite once more under Xvfb for it): the screen must show the editor, not a blank
// page or an empty desktop.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include "app/studio_process.h"
#include "media/pictures.h"
#include "shell/window.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {

namespace fs = std::filesystem;
using test::StudioProcess;
using test::TempDir;

struct Rgb {
  uint8_t r, g, b;
};

// The theme's page and canvas background, and its panel colour (top bar, palette, inspector),
// for each colour scheme the system may prefer.
struct Theme {
  const char* name;
  Rgb canvas;
  Rgb panel;
};
constexpr Theme THEMES[] = {{"light", {0xf4, 0xf5, 0xf7}, {0xff, 0xff, 0xff}},
                            {"dark", {0x14, 0x16, 0x1a}, {0x1b, 0x1e, 0x23}}};
// The same in both schemes: the run button, and the category colours of palette items and blocks.
constexpr Rgb RUN_BUTTON{0x1f, 0x9d, 0x6b};
constexpr Rgb CATEGORIES[] = {{0x23, 0xa3, 0x7a}, {0x1f, 0x9b, 0xb8}, {0x82, 0x57, 0xe6},
                              {0xc4, 0x93, 0x0e}, {0xd4, 0x50, 0x7a}, {0xe8, 0x83, 0x3a}};

bool near(const uint8_t* px, Rgb c) {
  auto close = [](int a, int b) { return std::abs(a - b) <= 2; };
  return close(px[0], c.r) && close(px[1], c.g) && close(px[2], c.b);
}

struct ScreenLook {
  bool editor = false;
  std::string summary;
};

// The editor shows when a large area has the canvas colour, the side panels have theirs, the
// run button is there and at least three categories show their colour. A blank page, an empty
// screen or the crash panel has no run button and no category colours.
ScreenLook look_at(const media::Picture8& shot) {
  ScreenLook look;
  const unsigned channels = media::channel_count(shot.layout);
  const size_t total = size_t(shot.width) * shot.height;
  if (channels < 3 || total == 0) {
    look.summary = "not a colour picture";
    return look;
  }
  auto count = [&](Rgb c) {
    size_t n = 0;
    for (size_t i = 0; i < total; ++i) n += near(&shot.samples[i * channels], c);
    return n;
  };
  std::ostringstream s;
  s << shot.width << "x" << shot.height << ":";
  const size_t run = count(RUN_BUTTON);
  int categories = 0;
  for (Rgb c : CATEGORIES) categories += count(c) >= 100;
  s << " run button " << run << " px, " << categories << " category colours;";
  for (const Theme& theme : THEMES) {
    const size_t canvas = count(theme.canvas), panel = count(theme.panel);
    s << " " << theme.name << " canvas " << canvas * 100 / total << "% panel " << panel * 100 / total << "%;";
    if (canvas * 100 >= total * 15 && panel * 100 >= total * 5 && run >= 500 && categories >= 3) look.editor = true;
  }
  look.summary = s.str();
  return look;
}

// The whole X screen as a PNG file.
bool take_screenshot(const fs::path& png) {
  std::string out;
  const int rc = test::run_program({"gst-launch-1.0", "-q", "ximagesrc", "num-buffers=1", "use-damage=false", "!",
                                    "videoconvert", "!", "video/x-raw,format=RGB", "!", "pngenc", "!", "filesink",
                                    "location=" + png.string()},
                                   &out);
  return rc == 0 && fs::exists(png) && fs::file_size(png) > 0;
}

TEST(StudioWindow, ShowsTheEditorWithItsCanvas) {
  const fs::path program = StudioProcess::program();
  if (!std::getenv("DISPLAY") || !fs::exists(program.parent_path() / shell::WINDOW_MODULE)) {
    GTEST_SKIP() << "needs a display and the window module beside " << program;
  }
  TempDir dir;
  StudioProcess studio(dir / "data", {"--port", "0"}, {{"GDK_BACKEND", "x11"}});

  const fs::path shot_file = dir / "window.png";
  ScreenLook look;
  bool shot = false;
  // The web engine takes a few seconds to start on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    if (studio.wait_exit(std::chrono::seconds(0))) break;
    shot = take_screenshot(shot_file);
    if (shot) {
      look = look_at(media::read_picture(shot_file));
      if (look.editor) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(shot) << "could not take a screenshot of " << std::getenv("DISPLAY");
  if (!look.editor) {
    // Kept for a look at what was on the screen instead.
    const fs::path kept = fs::path(ZORQ_BINARY_DIR) / "studio-window-failed.png";
    std::error_code ec;
    fs::copy_file(shot_file, kept, fs::copy_options::overwrite_existing, ec);
    ADD_FAILURE() << "the screen does not show the editor (" << look.summary << "); screenshot: " << kept
                  << "\nprogram's errors:\n"
                  << studio.stderr_text();
  } else {
    std::cout << "screen: " << look.summary << "\n";
  }

  studio.signal(SIGTERM);
  const auto status = studio.wait_exit();
  ASSERT_TRUE(status) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status << "\n"
                                                                 << studio.stderr_text();
}

}  // namespace
}  // namespace zorq::app

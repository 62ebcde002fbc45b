// The built editor in the real window (ctest runs this suite once more under Xvfb): the picture
// export draws the graph in the window's web engine and saves SVG and PNG through save_export.
// The test answers the save dialog itself; a small script it adds to the page presses Export.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "media/pictures.h"
#include "nodes/library.h"
#include "shell/event_hub.h"
#include "shell/server.h"
#include "shell/window.h"
#include "support/test_util.h"

namespace zorq::shell {
namespace {

namespace fs = std::filesystem;

// Presses Export twice in one go once every block on the canvas is shown (the canvas hides a
// block until it has measured it): both presses draw the same picture before they ask where
// to save it, and the test's dialog answers one SVG, one PNG.
constexpr std::string_view DRIVER =
    "const shown = (el) => {\n"
    "  const style = getComputedStyle(el);\n"
    "  return style.display !== 'none' && style.visibility !== 'hidden' && el.getClientRects().length > 0;\n"
    "};\n"
    "const timer = setInterval(() => {\n"
    "  const button = document.querySelector('button[aria-label=\"Export picture\"]');\n"
    "  const blocks = [...document.querySelectorAll('.react-flow__node')];\n"
    "  if (!button || blocks.length === 0 || !blocks.every(shown)) return;\n"
    "  clearInterval(timer);\n"
    "  button.click();\n"
    "  button.click();\n"
    "}, 200);\n";

std::string_view content_type(const fs::path& file) {
  const std::string ext = file.extension().string();
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".woff2") return "font/woff2";
  return "application/octet-stream";
}

// The built editor's files as an asset table, with the driver script added to its page.
struct EditorAssets {
  std::deque<std::string> paths, bytes;
  std::vector<Asset> list;
  AssetTable table;

  explicit EditorAssets(const fs::path& dist) {
    auto add = [&](std::string path, std::string_view type, std::string data) {
      paths.push_back(std::move(path));
      bytes.push_back(std::move(data));
      const std::string& b = bytes.back();
      list.push_back({paths.back(), type, reinterpret_cast<const unsigned char*>(b.data()), b.size(), false, b.size()});
    };
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
      if (!entry.is_regular_file()) continue;
      std::string data = zorq::test::read_file(entry.path());
      const std::string path = "/" + entry.path().lexically_relative(dist).generic_string();
      if (path == "/index.html") {
        const size_t head = data.find("</head>");
        data.insert(head == std::string::npos ? 0 : head, "<script src=\"/export-driver.js\"></script>");
      }
      add(path, content_type(entry.path()), std::move(data));
    }
    add("/export-driver.js", "text/javascript; charset=utf-8", std::string(DRIVER));
    table = AssetTable{list, ""};
  }
};

// The value of a numeric attribute of the SVG root.
double svg_size(const std::string& svg, const std::string& name) {
  std::smatch m;
  const std::regex attr("<svg[^>]*\\s" + name + "=\"([0-9.]+)\"");
  return std::regex_search(svg, m, attr) ? std::stod(m[1]) : -1;
}

TEST(Window, ExportsTheGraphAsSvgAndPngPictures) {
  if (!window_available() || !std::getenv("DISPLAY")) GTEST_SKIP() << "needs WebKitGTK and a display";
  const fs::path dist = fs::path(ZORQ_BINARY_DIR) / "frontend-dist";
  ASSERT_TRUE(fs::is_regular_file(dist / "index.html")) << "the editor is built into " << dist;
  zorq::test::TempDir dir;
  const EditorAssets assets(dist);
  const runtime::NodeLibrary registry = nodes::node_library();
  ipc::AppState state(ipc::AppPaths{dir.path(), dir / "gpu-runtime", {}, {}, false}, registry);

  // The window's services as the page sees them, the save dialog answered by the test.
  const fs::path svg_file = dir / "out" / "graph.svg", png_file = dir / "out" / "graph.PNG";
  fs::create_directories(svg_file.parent_path());
  std::mutex dialog_mutex;
  std::deque<std::string> answers = {svg_file.string(), png_file.string()};
  std::vector<Json> asked;
  ipc::CommandTable table;
  ipc::add_standard_commands(table);
  table.add("window_set_title", ipc::RunsOn::Handler, [](const ipc::Args&, ipc::CommandContext&) { return Json(nullptr); });
  table.add("dialog_save", ipc::RunsOn::Task, [&](const ipc::Args& args, ipc::CommandContext&) -> Json {
    std::lock_guard lock(dialog_mutex);
    asked.push_back(args.value("filters"));
    if (answers.empty()) return nullptr;
    const std::string chosen = answers.front();
    answers.pop_front();
    return chosen;
  });
  EventHub hub;
  ipc::Dispatcher dispatcher(table, ipc::CommandContext{state, hub});
  ServerOptions server_options;
  server_options.port = 0;
  LocalServer server(server_options, assets.table, dispatcher, hub);
  WindowOptions options;
  options.url = server.launch_url();
  options.origin = server.origin();
  options.website_data = dir / "webview";
  auto window = open_window(options, hub);
  server.start();

  bool saved = false;
  std::thread driver([&] {
    // The web engine and the editor take a while to start on a loaded machine.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline && !saved) {
      saved = fs::exists(svg_file) && fs::exists(png_file);
      if (!saved) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    window->quit();
  });
  window->run();
  driver.join();
  server.stop();
  dispatcher.shutdown();

  ASSERT_TRUE(saved) << "both pictures saved through save_export";
  {
    std::lock_guard lock(dialog_mutex);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(dump_json(asked.front()),
              R"([{"name":"PNG picture","extensions":["png"]},{"name":"SVG drawing","extensions":["svg"]}])");
  }
  const std::string svg = zorq::test::read_file(svg_file);
  EXPECT_EQ(svg.rfind("<svg", 0), 0u) << svg.substr(0, 200);
  EXPECT_NE(svg.find("xmlns=\"http://www.w3.org/2000/svg\""), std::string::npos);
  const double width = svg_size(svg, "width"), height = svg_size(svg, "height");
  ASSERT_GT(width, 0);
  ASSERT_GT(height, 0);

  // The PNG is the same drawing at twice the size, and not a blank raster.
  const media::Picture8 png = media::read_picture(png_file);
  EXPECT_EQ(png.width, uint32_t(std::ceil(width * 2)));
  EXPECT_EQ(png.height, uint32_t(std::ceil(height * 2)));
  const unsigned channels = media::channel_count(png.layout);
  size_t differing = 0;
  for (size_t i = channels; i + channels <= png.samples.size(); i += channels)
    differing += std::memcmp(&png.samples[i], &png.samples[0], std::min(channels, 3u)) != 0;
  EXPECT_GT(differing, png.samples.size() / channels / 20) << "most of the picture is one colour";
}

}  // namespace
}  // namespace zorq::shell

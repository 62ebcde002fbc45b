/*
 * Drives the commands that deal with files, pictures, folders and the desktop, using real files
 * below a fixture's temporary data folder. Tests check the reply or the refusal text and, where a
 * command writes, what is on disk afterwards. The thumbnail tests go full circle: they write a
 * JPEG, ask for its thumbnail and decode the returned data URL to measure it. The link test builds
 * a new fixture for each combination, so nothing planted for one case reaches the next.
 */
#include <gtest/gtest.h>

#include "datasets/dataset.h"

#include <cstdlib>
#include <sstream>
#include <filesystem>

#include "imaging/preview.h"
#include "ipc/data_url.h"
#include "ipc/fixture.h"
#include "media/pictures.h"
#include "support/run_harness.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;

TEST(DroppedBlocks, FoldersVideosThenPictureFolders) {
  CommandFixture f;
  fs::create_directories(f.dir / "shots");
  const std::string shots = (f.dir / "shots").string();
  // Only `shots` is created by the test; the other paths are sorted by extension, ignoring case.
  // The pictures arrive as `/b` before `/a` and `z` before `y`, so the sorted result cannot come
  // from the drop order.
  const Json paths = {"/b/two.PNG", "/a/z.jpg", "/a/y.JPG", "/clips/run.mp4", shots, "/a/notes.txt", "/a/anim.gif",
                      "/a/noext"};
  // In the raw string \n stays two characters until the JSON parser makes it a line break, so
  // `files` holds one name per line.
  const Json expected = Json::parse(R"([
    {"kind":"source.media","params":{"source":"/clips/run.mp4"},"label":"video"},
    {"kind":"source.folder","params":{"folder":")" + shots + R"("},"label":"folder"},
    {"kind":"source.folder","params":{"folder":"/a","files":"y.JPG\nz.jpg"},"label":"2 pictures"},
    {"kind":"source.folder","params":{"folder":"/b","files":"two.PNG"},"label":"1 picture"}])");
  // Blocks of folders and videos keep the order of the drop; picture folders come after them.
  Json got = f.ok("dropped_blocks", Json{{"paths", paths}});
  // Eight paths give four blocks: one video, one folder and three pictures grouped into two. The
  // text file, the GIF and the name without extension give none. The size is asserted before the
  // elements are indexed.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], expected[0]);
  EXPECT_EQ(got[1], expected[1]);
  EXPECT_EQ(got[2], expected[2]);
  EXPECT_EQ(got[3], expected[3]);
  EXPECT_EQ(f.ok("dropped_blocks", Json{{"paths", Json::array()}}), Json::array());
}

// Writes a plain grey picture, since only its dimensions matter. The cast to size_t comes before
// the multiplication so that the byte count is not computed in 32 bits; 1000 by 500 needs
// 1,500,000 bytes.
void write_jpeg(const fs::path& p, uint32_t w, uint32_t h) {
  imaging::RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.assign(size_t(w) * h * 3, 128);
  const auto bytes = imaging::encode_jpeg(img, 90);
  zorq::test::write_file(p, std::string(bytes.begin(), bytes.end()));
}

// The size of a thumbnail the command answered.
std::pair<uint32_t, uint32_t> thumbnail_size(const Json& url, const fs::path& scratch) {
  const std::string text = url.get<std::string>();
  const std::string prefix = "data:image/jpeg;base64,";
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_EQ(text.rfind(prefix, 0), 0u);
  const auto bytes = base64_decode(std::string_view(text).substr(prefix.size()));
  // The picture reader takes a path, so the decoded bytes go through a scratch file. The size then
  // comes from the picture itself.
  zorq::test::write_file(scratch, std::string(bytes.begin(), bytes.end()));
  const auto pic = media::read_picture(scratch);
  return {pic.width, pic.height};
}

TEST(PictureThumbnail, FitsTheSizeLimitedTo32Through800) {
  CommandFixture f;
  write_jpeg(f.dir / "wide.jpg", 1000, 500);
  const std::string path = (f.dir / "wide.jpg").string();
  // The size bounds the longer side and the ratio is kept. For 1000 by 500, the default 200 gives
  // 200 by 100, a request for 10 is raised to 32 and gives 32 by 16, and 5000 is lowered to 800
  // and gives 800 by 400. A null size counts as absent.
  const std::pair<Json, std::pair<uint32_t, uint32_t>> cases[] = {
      {Json{{"path", path}}, {200, 100}},
      {Json{{"path", path}, {"size", 10}}, {32, 16}},
      {Json{{"path", path}, {"size", 5000}}, {800, 400}},
      {Json{{"path", path}, {"size", nullptr}}, {200, 100}},
  };
  for (const auto& [args, size] : cases) {
    EXPECT_EQ(thumbnail_size(f.ok("picture_thumbnail", args), f.dir / "thumb.jpg"), size) << args;
  }
  write_jpeg(f.dir / "small.jpg", 10, 20);
  // The height is the longer side here: 20 grows to 200, a factor of ten, so the width goes from
  // 10 to 100.
  EXPECT_EQ(thumbnail_size(f.ok("picture_thumbnail", Json{{"path", (f.dir / "small.jpg").string()}}), f.dir / "t.jpg"),
            (std::pair<uint32_t, uint32_t>{100, 200}))
      << "a smaller picture is scaled up";
  const Json r = f.refused("picture_thumbnail", Json{{"path", (f.dir / "none.jpg").string()}});
  // `rfind` with position 0 tests for a prefix, which leaves the reason after the path open.
  EXPECT_EQ(r.get<std::string>().rfind("cannot read " + (f.dir / "none.jpg").string(), 0), 0u) << r;
}

TEST(SaveExport, PngOrSvgWrittenFromBase64) {
  CommandFixture f;
  // The capital extension checks that the file type is matched without regard to case.
  const std::string png = (f.dir / "canvas.PNG").string();
  EXPECT_EQ(f.ok("save_export", Json{{"path", png}, {"base64", "iVBORw=="}}), nullptr);
  EXPECT_EQ(zorq::test::read_file(png), "\x89PNG");
  // The data is bad as well, yet the refusal is about the name, so the extension is checked before
  // the data is decoded.
  EXPECT_EQ(f.refused("save_export", Json{{"path", (f.dir / "c.jpg").string()}, {"base64", "!!"}}),
            "pictures are saved as .svg or .png");
  // The stray `!` has code 33 and follows eight valid characters, hence offset 8. Decoding must
  // fail before the file is created, as the next check confirms.
  EXPECT_EQ(f.refused("save_export", Json{{"path", (f.dir / "c.svg").string()}, {"base64", "PHN2Zz4=!"}}),
            "bad picture data: Invalid symbol 33, offset 8.");
  EXPECT_FALSE(fs::exists(f.dir / "c.svg"));
  const std::string missing = (f.dir / "no" / "c.svg").string();
  EXPECT_EQ(f.refused("save_export", Json{{"path", missing}, {"base64", ""}}),
            "cannot save " + missing + ": No such file or directory");
}

// Every save command, with a link planted at its temporary name and then at its final name by
// a project folder from elsewhere: the save replaces the names and never writes into the
// file they lead to.
TEST(Saves, NeverWriteThroughALinkAtTheTemporaryOrFinalName) {
  // `file` and `temporary` are relative to the data folder. Project saves replace the extension,
  // so `line.json` and `line.zorq` share `line.zorq-saving`, whereas exports and chains append
  // `.partial` to the full name.
  struct Case {
    std::string command, file, temporary;
    Json args;
  };
  const Json fragment = {{"zorq", "fragment"}, {"nodes", Json::array()}, {"edges", Json::array()}};
  const Case cases[] = {
      {"write_graph_file", "line.zorq", "line.zorq-saving", {{"contents", "{\"version\":1}"}}},
      {"write_graph_file", "line.json", "line.zorq-saving", {{"contents", "[]"}}},
      {"save_project", "line.zorq", "line.zorq-saving", {{"contents", "{\"version\":1,\"nodes\":[]}"}}},
      {"save_export", "canvas.png", "canvas.png.partial", {{"base64", "iVBORw=="}}},
      {"chain_save", "chains/Blob.json", "chains/Blob.json.partial", {{"name", "Blob"}, {"fragment", fragment}}},
  };
  for (const Case& c : cases) {
    for (const bool at_final_name : {false, true}) {
      SCOPED_TRACE(c.command + " " + c.file + (at_final_name ? ", link at the final name" : ", link at the temporary"));
      CommandFixture f;
      // A second temporary folder, so the link's target lies outside the data folder altogether.
      zorq::test::TempDir elsewhere;
      const fs::path outside = elsewhere / "precious.txt";
      zorq::test::write_file(outside, "precious");
      const fs::path target = f.dir / c.file;
      // `chains` does not exist yet, and a link cannot be planted in a missing folder.
      fs::create_directories(target.parent_path());
      fs::create_symlink(outside, at_final_name ? target : f.dir / c.temporary);
      Json args = c.args;
      // `chain_save` gets a name instead of a path and derives the file itself: `Blob` becomes
      // `chains/Blob.json`.
      if (c.command != "chain_save") args["path"] = target.string();
      const Reply r = f.call(c.command, args);
      EXPECT_TRUE(r.ok) << r.json;
      EXPECT_EQ(zorq::test::read_file(outside), "precious");
      // `symlink_status` looks at the name without following it. A plain status check would also
      // accept a link that leads to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      // Looking at the name itself also catches a dangling link, which `fs::exists` on the path
      // would report as missing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.dir / c.temporary)));
    }
  }
}

TEST(DialogStart, WhereTheDialogOpens) {
  CommandFixture f;
  const fs::path project = f.dir / "work";
  fs::create_directories(project / "clips");
  fs::create_directories(project / "out");
  zorq::test::write_file(project / "clips" / "a.mp4", "");
  const std::string pp = (project / "line.zorq").string();
  struct Case {
    Json args;
    Json expected;
  };
  // Values are trimmed and resolved against the project file's folder. A missing path climbs to
  // the nearest existing folder, so `clips/missing/b.mp4` gives `clips`. A fallback that does not
  // exist gives way to the project folder. If that folder is missing too the answer is null, even
  // though its parent exists.
  const Case cases[] = {
      {Json{{"value", "clips/a.mp4"}, {"projectPath", pp}}, (project / "clips" / "a.mp4").string()},
      {Json{{"value", " clips/a.mp4 "}, {"projectPath", pp}, {"parent", true}}, (project / "clips").string()},
      {Json{{"value", "clips/missing/b.mp4"}, {"projectPath", pp}}, (project / "clips").string()},
      {Json{{"value", ""}, {"projectPath", pp}, {"fallback", "out"}}, (project / "out").string()},
      {Json{{"value", ""}, {"projectPath", pp}, {"fallback", "nope"}}, project.string()},
      {Json{{"value", ""}, {"projectPath", (f.dir / "gone" / "x.zorq").string()}}, nullptr},
      {Json{{"value", (f.dir / "work" / "clips" / "zz" / "q.mp4").string()}}, (project / "clips").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(f.ok("dialog_start", c.args), c.expected) << c.args;
}

TEST(SystemCommands, FoldersAndStopRequest) {
  CommandFixture f;
  EXPECT_EQ(f.ok("zorq_folders"), (Json{{"data", f.dir.path().string()},
                                        {"projects", (f.dir / "projects").string()},
                                        {"datasets", (f.dir / "datasets").string()}}));
  EXPECT_FALSE(fs::exists(f.dir / "datasets")) << "nothing is created";
  EXPECT_EQ(f.ok("stop_training"), nullptr);
  // The request raises the flag in the shared state although no training was started here.
  EXPECT_TRUE(f.state.stop.load());
  EXPECT_EQ(f.ok("data_move_status"), nullptr);
}

// The folder commands hand their folder to the desktop's opener; a stand-in opener on PATH
// writes down what it was asked to open.
TEST(SystemCommands, FolderCommandsOpenTheirFolders) {
  CommandFixture f;
  const fs::path bin = f.dir / "bin";
  const fs::path opened = f.dir / "opened.txt";
  fs::create_directories(bin);
  // The script appends one line per call, so the file keeps the order of the openings.
  zorq::test::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
  // Without the execute permission the lookup on PATH would not run this script.
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  ::setenv("PATH", (bin.string() + ":" + std::getenv("PATH")).c_str(), 1);
  auto opened_lines = [&] {
    std::vector<std::string> lines;
    // The file does not exist until the first opening, which counts as no lines.
    std::istringstream in(fs::exists(opened) ? zorq::test::read_file(opened) : "");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };

  const fs::path work = f.dir / "work";
  const fs::path dataset = f.dir / "datasets" / "parts";
  fs::create_directories(dataset);
  // The manifest is what makes this folder a dataset; `work` has none and is refused further down.
  datasets::write_dataset_manifest(dataset, datasets::dataset::Manifest{});
  struct Case {
    std::string command;
    Json args;
    fs::path folder;
  };
  // Without a project the recipes folder lies below the data folder's `projects`; with one it lies
  // beside the project file.
  const std::vector<Case> cases{
      {"show_data_folder", Json::object(), f.dir.path()},
      {"show_datasets_folder", Json::object(), f.dir / "datasets"},
      {"show_recipes_folder", Json::object(), f.dir / "projects" / "recipes"},
      {"show_recipes_folder", Json{{"projectPath", (work / "line.zorq").string()}}, work / "recipes"},
      {"show_dataset_folder", Json{{"dir", dataset.string()}}, dataset},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(f.ok(c.command, c.args), nullptr);
    EXPECT_TRUE(fs::is_directory(c.folder)) << "the folder is made when missing";
    // The opener is a separate process and may write after the command has answered, so its line
    // is waited for. Waiting in each round also keeps line i matched to case i, and the assertion
    // stops the test before a missing line is indexed.
    ASSERT_TRUE(zorq::test::eventually([&] { return opened_lines().size() > i; }));
    EXPECT_EQ(opened_lines()[i], c.folder.string());
  }

  // A regular file as the parent makes it impossible to create `recipes` below it.
  zorq::test::write_file(f.dir / "blocked", "a file where a folder should go");
  const Json refused = f.refused("show_recipes_folder", Json{{"projectPath", (f.dir / "blocked" / "x.zorq").string()}});
  EXPECT_EQ(refused.get<std::string>().rfind("cannot create " + (f.dir / "blocked" / "recipes").string() + ": ", 0), 0u)
      << refused;
  const std::string not_dataset = f.refused("show_dataset_folder", Json{{"dir", work.string()}}).get<std::string>();
  EXPECT_NE(not_dataset.find("dataset.json"), std::string::npos) << "a folder that is no dataset is not opened: " << not_dataset;
  // Neither refusal may have reached the opener, so the count is still five.
  EXPECT_EQ(opened_lines().size(), cases.size());
}

}  // namespace
}  // namespace zorq::ipc

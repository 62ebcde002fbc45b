// The Kaggle Dataset block in real runs against a loopback stand-in hub: pictures from a served
// archive, a second run from the copy on disk, its refusals, and a stop during a stalled download.
#include "nodes/source/kaggle_dataset.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>

#include "datasets/kaggle_client.h"
#include "models/http.h"
#include "models/https_server.h"
#include "one_block.h"
#include "source_blocks_util.h"
#include "support/zip_maker.h"

namespace zorq::nodes {
namespace {
namespace fs = std::filesystem;

// Runs the block against a local HTTPS server in place of the hub. SetUp serves a description and
// a zip for acme/parts, and play() makes one whole run and hands back what it showed. The datasets
// folder lies in the fixture's temporary folder, so runs within one test share a copy on disk
// while tests stay apart.
class KaggleBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    models::set_trusted_ca_for_tests(hub.ca_file());
    datasets::set_kaggle_api_root_for_tests(hub.url("/api/v1"));
    hub.serve_text("/api/v1/datasets/view/acme/parts", R"({"title":"Parts","licenseName":"CC BY-NC 4.0","currentVersionNumber":2})");
    std::vector<test::ZipEntry> entries;
    for (int i = 0; i < 3; ++i) {
      // The levels are 0, 40 and 80. Every turn overwrites the same p.png, so its bytes are read
      // into the entry before the next one.
      source_test::write_level_png(dir / "p.png", uint8_t(40 * i));
      entries.push_back({fmt::format("train/img_{}.png", i), test::read_file(dir / "p.png")});
    }
    // Not a picture, yet it sits beside them in train: the first test lists .JSON among the
    // extensions and still expects three pictures.
    entries.push_back({"train/zorq-dataset.json", "{}"});
    entries.push_back({"notes.csv", "a,b"});
    test::make_zip(dir / "a.zip", entries);
    hub.serve("/api/v1/datasets/download/acme/parts", {std::make_shared<const std::string>(test::read_file(dir / "a.zip"))});
  }
  // The two overrides are not tied to the fixture's lifetime. Left in place, they would point
  // later tests at a server that is gone.
  void TearDown() override {
    datasets::set_kaggle_api_root_for_tests(std::nullopt);
    models::set_trusted_ca_for_tests(std::nullopt);
  }

  struct Played {
    std::vector<std::string> names;
    std::vector<std::string> logs;
    std::string error;
  };
  Played play(Json params) {
    line_test::World w;
    w.node("src", "source.kaggle", std::move(params)).collect_node("out").edge("src", "frames", "out", "in");
    runtime::RunOptions options = runtime::RunOptions::make();
    options.datasets = dir / "datasets";
    w.start(options);
    Played out;
    out.error = line_test::run_error(w);
    // A frame without a name still adds an empty entry, so the size of names is the number of
    // frames.
    for (const Frame& f : w.collected().all<Frame>("out")) out.names.push_back(f.picture_name ? *f.picture_name : "");
    out.logs = w.events().texts("src");
    return out;
  }

  test::HttpsServer hub;
  test::TempDir dir;
};

TEST_F(KaggleBlock, PlaysTheServedPicturesAndThenTheCopyOnDisk) {
  const Played first = play({{"dataset", "https://www.kaggle.com/datasets/acme/parts"}, {"extensions", "png, .JSON"}});
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.names, (std::vector<std::string>{"train/img_0.png", "train/img_1.png", "train/img_2.png"}));
  const std::string status = "acme/parts: 3 pictures \u00b7 CC BY-NC 4.0 (non-commercial: research and testing only)";
  EXPECT_NE(std::find(first.logs.begin(), first.logs.end(), status), first.logs.end());
  const size_t requests = hub.requests().size();

  // The short form, a subfolder and a file pattern all reach the same stored copy. The pattern
  // ignores case, with ? standing for one character, so IMG_?.PNG takes img_0.png to img_2.png.
  const Played again = play({{"dataset", "acme/parts"}, {"subfolder", "train"}, {"files", "IMG_?.PNG"}});
  EXPECT_EQ(again.error, "");
  EXPECT_EQ(again.names.size(), 3u);
  EXPECT_EQ(hub.requests().size(), requests);  // no request at all
}

TEST_F(KaggleBlock, RefusalsNameWhatIsWrong) {
  struct Case {
    Json params;
    std::string error;
  };
  // A folder of pictures outside the dataset, which an absolute "Folder inside it" would play.
  const fs::path outside = dir / "outside";
  fs::create_directories(outside);
  source_test::write_level_png(outside / "x.png", 7);
  const std::string inside_it = "the folder inside the dataset must be a folder inside it, not ";
  // Drive letters and backslash shares are expected to be refused on whatever system runs the
  // test. The message quotes the value without its leading blank: " C:\x" comes back as 'C:\x'.
  for (const Case& c : std::vector<Case>{
           {{{"dataset", "acme/parts"}, {"subfolder", "images/../.."}}, "the folder inside the dataset can't go up (..)"},
           {{{"dataset", "acme/parts"}, {"subfolder", outside.string()}}, inside_it + "'" + outside.string() + "'"},
           {{{"dataset", "acme/parts"}, {"subfolder", "//srv"}}, inside_it + "'//srv'"},
           {{{"dataset", "acme/parts"}, {"subfolder", "\\\\srv\\share"}}, inside_it + "'\\\\srv\\share'"},
           {{{"dataset", "acme/parts"}, {"subfolder", " C:\\x"}}, inside_it + "'C:\\x'"},
           {{{"dataset", "acme/parts"}, {"subfolder", "c:x"}}, inside_it + "'c:x'"},
           {{{"dataset", "acme"}}, "give the dataset as owner/dataset"},
           {{{"dataset", "acme/parts"}, {"subfolder", "trian"}}, "acme/parts has no folder 'trian' (its folders: train)"},
           {{{"dataset", "acme/parts"}, {"extensions", "jpg"}},
            "no jpg pictures matching '*' in acme/parts (it has 1 .csv, 3 .png)"},
           {{{"dataset", "acme/parts"}, {"pictures", "bad"}}, "acme/parts has no good/bad labels ZORQ recognises"},
       }) {
    SCOPED_TRACE(c.error);
    // Looks for the text anywhere in the error, which leaves room for a prefix. The second play()
    // runs only when the expectation fails, to show an error in full.
    EXPECT_NE(play(c.params).error.find(c.error), std::string::npos) << play(c.params).error;
  }
}

TEST_F(KaggleBlock, StoppingDuringAStalledDownloadDoesNotHang) {
  test::HttpsServer::File file{std::make_shared<const std::string>(test::pattern_bytes(1 << 20))};
  // The server sends 4096 bytes of 1 MiB and then goes quiet, so the block is left waiting for
  // data when the stop comes.
  file.stall_after = 4096;
  hub.serve("/api/v1/datasets/download/acme/parts", file);
  line_test::World w;
  w.node("src", "source.kaggle", {{"dataset", "acme/parts"}}).collect_node("out").edge("src", "frames", "out", "in");
  runtime::RunOptions options = runtime::RunOptions::make();
  options.datasets = dir / "datasets";
  w.start(options);
  // Without this wait the stop could come before the download has begun, and nothing would be
  // tested.
  ASSERT_TRUE(hub.wait_for_stall());
  const auto asked = std::chrono::steady_clock::now();
  w.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_FALSE(fs::exists(dir / "datasets" / "kaggle" / "acme" / "parts" / "download.zip.partial"));
}

TEST(KaggleBlockTexts, ProgressAndWalks) {
  const auto start = std::chrono::steady_clock::now();
  // 1610612736 is 1.5 x 1024^3, so the units are binary. 1500 bytes are then 1.46 KB and shown as
  // 2, not cut to 1. Without a known total, the text leaves out both the total and the time.
  EXPECT_EQ(download_progress_text("acme/bolts", start, 1500, std::nullopt), "Downloading acme/bolts: 2 KB");
  EXPECT_EQ(download_progress_text("acme/bolts", start, 5242880, 1610612736),
            "Downloading acme/bolts: 5 MB of 1.5 GB (0 s)");
  test::TempDir d;
  fs::create_directories(d / "b" / "c");
  test::write_file(d / "b" / "c" / "x.png", "x");
  test::write_file(d / "a.png", "a");
  fs::create_directory_symlink(d.path(), d / "b" / "c" / "up");  // a cycle
  const auto files = walk_files(d.path());
  ASSERT_EQ(files.size(), 2u);
  // The order counts too: a.png comes before b/c/x.png. The size of 2 shows that the link back to
  // the top did not list files again.
  EXPECT_EQ(files[0], d / "a.png");
}

}  // namespace
}  // namespace zorq::nodes

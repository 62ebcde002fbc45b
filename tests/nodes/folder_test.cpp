// The Image Folder block and the picture playback loop: playing a folder or a picked list,
// stepping and pausing by node commands, pacing, full depth, and watching a hot folder,
// with a clock the test drives.
#include "nodes/source/folder.h"

#include "core/text.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.h"
#include "media/pictures.h"
#include "nodes/library.h"
#include "nodes/source/playback.h"
#include "source_blocks_util.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

using namespace source_test;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.picture_name ? *f.picture_name : "<none>");
  return out;
}

std::vector<uint64_t> seqs_of(const std::vector<Frame>& frames) {
  std::vector<uint64_t> out;
  for (const auto& f : frames) out.push_back(f.seq);
  return out;
}

// Only the start is compared, because a line may end in text the test can't know word for word.
size_t count_starting(const std::vector<std::string>& lines, const std::string& start) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(start); }));
}

// Graphs of one Image Folder block "src" and one recording sink "out".
class ImageFolder : public ::testing::Test {
 protected:
  // Only the path is built here. Each test creates the folder itself, since some need it to be
  // absent when the block starts.
  fs::path folder() const { return dir_ / "pictures"; }

  // `take` is passed on to the sink, and a positive value makes it stop listening after that many
  // frames. `hold`, when given, supplies the thread spawner, so the test decides when the held
  // block begins.
  runtime::RunningGraph start(Json params, int take = 0, HoldBlock* hold = nullptr) {
    // The library is rebuilt on every start so that the sink kind is registered with the present
    // `received_`. Tests that start several runs replace `received_` first and then see the frames
    // of the new run alone.
    library_ = runtime::NodeLibrary();
    library_.insert(source_folder_kind(clock_));
    library_.insert(collect_kind(received_));
    // The default is filled in only when the test gave no folder, and it has to happen before
    // `params` is moved into the graph below.
    if (!params.contains("folder")) params["folder"] = folder().string();
    Graph g;
    g.node("src", "source.folder", std::move(params))
        .node("out", "test.collect", {{"take", take}})
        .edge("src", "frames", "out", "in");
    return g.start(library_, options_, events_.sink(), hold ? hold->spawner() : runtime::ThreadSpawner{});
  }

  std::vector<Frame> frames() { return received_->of("out"); }

  // A test keeps its RunningGraph as a local, so the graph is destroyed before these members. The
  // clock, the events and the folder are therefore still there while a run winds down.
  zorq::test::TempDir dir_;
  StepClock clock_;
  runtime::NodeLibrary library_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  Events events_;
  runtime::RunOptions options_ = runtime::RunOptions::make();
};

// ---- playing a list ----

TEST_F(ImageFolder, PlaysTheFolderInByteOrderOnceAndEnds) {
  // Byte order puts capitals before small letters, and "img10" before "img2" because '1' sorts
  // before '2'. The wanted types are matched without regard to case or a leading dot, so ".PNG"
  // accepts both a.png and c.PNG, while "jpg" does not cover d.jpeg.
  fs::create_directories(folder());
  const std::vector<std::string> names{"img2.png", "a.png", "img10.png", "B.png", "c.PNG", "notes.txt", "d.jpeg"};
  // Each file gets ten times its index as its level, which ties pixels to names: B.png is at index
  // 3 and holds 30. notes.txt is written the same way as the others, so its name is what keeps it
  // out.
  for (size_t i = 0; i < names.size(); ++i) write_level_png(folder() / names[i], uint8_t(10 * i));
  auto run = start({{"extensions", ".PNG, jpg"}});
  ASSERT_TRUE(events_.wait_stopped());
  EXPECT_FALSE(events_.stopped()->error);
  const auto got = frames();
  EXPECT_THAT(names_of(got), ElementsAre("B.png", "a.png", "c.PNG", "img10.png", "img2.png"));
  EXPECT_THAT(seqs_of(got), ElementsAre(0, 1, 2, 3, 4));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(*got[0].source, "src");
  EXPECT_EQ(got[0].format, PixelFormat::Rgb8);
  EXPECT_EQ(got[0].bytes()[0], 30) << "B.png's own pixels";
  EXPECT_EQ(got[4].bytes()[0], 0) << "img2.png's own pixels";
}

// Pictures decoded side by side may finish in any order, so the test checks both the numbering and
// the content at each position.
TEST_F(ImageFolder, DecodingAheadKeepsPictureOrderAndEveryPixel) {
  fs::create_directories(folder());
  // Pictures that differ in every pixel, more than one batch of them.
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) {
    std::vector<uint8_t> rgb(64 * 48 * 3);
    // At the same offset, pictures i and j differ by 13 * (i - j) modulo 256. As 13 is odd and
    // there are only 40 pictures, that is never 0, so two swapped pictures can't compare equal.
    for (size_t k = 0; k < rgb.size(); ++k) rgb[k] = uint8_t(k * 7 + i * 13);
    write_png(folder() / fmt::format("{:03}.png", i), 64, 48, 3, rgb.data(), rgb.size());
  }
  auto run = start(Json::object());
  ASSERT_TRUE(events_.wait_stopped());
  const auto got = frames();
  ASSERT_EQ(got.size(), size_t(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].seq, uint64_t(i));
    const auto want = media::read_picture(folder() / fmt::format("{:03}.png", i)).samples;
    ASSERT_TRUE(std::equal(want.begin(), want.end(), got[i].bytes().begin())) << i;
  }
}

TEST_F(ImageFolder, PickedPicturesPlayInTheirOwnOrderWhateverTheTypes) {
  fs::create_directories(folder());
  write_level_png(folder() / "a.png", 1);
  write_level_png(folder() / "b.png", 2);
  write_level_png(folder() / "c.png", 3);
  // The list is split into lines, surrounding blanks and the carriage return are trimmed, and
  // empty lines are dropped. "jpg" would reject both pictures if the types applied to a picked
  // list, and c.png stays out because it was not picked.
  auto run = start({{"files", "  b.png\r\n\n a.png \n"}, {"extensions", "jpg"}});
  ASSERT_TRUE(events_.wait_stopped());
  EXPECT_THAT(names_of(frames()), ElementsAre("b.png", "a.png"));
}

// A number is given to a picture that is sent, not to a place in the list: 3.png is third in the
// folder but gets number 1.
TEST_F(ImageFolder, AnUnreadablePictureIsSkippedWithoutAGapInTheNumbers) {
  fs::create_directories(folder());
  write_level_png(folder() / "1.png", 1);
  zorq::test::write_file(folder() / "2.png", "not a picture");
  write_level_png(folder() / "3.png", 3);
  auto run = start(Json::object());
  ASSERT_TRUE(events_.wait_stopped());
  EXPECT_FALSE(events_.stopped()->error);
  EXPECT_THAT(names_of(frames()), ElementsAre("1.png", "3.png"));
  EXPECT_THAT(seqs_of(frames()), ElementsAre(0, 1));
  const auto warnings = events_.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("skipping cannot read " + (folder() / "2.png").string() + ": "));
}

// A FIFO would block the read forever and a link to a device would read without end; both are
// skipped with their reason, the loop goes on and a stop is answered.
TEST_F(ImageFolder, PipesAndDevicesAreSkippedAndAStopStaysPrompt) {
  fs::create_directories(folder());
  write_level_png(folder() / "a.png", 1);
  ASSERT_EQ(::mkfifo((folder() / "x.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", folder() / "z.png");
  auto run = start({{"loop", true}});
  // a.png is the one playable picture, so each pass yields one frame. The third frame proves that
  // the pipe and the device link were both passed twice without blocking.
  ASSERT_TRUE(received_->wait_count("out", 3)) << "the loop must come round again";
  for (const char* name : {"x.png", "z.png"}) {
    // The message gives the full path first and then the bare file name as part of the reason.
    const std::string warning =
        fmt::format("skipping cannot read {}: {} is not a regular file", (folder() / name).string(), name);
    EXPECT_TRUE(events_.wait_line(warning)) << warning;
  }
  run.stop();
  ASSERT_TRUE(events_.wait_stopped());
  EXPECT_FALSE(events_.stopped()->error);
  for (const auto& name : names_of(frames())) EXPECT_EQ(name, "a.png");
}

// With `loop` on, the list has no end of its own, so the end must come from the sink. Five frames
// from two pictures are two full passes and the first picture of a third, and the run closes
// without an error.
TEST_F(ImageFolder, ALoopEndsWhenItsConsumerStopsListening) {
  fs::create_directories(folder());
  write_level_png(folder() / "a.png", 1);
  write_level_png(folder() / "b.png", 2);
  auto run = start({{"loop", true}}, 5);
  ASSERT_TRUE(events_.wait_stopped());
  EXPECT_FALSE(events_.stopped()->error);
  EXPECT_THAT(names_of(frames()), ElementsAre("a.png", "b.png", "a.png", "b.png", "a.png"));
}

TEST_F(ImageFolder, PausingAndSteppingFollowTheEditorsCommands) {
  fs::create_directories(folder());
  for (int i = 1; i <= 5; ++i) write_level_png(folder() / fmt::format("{:03}.png", i), uint8_t(i));
  clock_.set_held(true);  // one paused cycle per step
  // The block is kept from starting until `release`. This lets the pause command arrive first; at
  // fps 0 some pictures could otherwise be out before it.
  HoldBlock hold("src");
  auto run = start(Json::object(), 0, &hold);
  run.send_command("src", "pause");
  hold.release();
  ASSERT_TRUE(events_.wait_line("Picture 0 of 5 \u00b7 paused"));
  ASSERT_TRUE(clock_.wait_sleeping());

  // One cycle per step, with the commands given before it.
  auto cycle = [&](std::vector<std::string> commands) {
    // The loop is asleep on the held clock here, so all commands of one call are waiting when the
    // step wakes it, and they are handled in the same cycle.
    for (auto& c : commands) run.send_command("src", c);
    clock_.step();
    // Waiting for the next sleep makes sure this cycle is finished, so commands of the following
    // call can't slip into it.
    ASSERT_TRUE(clock_.wait_sleeping());
  };
  cycle({"again"});          // nothing shown yet: nothing to show again
  cycle({"prev"});           // the first picture
  cycle({});                 // idle: the position did not change, nothing is said
  // Both commands start from picture 1, so the result is 002.png and not 003.png.
  cycle({"next", "next"});   // several steps at once: the last one counts
  cycle({"next", "bogus"});  // the third; unknown commands are ignored
  cycle({"next"});
  cycle({"next"});
  // The last picture is sent anew with a fresh number, and so it is for the `again` below. That is
  // why 005.png appears three times, numbered 4, 5 and 6.
  cycle({"next"});  // stays on the last
  cycle({"again"});
  // The command is queued before the clock lets go. The position is already 5 of 5, so playing
  // finds nothing more to send and adds no frame.
  run.send_command("src", "play");
  clock_.set_held(false);
  ASSERT_TRUE(events_.wait_stopped());  // past the last picture without loop: the block ends
  EXPECT_FALSE(events_.stopped()->error);

  EXPECT_THAT(names_of(frames()), ElementsAre("001.png", "002.png", "003.png", "004.png", "005.png", "005.png", "005.png"));
  EXPECT_THAT(seqs_of(frames()), ElementsAre(0, 1, 2, 3, 4, 5, 6));
  // One line for the pause and one for each of the seven frames sent while paused. The idle cycle
  // and the first `again` sent nothing and so add no line.
  EXPECT_THAT(events_.infos(), ElementsAre("Picture 0 of 5 \u00b7 paused", "Picture 1 of 5 \u00b7 001.png \u00b7 paused",
                                           "Picture 2 of 5 \u00b7 002.png \u00b7 paused",
                                           "Picture 3 of 5 \u00b7 003.png \u00b7 paused",
                                           "Picture 4 of 5 \u00b7 004.png \u00b7 paused",
                                           "Picture 5 of 5 \u00b7 005.png \u00b7 paused",
                                           "Picture 5 of 5 \u00b7 005.png \u00b7 paused",
                                           "Picture 5 of 5 \u00b7 005.png \u00b7 paused"));
}

TEST_F(ImageFolder, FramesPerSecondPacesFromTheNextFrameOn) {
  fs::create_directories(folder());
  write_level_png(folder() / "a.png", 1);
  write_level_png(folder() / "b.png", 2);
  auto run = start({{"loop", true}});
  ASSERT_TRUE(received_->wait_count("out", 3));
  EXPECT_TRUE(clock_.sleeps().empty()) << "fps 0 never waits";

  run.set_param("src", "fps", 2.0);
  // The clock is not held in this test, so waits are recorded but playing goes on without any
  // step.
  ASSERT_TRUE(eventually([&] { return clock_.sleeps().size() >= 4; }));
  run.set_param("src", "fps", 0.0);
  // The count is taken after fps went back to 0. The block may still be in a wait it began at the
  // old rate, hence the allowance of one.
  const size_t paced = clock_.sleeps().size() + 1;  // one more may be under way
  const size_t seen = received_->count("out");
  // Twenty more frames give a block that kept pacing ample room to exceed the allowance, which
  // makes the check below meaningful.
  ASSERT_TRUE(received_->wait_count("out", seen + 20));
  run.stop();

  const auto sleeps = clock_.sleeps();
  EXPECT_LE(sleeps.size(), paced) << "back at 0 nothing waits";
  // At 2 frames per second the wait is 1 s / 2 = 500 ms.
  for (auto s : sleeps) EXPECT_EQ(s, media::Clock::duration(500ms));
}

TEST_F(ImageFolder, APassWithoutAnyReadablePictureWaitsBeforeTheNext) {
  fs::create_directories(folder());
  write_level_png(folder() / "a.png", 1);
  write_level_png(folder() / "b.png", 2);
  clock_.set_held(true);  // playing at fps 0 never sleeps: only the wait after a fruitless pass does
  auto run = start({{"loop", true}});
  // Both pictures must have been played before the folder goes, so that the list of two is known
  // to be in use and the passes that follow fail at reading.
  ASSERT_TRUE(received_->wait_count("out", 2));
  fs::remove_all(folder());
  ASSERT_TRUE(clock_.wait_sleeping()) << "the loop must rest, not spin";
  // Each lost picture has a skip warning of its own, so the test counts just the line about the
  // whole pass.
  EXPECT_TRUE(eventually([&] {
    return count_starting(events_.warnings(), "none of the 2 pictures could be read; trying again every 1 s") == 1;
  }));
  const size_t warned = events_.warnings().size();
  clock_.step(3);  // three more fruitless passes, told once
  ASSERT_TRUE(clock_.wait_sleeping());
  EXPECT_EQ(events_.warnings().size(), warned);
  // Four waits have begun but only three have ended, and the clock lists the ended ones.
  EXPECT_THAT(clock_.sleeps(), ElementsAre(1s, 1s, 1s));

  // The pictures come back: playing goes on.
  fs::create_directories(folder());
  // Only a.png returns. One readable picture in a pass is enough for playing to resume.
  write_level_png(folder() / "a.png", 1);
  const size_t before = received_->count("out");
  clock_.step();
  ASSERT_TRUE(received_->wait_count("out", before + 1));
  run.stop();
}

// ---- full depth ----

TEST_F(ImageFolder, FullDepthKeepsSixteenBitValuesWithTheirReading) {
  fs::create_directories(folder());
  write_gray16_png(folder() / "a16.png", 3, 2, {0, 100, 1000, 2000, 3000, 4000});  // needs 12 bits
  write_level_png(folder() / "b8.png", 7);
  struct Case {
    std::string bits;
    uint8_t want_bits;
  };
  // The largest value is 4000, which lies between 2048 and 4095, so "auto" arrives at 12 bits. An
  // explicit "14" is taken as given, even though the values would fit in fewer.
  for (const Case& c : {Case{"auto", 12}, Case{"14", 14}}) {
    SCOPED_TRACE(c.bits);
    // Frames and events are both renewed for each case. With the old events, the wait below would
    // be met at once by the stop of the earlier run.
    received_ = std::make_shared<Received>();
    events_ = Events();
    auto run = start({{"full_depth", true},
                      {"bits", c.bits},
                      {"value_gain", 0.01},
                      {"value_offset", -273.15},
                      {"value_unit", " \u00b0C "}});
    ASSERT_TRUE(events_.wait_stopped());
    const auto got = frames();
    ASSERT_EQ(got.size(), 2u);
    ASSERT_EQ(got[0].format, PixelFormat::Gray16);
    // The samples stay as stored in the file. Gain, offset and unit only travel beside them in
    // `value_scale`.
    EXPECT_EQ(got[0].gray16_values(), (std::vector<uint16_t>{0, 100, 1000, 2000, 3000, 4000}));
    ASSERT_TRUE(got[0].value_scale);
    EXPECT_EQ(got[0].value_scale->bits, c.want_bits);
    EXPECT_DOUBLE_EQ(got[0].value_scale->gain, 0.01);
    EXPECT_DOUBLE_EQ(got[0].value_scale->offset, -273.15);
    // The blanks around the unit in the parameter are trimmed.
    EXPECT_EQ(*got[0].value_scale->unit, "\u00b0C");
    EXPECT_EQ(got[1].format, PixelFormat::Rgb8) << "an 8-bit picture takes the 8-bit road";
  }
}

// ---- the factory's refusals ----

TEST_F(ImageFolder, SetUpsThatCannotPlayAreRefusedWithTheReason) {
  fs::create_directories(dir_ / "empty");
  fs::create_directories(folder());
  write_level_png(folder() / "a.png", 1);
  struct Case {
    Json params;
    std::string error;
  };
  // Cases without a folder of their own use `folder()`, which holds a.png, so only x.png and y.png
  // count as gone. A watched folder is created when absent, so the last case puts it beneath a
  // regular file, where that must fail.
  const Case cases[] = {
      {{{"folder", (dir_ / "empty").string()}},
       "no jpg/jpeg/png/bmp/tif/tiff images in " + (dir_ / "empty").string()},
      {{{"folder", (dir_ / "missing").string()}},
       "cannot read folder " + (dir_ / "missing").string() + ": No such file or directory"},
      {{{"files", "a.png"}, {"watch", "new_files"}},
       "\"Only these images\" and Watch can't be combined: clear the picked images or set Watch to off"},
      {{{"files", "a.png\nx.png\ny.png"}},
       "2 of the picked images no longer exist: " + (folder() / "x.png").string() + ", " +
           (folder() / "y.png").string()},
      {{{"folder", (dir_ / "pictures" / "a.png" / "sub").string()}, {"watch", "all_files"}},
       "cannot create " + (dir_ / "pictures" / "a.png" / "sub").string() + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    events_ = Events();
    auto run = start(c.params);
    ASSERT_TRUE(events_.wait_stopped());
    ASSERT_TRUE(events_.stopped()->error);
    // Only the start is compared, as the last case leaves the system's own reason open.
    EXPECT_THAT(*events_.stopped()->error, StartsWith("src: " + c.error));
  }
}

// ---- watching a hot folder ----

class HotFolder : public ImageFolder {
 protected:
  // Holding the clock before the block starts ties each look at the folder to one step of the
  // test.
  void SetUp() override { clock_.set_held(true); }

  // One poll: its wait ends, the folder is looked at, and the loop waits again.
  void poll(size_t n = 1) {
    clock_.step(n);
    ASSERT_TRUE(clock_.wait_sleeping());
  }
};

TEST_F(HotFolder, ANewPictureIsSentOnceItHasStoppedChanging) {
  auto run = start({{"watch", "new_files"}});  // the folder does not exist yet
  ASSERT_TRUE(events_.wait_line("Watching " + folder().string() + " for new pictures"));
  // The files below must be written only after the loop sleeps. "new_files" passes over what is
  // already there when watching begins, so an earlier write could be taken for an old picture.
  ASSERT_TRUE(clock_.wait_sleeping());
  EXPECT_TRUE(fs::is_directory(folder()));

  zorq::test::write_file(folder() / "empty.png", "");
  write_level_png(folder() / "part1.png", 9);
  poll();  // first seen
  EXPECT_EQ(received_->count("out"), 0u);
  poll();  // the same size and time again: steady
  ASSERT_TRUE(received_->wait_count("out", 1));
  poll(3);
  EXPECT_THAT(names_of(frames()), ElementsAre("part1.png")) << "an empty file waits for content, a sent one is done";
  EXPECT_EQ(frames()[0].seq, 0u);

  // The file now has content and goes through the same two polls as a new one: noticed at the
  // first, steady at the second.
  write_level_png(folder() / "empty.png", 4);
  poll(2);
  ASSERT_TRUE(received_->wait_count("out", 2));
  EXPECT_EQ(frames()[1].seq, 1u);
  EXPECT_TRUE(events_.warnings().empty());
}

TEST_F(HotFolder, NewFilesLeavesThePicturesThatWereThereAllFilesPlaysThemFirst) {
  fs::create_directories(folder());
  write_level_png(folder() / "old.png", 1);
  for (const std::string watch : {"new_files", "all_files"}) {
    SCOPED_TRACE(watch);
    received_ = std::make_shared<Received>();
    events_ = Events();
    // new.png is left over from the first run and would count as already there in the second. In
    // the first run there is nothing to remove, which `fs::remove` reports by returning false, not
    // by throwing.
    fs::remove(folder() / "new.png");
    auto run = start({{"watch", watch}, {"loop", true}});  // watching wins over looping
    ASSERT_TRUE(events_.wait_line("Watching " + folder().string() + " for new pictures"));
    ASSERT_TRUE(clock_.wait_sleeping());
    write_level_png(folder() / "new.png", 2);
    poll(3);
    // The two modes end with different counts, one frame or two, so the wait is for the name that
    // comes last in both.
    ASSERT_TRUE(eventually([&] { return !frames().empty() && names_of(frames()).back() == "new.png"; }));
    run.stop();
    if (watch == "new_files") {
      EXPECT_THAT(names_of(frames()), ElementsAre("new.png"));
    } else {
      EXPECT_THAT(names_of(frames()), ElementsAre("old.png", "new.png"));
      EXPECT_THAT(seqs_of(frames()), ElementsAre(0, 1));
    }
  }
}

TEST_F(HotFolder, PicturesSteadyInOnePollGoOldestFirst) {
  auto run = start({{"watch", "new_files"}});
  ASSERT_TRUE(events_.wait_line("Watching " + folder().string() + " for new pictures"));
  ASSERT_TRUE(clock_.wait_sleeping());
  write_level_png(folder() / "a.png", 1);
  write_level_png(folder() / "b.png", 2);
  const auto now = fs::file_time_type::clock::now();
  // The times are set before the first poll, so both files become steady in the same one. b.png is
  // made ten seconds older than a.png, which sets age against name order.
  fs::last_write_time(folder() / "a.png", now - 10s);
  fs::last_write_time(folder() / "b.png", now - 20s);
  poll(2);
  ASSERT_TRUE(received_->wait_count("out", 2));
  EXPECT_THAT(names_of(frames()), ElementsAre("b.png", "a.png"));
}

TEST_F(HotFolder, AnUnreadableNewFileIsRetriedForTenSecondsThenLeftAlone) {
  auto run = start({{"watch", "new_files"}});
  ASSERT_TRUE(events_.wait_line("Watching " + folder().string() + " for new pictures"));
  ASSERT_TRUE(clock_.wait_sleeping());
  zorq::test::write_file(folder() / "bad.png", "not a picture");
  // Polls are 200 ms apart: first seen at poll 1, read from poll 2, given up at poll 51.
  poll(50);
  // Fifty polls put the loop 49 * 200 ms = 9.8 s past first seeing the file, so the failed reads
  // are still kept quiet.
  EXPECT_TRUE(events_.warnings().empty());
  // Poll 51 is 50 * 200 ms = 10 s after the first sighting and brings the one warning. The ten
  // polls that follow show that the file is not tried or reported again.
  poll();
  ASSERT_TRUE(eventually([&] { return !events_.warnings().empty(); }));
  poll(10);
  const auto warnings = events_.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("skipping cannot read " + (folder() / "bad.png").string() + ": "));
  EXPECT_EQ(received_->count("out"), 0u);
}

TEST_F(HotFolder, APictureStillBeingWrittenIsReadAgainUntilItIsWhole) {
  auto run = start({{"watch", "new_files"}});
  ASSERT_TRUE(events_.wait_line("Watching " + folder().string() + " for new pictures"));
  ASSERT_TRUE(clock_.wait_sleeping());

  std::vector<uint8_t> rgb(320 * 240 * 3);
  for (size_t k = 0; k < rgb.size(); ++k) rgb[k] = uint8_t((k * 31) ^ (k >> 7));
  const std::string jpeg = jpeg_bytes(320, 240, rgb);
  // The writer stalls half way: the file looks steady but ends early.
  zorq::test::write_file(folder() / "shot.jpg", jpeg.substr(0, jpeg.size() / 2));
  poll(4);  // seen, steady and read (cut short) twice
  EXPECT_EQ(received_->count("out"), 0u) << "a cut-short picture is never sent";
  // The rewrite changes the size, so the file has to prove itself steady afresh before it is read.
  zorq::test::write_file(folder() / "shot.jpg", jpeg);
  poll(2);  // changed, then steady again
  ASSERT_TRUE(received_->wait_count("out", 1));
  poll(2);
  ASSERT_EQ(received_->count("out"), 1u);
  const Frame f = frames()[0];
  // JPEG is lossy, so the frame is compared with a decode of the finished file and not with the
  // `rgb` values it was made from.
  const auto whole = media::read_picture(folder() / "shot.jpg");
  ASSERT_EQ(f.width, 320u);
  EXPECT_TRUE(std::equal(whole.samples.begin(), whole.samples.end(), f.bytes().begin()));
  EXPECT_TRUE(events_.warnings().empty());
}

TEST_F(HotFolder, AFolderThatCannotBeListedIsReportedOncePerOutage) {
  auto run = start({{"watch", "new_files"}});
  ASSERT_TRUE(events_.wait_line("Watching " + folder().string() + " for new pictures"));
  ASSERT_TRUE(clock_.wait_sleeping());
  // The block creates the folder when it starts but not while it is watching, so the removal lasts
  // until the test puts the folder back.
  fs::remove_all(folder());
  poll(3);
  fs::create_directories(folder());
  // A successful listing ends the outage, so the next removal is reported again. Seven polls thus
  // give two warnings: one for the first three, none for these two, one for the last two.
  poll(2);
  fs::remove_all(folder());
  poll(2);
  const auto warnings = events_.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "cannot read folder " + folder().string() + ": No such file or directory");
}

// ---- the loop's pieces ----

TEST(PlaybackPieces, ExtensionsAndListing) {
  zorq::test::TempDir dir;
  for (const char* name : {"b.JPG", "a.jpg", ".hidden", "noext", "trailing.", "x.png", "y.tif"})
    zorq::test::write_file(dir / name, "");
  // A directory with a picture's name is listed too: listing goes by names alone, and whether an
  // entry can be read is found out later.
  fs::create_directories(dir / "sub.png");
  const std::vector<std::string> ext{"jpg", "png", ""};
  EXPECT_THAT(list_folder_pictures(dir.path(), ext),
              ElementsAre(dir / "a.jpg", dir / "b.JPG", dir / "sub.png", dir / "trailing.", dir / "x.png"));
  // A name whose only dot is the leading one has no extension, whereas in "..x.PnG" below the last
  // dot starts one.
  EXPECT_FALSE(has_picture_extension({"hidden"}, ".hidden"));
  EXPECT_FALSE(has_picture_extension({"png"}, "bad\xFF.pn\xFF"));
  EXPECT_TRUE(has_picture_extension({"png"}, "..x.PnG"));
  EXPECT_TRUE(has_picture_extension({"\u00e9xt"}, "a.\u00c9XT")) << "lower-cased beyond ASCII";
  // Letters beyond ASCII are lowered as well, and a byte that is not valid UTF-8 passes through
  // unchanged.
  EXPECT_EQ(lower_unicode("TIFF \u00c4\u0394 bad\xFF"), "tiff \u00e4\u03b4 bad\xFF");
  EXPECT_THAT(error_of([&] { list_folder_pictures(dir / "gone", ext); }),
              "cannot read folder " + (dir / "gone").string() + ": No such file or directory");
}

TEST(PlaybackPieces, BatchesFillThePoolWithinTheirMemory) {
  struct Case {
    double fps;
    std::optional<size_t> bytes;
    size_t threads;
    size_t want;
  };
  // The results fit min(threads, 256 MiB / picture bytes), never below 1. Pictures of 100 MiB give
  // 2, one byte over 256 MiB gives 1, and 268435456 / 6220800 is 43 despite 64 threads. A set fps,
  // or a picture size that is unknown or 0, also gives 1.
  const Case cases[] = {
      {0, std::nullopt, 8, 1},         {0, 0, 8, 1},        {2, 1000, 8, 1},           {0, 1000, 8, 8},
      {0, 1000, 0, 1},                 {0, 100u << 20, 8, 2}, {0, (256u << 20) + 1, 8, 1}, {0, 6220800, 64, 43},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode_batch_size(c.fps, c.bytes, c.threads), c.want) << c.fps << " " << c.threads;
}

TEST(PlaybackPieces, PictureFramesTakeTheirLayoutAndName) {
  zorq::test::TempDir dir;
  fs::create_directories(dir / "bottle" / "test" / "crack");
  const fs::path path = dir / "bottle" / "test" / "crack" / "003.png";
  // Two pixels of gray and alpha. Each gray value is repeated for red, green and blue and the
  // alpha kept, so 10, 255 becomes 10, 10, 10, 255.
  const std::vector<uint8_t> gray_alpha{10, 255, 20, 128};
  write_png(path, 2, 1, 2, gray_alpha.data(), gray_alpha.size());
  const SharedText source = share_text("src");

  const Frame named = read_picture_frame(path, source, 7, dir.path(), std::nullopt);
  EXPECT_EQ(*named.picture_name, "bottle/test/crack/003.png");
  EXPECT_EQ(named.seq, 7u);
  // The pointers are compared, not the text: the frame must share the source name it was given.
  EXPECT_EQ(named.source.get(), source.get());
  ASSERT_EQ(named.format, PixelFormat::Rgba8);
  EXPECT_THAT(std::vector<uint8_t>(named.bytes().begin(), named.bytes().end()),
              ElementsAre(10, 10, 10, 255, 20, 20, 20, 128));

  // The picture does not lie under this root, so no relative path can be formed and the bare file
  // name is used.
  const Frame elsewhere = read_picture_frame(path, source, 0, dir / "other", std::nullopt);
  EXPECT_EQ(*elsewhere.picture_name, "003.png");

  const std::vector<uint8_t> gray{5, 6};
  write_png(dir / "g.png", 2, 1, 1, gray.data(), gray.size());
  // Depth settings are given, yet an 8-bit gray file still comes out as Rgb8 with each value
  // repeated three times.
  const Frame rgb = read_picture_frame(dir / "g.png", source, 0, std::nullopt, DepthSettings{});
  ASSERT_EQ(rgb.format, PixelFormat::Rgb8);
  EXPECT_THAT(std::vector<uint8_t>(rgb.bytes().begin(), rgb.bytes().end()), ElementsAre(5, 5, 5, 6, 6, 6));

  // A single read throws. Turning that into a warning and going on is left to the playback loop.
  EXPECT_THAT(error_of([&] { read_picture_frame(dir / "none.png", source, 0, std::nullopt, std::nullopt); }),
              StartsWith("cannot read " + (dir / "none.png").string()));
}

TEST(PlaybackPieces, DatasetPicturesCarryTheirProductAndTruth) {
  zorq::test::TempDir dir;
  write_level_png(dir / "a.png", 1);
  write_level_png(dir / "b.png", 2);
  write_level_png(dir / "c.png", 3);

  runtime::NodeContext ctx;
  ctx.node_id = "ds";
  ctx.shared = runtime::RunShared::make({}, std::make_shared<runtime::ProbeFrames>());
  auto queue = FrameQueue::make(8, false);
  // The run takes place on this thread and the queue is emptied only afterwards, so the queue must
  // have room for all three pictures without a reader.
  ctx.outputs["frames"] = {queue};

  ImageFolderState state;
  state.pictures = {dir / "a.png", dir / "b.png", dir / "c.png"};
  // Attachments belong to pictures by index. The list is one shorter than `pictures`, so c.png has
  // no entry.
  state.attachments = {{share_text("bottle"), share_text("good")}, {share_text("cable"), share_text("bad")}};
  state.name_root = dir.path();
  // Default parameters mean no loop, so the call below returns after the last picture.
  state.params = runtime::NodeParams::make(source_folder_spec(), Json::object());
  StepClock clock;
  source_folder_run(state, ctx, clock);

  std::vector<Frame> got;
  while (auto p = queue->try_recv()) got.push_back(std::get<Frame>(*p));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0].dataset_product, "bottle");
  EXPECT_EQ(*got[1].truth_label, "bad");
  EXPECT_FALSE(got[2].dataset_product) << "no entry, no attachments";
  EXPECT_EQ(ctx.status->frames.load(), 3u);
  // The run writes this size, 96 bytes here, back into the state that was passed in.
  EXPECT_EQ(*state.frame_bytes, 8u * 4 * 3) << "the first good picture sizes the batches";
}

TEST(ImageFolderKind, TheRegistryHoldsItWithoutHooks) {
  const runtime::NodeLibrary lib = node_library();
  const runtime::NodeKind* kind = lib.get("source.folder");
  ASSERT_NE(kind, nullptr);
  EXPECT_FALSE(kind->is_live);
  EXPECT_FALSE(kind->preflight);
  std::vector<std::string> keys;
  // A star marks a parameter that can change while the block runs, here `loop` and `fps`. The list
  // also fixes the order of the keys, so adding or moving a parameter has to be matched here.
  for (const auto& p : kind->spec.params) keys.push_back(p.key + (p.is_hot ? "*" : ""));
  EXPECT_THAT(keys, ElementsAre("folder", "files", "extensions", "watch", "loop*", "fps*", "full_depth", "bits",
                                "value_gain", "value_offset", "value_unit"));
}

}  // namespace
}  // namespace zorq::nodes

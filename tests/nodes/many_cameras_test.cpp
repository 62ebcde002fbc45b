// The Many Cameras block: its list file, and a run over RTSP cameras served by child
// processes that are killed and started again.
#include "nodes/source/many_cameras.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/error.h"
#include "media/rtsp_process.h"
#include "nodes/library.h"
#include "nodes/transform/grabcut_block.h"
#include "source_blocks_util.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using namespace source_test;
using ::testing::HasSubstr;
using ::testing::Not;

class CameraList : public ::testing::Test {
 protected:
  test::TempDir dir;
  runtime::RunOptions options = [this] {
    runtime::RunOptions o;
    o.project = dir.path();
    return o;
  }();

  runtime::BuildContext context(const std::string& text) {
    test::write_file(dir / "cameras.csv", text);
    instance_.id = "cams";
    instance_.kind = "source.cameras";
    instance_.params = Json{{"list", "cameras.csv"}};
    return runtime::BuildContext::make(instance_, spec_, options);
  }
  std::vector<CameraEntry> parse(const std::string& text) { return parse_camera_list(context(text)); }
  std::string list_path() const { return display_path(dir / "cameras.csv"); }

 private:
  NodeSpec spec_ = source_cameras_spec();
  NodeInstance instance_;
};

TEST_F(CameraList, NamesComeFromTheFirstColumnOrTheAddress) {
  const auto cams = parse(
      "\xEF\xBB\xBF# plant cameras\r\n"
      "Name , Address\r\n"
      "\n"
      "dock-1, rtsp://10.1.2.3/stream1\r\n"
      "webcam:0\n"
      "rtsp://viewer:pw@cam7.plant:554/live?x=1\n"
      "C:\\clips\\line1.mp4\n"
      "clips/line2.mkv\n"
      "rtsp://[fd00::7]:554/live\n"
      "rtsp://admin:pw@[fd00::8]/live\n"
      "name, address\n");
  std::vector<std::string> names;
  for (const auto& c : cams) names.push_back(c.name);
  // A header after the first camera is a camera called "name" playing the file "address".
  // IPv6 hosts stay whole, so two cameras on one network are two names.
  EXPECT_EQ(names, (std::vector<std::string>{"dock-1", "webcam:0", "cam7.plant", "line1", "line2", "[fd00::7]",
                                             "[fd00::8]", "name"}));
  EXPECT_EQ(cams[0].source, media::SourceSpec(media::UriSource{"rtsp://10.1.2.3/stream1"}));
  EXPECT_EQ(cams[1].source, media::SourceSpec(media::WebcamSource{0}));
  // Relative files are looked up for the project.
  EXPECT_EQ(std::get<media::FileSource>(cams[4].source).path, dir / "clips/line2.mkv");
  EXPECT_EQ(std::get<media::FileSource>(cams[7].source).path, dir / "address");
}

TEST_F(CameraList, MistakesNameTheListAndTheLine) {
  const std::string in = "in " + list_path() + ": ";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"# cams\nrtsp://a.plant/1\nrtsp://u:p@a.plant:8554/2\n",
       in + "two cameras are called `a.plant`; give each one its own name in the first column"},
      {"ok, test\na/b, test\n", in + "line 2: the camera name `a/b` cannot contain `/`"},
      {"file:///C:/clips/a.mp4\n", in + "line 1: the camera name `file:///C:/clips/a.mp4` cannot contain `/`"},
      {"\ngate, \n", in + "line 2: `gate,` has a name but no address"},
      {"gate, ftp://cam/x\n", in + "line 1: unsupported stream address `ftp://cam/x`: use rtsp://, rtsps://, http://, "
                                   "https:// or file://"},
      // The password of an address stays out of the message, wherever the address lands.
      {"rtsp://admin:hunter2@cam/x, \n", in + "line 1: `rtsp://admin:***@cam/x,` has a name but no address"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of([&] { parse(c.text); }), c.error) << c.text;
}

TEST_F(CameraList, AMissingOrEmptyListFailsTheBuild) {
  auto ctx = context("");
  fs::remove(dir / "cameras.csv");
  EXPECT_THAT(error_of([&] { parse_camera_list(ctx); }), HasSubstr("cannot read the camera list " + list_path() + ": "));
  runtime::NodeKind kind = source_cameras_kind();
  auto only_comments = context("# nothing yet\n\n");
  EXPECT_EQ(error_of([&] { kind.build(only_comments); }), list_path() + " lists no cameras");
  test::write_file(dir / "cameras.csv", std::string("cam, \xff\xfe.mp4\n"));
  EXPECT_THAT(error_of([&] { parse_camera_list(ctx); }), HasSubstr("cannot read the camera list " + list_path()));
}

TEST_F(CameraList, TheBlockIsLiveWhenOneCameraIsAStream) {
  EXPECT_TRUE(cameras_live_probe(context("a.mp4\nwebcam:1\n")));
  EXPECT_TRUE(cameras_live_probe(context("a.mp4\nrtsp://cam/x\n")));
  EXPECT_FALSE(cameras_live_probe(context("a.mp4\ntest:64x48\n")));
  EXPECT_FALSE(cameras_live_probe(context("a/b, webcam:0\n")));  // unreadable lists are the factory's to report
  const auto registry = node_library();
  const auto* kind = registry.get("source.cameras");
  ASSERT_NE(kind, nullptr);
  EXPECT_TRUE(kind->live(context("webcam:0\n")));
  EXPECT_TRUE(kind->preflight);
}

// Test-pattern cameras make a finite (lossless) run: each camera's thread waits at the slow
// block's full input. Those threads are members of the run's stall watch, so cameras held up
// while the block works never pass for a standstill: no queue grows, memory stays flat, and
// Stop ends the run.
TEST(ManyCamerasLossless, CamerasHeldUpAtASlowBlockGrowNoQueue) {
  for (const int cameras : {2, 4}) {
    SCOPED_TRACE(fmt::format("{} cameras", cameras));
    test::TempDir dir;
    std::string list;
    for (int k = 0; k < cameras; ++k) list += fmt::format("c{}, test:160x120\n", k);
    test::write_file(dir / "cameras.csv", list);
    runtime::NodeLibrary library;
    library.insert(source_cameras_kind());
    library.insert(transform_grabcut_kind());
    auto received = std::make_shared<Received>();
    library.insert(collect_kind(received));
    Events events;
    runtime::RunOptions options;
    options.project = dir.path();
    auto run = Graph()
                   .node("cams", "source.cameras", Json{{"list", "cameras.csv"}})
                   .node("cut", "transform.grabcut", Json{{"rounds", 3}})
                   .node("out", "test.collect")
                   .edge("cams", "frames", "cut", "frames")
                   .edge("cut", "frames", "out", "in")
                   .start(library, options, events.sink());
    ASSERT_TRUE(run.shared()->lossless);
    ASSERT_TRUE(received->wait_count("out", 12));
    EXPECT_EQ(run.shared()->stall->growths(), 0u) << "busy camera threads passed for waiting ones";
    run.stop();
    ASSERT_TRUE(events.wait_stopped());
    EXPECT_FALSE(events.stopped()->error);
  }
}

#ifdef ZORQ_RTSP_SERVE
class ManyCamerasRun : public ::testing::Test {
 protected:
  test::TempDir dir;
  Events events;
  std::shared_ptr<Received> received = std::make_shared<Received>();
  runtime::NodeLibrary library;

  ManyCamerasRun() {
    library.insert(source_cameras_kind());
    library.insert(collect_kind(received));
  }
  runtime::RunningGraph start(const std::string& list) {
    test::write_file(dir / "cameras.csv", list);
    runtime::RunOptions options;
    options.project = dir.path();
    return Graph()
        .node("cams", "source.cameras", Json{{"list", "cameras.csv"}})
        .node("out", "test.collect")
        .edge("cams", "frames", "out", "in")
        .start(library, options, events.sink());
  }
  size_t frames_of(const std::string& source) {
    size_t n = 0;
    for (const Frame& f : received->of("out")) n += *f.source == source;
    return n;
  }
  bool wait_frames(const std::string& source, size_t n) {
    return eventually([&] { return frames_of(source) >= n; });
  }
};

TEST_F(ManyCamerasRun, EachCameraStreamsOnItsOwnAndAKilledOneReconnects) {
  using media::test::RtspProcess;
  auto dock1 = std::make_unique<RtspProcess>(ZORQ_RTSP_SERVE);
  RtspProcess dock2(ZORQ_RTSP_SERVE, 0, "viewer", "s3cret-pw");
  const int port1 = dock1->port();
  auto run = start(fmt::format("name, address\ndock-1, {}\n{}\nmissing, {}\n", dock1->url("/test"),
                               dock2.url("/test", "viewer:s3cret-pw"), (dir / "none.mp4").string()));
  ASSERT_TRUE(events.wait_line("3 cameras"));
  ASSERT_TRUE(wait_frames("cams/dock-1", 3));
  ASSERT_TRUE(wait_frames("cams/127.0.0.1", 3));
  // A file camera that fails stops alone.
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : events.warnings())
      if (w.starts_with("missing: stopped (")) return true;
    return false;
  }));

  dock1->kill();
  EXPECT_TRUE(eventually([&] {
    for (const auto& w : events.warnings())
      if (w.starts_with("dock-1: Disconnected (") && w.ends_with("; retrying in 1 s (attempt 1)")) return true;
    return false;
  })) << ::testing::PrintToString(events.warnings());
  // The other camera keeps streaming while dock-1 is away.
  const size_t before = frames_of("cams/127.0.0.1");
  EXPECT_TRUE(wait_frames("cams/127.0.0.1", before + 10));

  dock1 = std::make_unique<RtspProcess>(ZORQ_RTSP_SERVE, port1);
  EXPECT_TRUE(events.wait_line("dock-1: Reconnected"));
  const size_t after = frames_of("cams/dock-1");
  EXPECT_TRUE(wait_frames("cams/dock-1", after + 3));

  run.stop();
  ASSERT_TRUE(events.wait_stopped());
  EXPECT_FALSE(events.stopped()->error);
  // Sequence numbers count per camera.
  std::map<std::string, uint64_t> last;
  for (const Frame& f : received->of("out")) {
    if (last.contains(*f.source)) {
      EXPECT_GT(f.seq, last[*f.source]) << *f.source;
    }
    last[*f.source] = f.seq;
  }
  for (const auto& l : events.logs()) EXPECT_THAT(l.message, Not(HasSubstr("s3cret-pw")));
  for (const auto& [source, seq] : last) EXPECT_THAT(source, Not(HasSubstr("s3cret-pw")));
}
#endif

}  // namespace
}  // namespace zorq::nodes

/*
 * Tests camera discovery against a local responder that stands in for the network. An environment
 * variable steers the command's probes to it, so the variable must be set before the command runs
 * and stay set until it returns.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.h"
#include "ipc/commands/cameras.h"
#include "media/onvif_responder.h"

namespace zorq::ipc {
namespace {

using media::test::OnvifResponder;
using media::test::probe_match;

// Points the command's probes somewhere for one test.
class TargetEnv {
 public:
  // The variable belongs to the whole process, and the destructor removes it without restoring an
  // earlier value.
  explicit TargetEnv(const std::string& value) { ::setenv(kDiscoveryTargetEnv, value.c_str(), 1); }
  ~TargetEnv() { ::unsetenv(kDiscoveryTargetEnv); }
};

TEST(DiscoverCameras, SearchTimeInWholeSeconds) {
  // No value means 4 seconds; others are kept within 1 to 30, so 0 becomes 1 and 120 becomes 30.
  EXPECT_EQ(discovery_seconds(std::nullopt), 4u);
  EXPECT_EQ(discovery_seconds(0), 1u);
  EXPECT_EQ(discovery_seconds(7), 7u);
  EXPECT_EQ(discovery_seconds(120), 30u);
}

TEST(DiscoverCameras, RepliesOneRecordPerCameraWithItsListLine) {
  OnvifResponder responder({probe_match("urn:uuid:1", "http://192.168.4.20/onvif/device_service",
                                        "onvif://www.onvif.org/name/Gate onvif://www.onvif.org/location/Dock%203")});
  TargetEnv env(responder.target());
  test::CommandFixture f;
  // Comparing the dumped text pins the key order too. `Dock%203` is decoded to `Dock 3`, and
  // hardware is null as the answer names none.
  EXPECT_EQ(f.ok("discover_cameras", Json{{"seconds", 0}}).dump(),
            R"([{"name":"Gate","host":"192.168.4.20","service":"http://192.168.4.20/onvif/device_service",)"
            R"("hardware":null,"location":"Dock 3","line":"Gate, rtsp://192.168.4.20:554/STREAM-PATH"}])");
}

TEST(DiscoverCameras, BadArgumentsAndTargetsAreRefused) {
  test::CommandFixture f;
  const Reply negative = f.call("discover_cameras", Json{{"seconds", -1}});
  EXPECT_FALSE(negative.ok);
  EXPECT_TRUE(negative.value().get<std::string>().starts_with("invalid args `seconds` for command `discover_cameras`"))
      << negative.json;
  // Set after the fixture is built, so the command must read it when called.
  TargetEnv env("nowhere");
  const Reply bad = f.call("discover_cameras", Json::object());
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value(), "ZORQ_DISCOVERY_TARGET must be an IPv4 address and a port, such as 127.0.0.1:3702");
}

}  // namespace
}  // namespace zorq::ipc

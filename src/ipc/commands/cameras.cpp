// The editor's camera search.
#include <cstdlib>
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/error.h"
#include "ipc/commands/cameras.h"
#include "ipc/commands/commands.h"
#include "media/discovery.h"

namespace zorq::ipc {
namespace {

// A missing value becomes JSON null, so "hardware" and "location" are present in every item.
Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json discover_cameras(const Args& args, CommandContext&) {
  const uint32_t seconds = discovery_seconds(args.opt_u64("seconds"));
  const auto cameras = media::discover_onvif_cameras(std::chrono::seconds(seconds), discovery_options_from_env());
  Json list = Json::array();
  for (const auto& camera : cameras) {
    Json item = Json::object();
    item["name"] = camera.name;
    item["host"] = camera.host;
    item["service"] = camera.service;
    item["hardware"] = opt_text(camera.hardware);
    item["location"] = opt_text(camera.location);
    item["line"] = media::camera_line(camera);
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

uint32_t discovery_seconds(std::optional<uint64_t> given) {
  if (!given) return 4;
  // Clamped as 64 bits before narrowing: 4294967296 gives 30, whereas narrowing first would make
  // it 0. A given 0 becomes 1.
  return uint32_t(std::clamp<uint64_t>(*given, 1, 30));
}

media::DiscoveryOptions discovery_options_from_env() {
  media::DiscoveryOptions options;
  const char* value = std::getenv(kDiscoveryTargetEnv);
  // An empty variable counts as unset.
  if (!value || !*value) return options;
  const std::string_view text(value);
  // The last colon separates the port, so everything before it becomes the host.
  const size_t colon = text.rfind(':');
  uint16_t port = 0;
  const char* end = text.data() + text.size();
  // The end test refuses text after the digits, as in "3702x". The zero test also covers a missing
  // port and one too large, such as 70000, because from_chars then leaves port at 0.
  if (colon == std::string_view::npos || std::from_chars(text.data() + colon + 1, end, port).ptr != end || port == 0)
    throw Error(fmt::format("{} must be an IPv4 address and a port, such as 127.0.0.1:3702", kDiscoveryTargetEnv));
  options.target_host = std::string(text.substr(0, colon));
  options.target_port = port;
  return options;
}

// The command table calls discover_cameras under this name, with "seconds" as its one argument.
void add_camera_commands(CommandTable& table) { table.add("discover_cameras", RunsOn::Handler, discover_cameras); }

}  // namespace zorq::ipc

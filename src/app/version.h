#pragma once
#include <string_view>

namespace zorq::app {

inline constexpr std::string_view APP_VERSION = "0.2.7";
// The system and processor as crash reports and the first log line name them.
inline constexpr std::string_view OS_TEXT = "linux x86_64";

}  // namespace zorq::app

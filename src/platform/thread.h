#pragma once
// The calling thread's name and stack, for thread naming and crash reports.
#include <optional>
#include <string>
#include <string_view>

namespace zorq::platform {

// Names the calling thread (the system keeps at most 15 bytes; a UTF-8 character is never cut).
void set_current_thread_name(std::string_view name);
// The calling thread's name; none when it has none.
std::optional<std::string> current_thread_name();

// The calling thread's stack as text, one frame per line, innermost first, with demangled
// names where the symbols allow it. Used on the way down after a fatal error.
std::string stack_trace(int skip_frames = 1);

}  // namespace zorq::platform

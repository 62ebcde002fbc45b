/*
 * Names the calling thread, reads that name back, and writes its call stack as text. Each function
 * works on the current thread alone and keeps no state between calls.
 */
#include "platform/thread.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>

namespace zorq::platform {

void set_current_thread_name(std::string_view name) {
  // With 14 ASCII bytes and then a two-byte character, the cut at 15 falls on its second byte and
  // moves back to 14, dropping the character whole.
  size_t cut = std::min<size_t>(name.size(), 15);
  // Never split a UTF-8 character.
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  const std::string shortened(name.substr(0, cut));
  ::pthread_setname_np(::pthread_self(), shortened.c_str());
}

std::optional<std::string> current_thread_name() {
  char buf[64] = {};
  if (::pthread_getname_np(::pthread_self(), buf, sizeof buf) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf);
}

std::string stack_trace(int skip_frames) {
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  std::string out;
  // Skipping one frame leaves out this function itself; the printed numbers still start at 0.
  for (int i = skip_frames; i < n; ++i) {
    Dl_info info{};
    std::string name;
    std::string object = "?";
    uintptr_t offset = 0;
    if (::dladdr(frames[i], &info) != 0) {
      if (info.dli_fname) object = info.dli_fname;
      if (info.dli_sname) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // Names that do not demangle, such as those of C functions, are printed as they are.
        name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_saddr);
      } else {
        // Without a symbol the offset counts from the object's load address, so the frame can
        // still be looked up in that file.
        offset = reinterpret_cast<uintptr_t>(frames[i]) - reinterpret_cast<uintptr_t>(info.dli_fbase);
      }
    }
    if (!out.empty()) out += '\n';
    if (name.empty()) {
      out += fmt::format("{:>3}: {}+{:#x}", i - skip_frames, object, offset);
    } else {
      out += fmt::format("{:>3}: {}+{:#x} ({})", i - skip_frames, name, offset, object);
    }
  }
  return out;
}

}  // namespace zorq::platform

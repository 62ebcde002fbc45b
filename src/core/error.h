#pragma once
// Errors as values with a chain of context messages, carried as exceptions.
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorq {

// A failure with its message and its causes, outermost first.
// what() is the full text: the message followed by each cause, joined by ": ".
class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // Wraps `cause` (its message and its own causes) under a new outer message.
  Error(std::string message, const std::exception& cause);

  const std::string& message() const noexcept { return message_; }
  const std::vector<std::string>& causes() const noexcept { return causes_; }
  const char* what() const noexcept override { return full_.c_str(); }

 private:
  void rebuild();
  std::string message_;
  std::vector<std::string> causes_;
  std::string full_;
};

// A violated invariant: a programming error with a fixed text. Threads of a run
// catch it at their boundary like any other error.
class Bug : public std::logic_error {
 public:
  explicit Bug(const std::string& text) : std::logic_error(text) {}
};

// Inside a catch block: throws a new Error with `message` whose cause is the
// exception being handled. A Bug is rethrown unchanged.
[[noreturn]] void rethrow_with_context(std::string message);

// Runs `op` and passes its result through; a failure becomes an Error with the
// message `make_message()` (built only on failure) and the failure as its cause.
template <class Op, class MakeMessage>
decltype(auto) with_context(MakeMessage&& make_message, Op&& op) {
  try {
    return std::forward<Op>(op)();
  } catch (...) {
    rethrow_with_context(std::forward<MakeMessage>(make_message)());
  }
}

// The bytes as text for messages: each maximal invalid UTF-8 sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or truncated sequences).
bool valid_utf8(std::string_view bytes) noexcept;

// The path in its display form for messages (lossy_utf8 of its bytes).
std::string display_path(const std::filesystem::path& path);

// The context wrappers of file operations.
#define ZORQ_CONTEXT_WRAPPER(fn, text)                                              \
  template <class Op>                                                               \
  decltype(auto) fn(const std::filesystem::path& path, Op&& op) {                   \
    return with_context([&] { return std::string(text) + display_path(path); },  \
                        std::forward<Op>(op));                                      \
  }
ZORQ_CONTEXT_WRAPPER(context_cannot_read, "cannot read ")
ZORQ_CONTEXT_WRAPPER(context_cannot_write, "cannot write ")
ZORQ_CONTEXT_WRAPPER(context_cannot_create, "cannot create ")
ZORQ_CONTEXT_WRAPPER(context_cannot_read_folder, "cannot read folder ")
ZORQ_CONTEXT_WRAPPER(context_cannot_copy, "cannot copy ")
#undef ZORQ_CONTEXT_WRAPPER

template <class Op>
decltype(auto) context_damaged(const std::filesystem::path& path, Op&& op) {
  return with_context([&] { return display_path(path) + " is damaged"; }, std::forward<Op>(op));
}

// The full text of any exception: Error's chain, or what() of others.
std::string error_text(const std::exception& e);

}  // namespace zorq

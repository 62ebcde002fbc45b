/*
 * Pins how failures are described and passed on. An Error carries its own message and a flat list
 * of causes, and the context wrappers build one around whatever an operation throws, while Bug and
 * Stopped go through untouched so callers can still tell them apart by type. Paths end up inside
 * these messages, so the second half checks valid_utf8 and display_path, which turn bytes that are
 * not UTF-8 into replacement characters. A plain byte-by-byte checker written here serves as the
 * reference for valid_utf8.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <system_error>

#include "core/error.h"
#include "core/stop_check.h"

namespace zorq {
namespace {

namespace fs = std::filesystem;

TEST(Error, ChainJoinsOutermostFirst) {
  const Error root("permission denied");
  EXPECT_STREQ(root.what(), "permission denied");
  EXPECT_TRUE(root.causes().empty());

  // Wrapping takes over the message of the inner error followed by its causes, so the list for the
  // third error is already flat: "cannot read a.json", then "permission denied". An error's own
  // message is not among its causes.
  const Error mid("cannot read a.json", root);
  const Error top("cannot load project", mid);
  EXPECT_EQ(top.message(), "cannot load project");
  EXPECT_EQ(top.causes(), (std::vector<std::string>{"cannot read a.json", "permission denied"}));
  EXPECT_STREQ(top.what(), "cannot load project: cannot read a.json: permission denied");
  EXPECT_EQ(error_text(top), top.what());

  // A foreign exception becomes one cause with its own text.
  const Error foreign("cannot open", std::system_error(std::make_error_code(std::errc::timed_out)));
  // The text after the colon is the system's wording for the error code, with nothing added to it.
  EXPECT_EQ(foreign.causes().size(), 1u);
  EXPECT_STREQ(foreign.what(), "cannot open: Connection timed out");
}

// An allocation failure reads as what it is, alone or as the cause of another error.
TEST(Error, AFailedAllocationReadsAsOutOfMemory) {
  // One wording for the three cases below. std::bad_array_new_length derives from std::bad_alloc,
  // so it has to read the same.
  const std::string text = "out of memory: the computer could not give the memory this needed";
  EXPECT_EQ(error_text(std::bad_alloc()), text);
  EXPECT_EQ(error_text(std::bad_array_new_length()), text);
  EXPECT_EQ(error_text(Error("cannot load a model", std::bad_alloc())), "cannot load a model: " + text);
}

TEST(Error, WithContextPassesSuccessAndBuildsMessageOnlyOnFailure) {
  // Counts calls of the message function. Building a message can cost formatting work, so the
  // success path must leave this at 0.
  int built = 0;
  auto message = [&] {
    ++built;
    return std::string("outer");
  };
  EXPECT_EQ(with_context(message, [] { return 42; }), 42);
  EXPECT_EQ(built, 0);

  std::string s = "kept";
  // The return type is spelled out because a lambda would otherwise return a copy, and the address
  // comparison below would then test nothing useful.
  std::string& ref = with_context(message, [&]() -> std::string& { return s; });
  EXPECT_EQ(&ref, &s);  // references pass through, no copy
  EXPECT_EQ(built, 0);

  try {
    // The lambda needs its return type too, since a body that just throws would be deduced as void
    // and miss the path that returns a value.
    with_context(message, []() -> int { throw Error("inner", Error("root")); });
    // FAIL returns from the test instead of throwing, so the handler below cannot swallow it.
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(built, 1);
    EXPECT_STREQ(e.what(), "outer: inner: root");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"inner", "root"}));
  }

  try {
    // An int has no what() to quote, so the cause falls back to a fixed text.
    with_context(message, [] { throw 7; });
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "outer: unknown error");
  }
}

TEST(Error, BugsPassThroughContextUnchanged) {
  try {
    // The handler for Error stands first, so the test also fails if Bug were ever made a kind of
    // Error.
    context_cannot_read("x.json", [] { throw Bug("parameter `width` read as text"); });
    FAIL();
  } catch (const Error&) {
    FAIL() << "a Bug was wrapped as an Error";
  } catch (const Bug& b) {
    EXPECT_STREQ(b.what(), "parameter `width` read as text");
  }
}

// Work ended by its run's stop stays a Stopped through the context wrappers, so the block can
// tell it from a failure.
TEST(Error, StoppedPassesThroughContextUnchanged) {
  EXPECT_THROW(context_cannot_read("x.json", [] { throw Stopped(); }), Stopped);
}

TEST(Error, ContextWrapperMessages) {
  using Wrapper = std::function<void(const fs::path&, std::function<void()>)>;
  struct Case {
    Wrapper wrap;
    const char* message;
  };
  // The lambdas give the wrappers one common signature so that a table can hold them. The space in
  // the path shows that it goes into the message without quotes or escapes.
  const Case cases[] = {
      {[](const fs::path& p, std::function<void()> op) { context_cannot_read(p, op); }, "cannot read data/a b.csv"},
      {[](const fs::path& p, std::function<void()> op) { context_cannot_write(p, op); }, "cannot write data/a b.csv"},
      {[](const fs::path& p, std::function<void()> op) { context_cannot_create(p, op); },
       "cannot create data/a b.csv"},
      {[](const fs::path& p, std::function<void()> op) { context_cannot_read_folder(p, op); },
       "cannot read folder data/a b.csv"},
      {[](const fs::path& p, std::function<void()> op) { context_cannot_copy(p, op); }, "cannot copy data/a b.csv"},
      {[](const fs::path& p, std::function<void()> op) { context_damaged(p, op); }, "data/a b.csv is damaged"},
  };
  for (const auto& c : cases) {
    try {
      c.wrap("data/a b.csv", [] { throw Error("disk full"); });
      // Records the failure and goes on, so one broken wrapper does not hide the rows after it.
      ADD_FAILURE() << c.message << ": no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.causes(), std::vector<std::string>{"disk full"});
      EXPECT_EQ(std::string(e.what()), std::string(c.message) + ": disk full");
    }
    // Not throwing is not enough: a wrapper that skipped its operation would also pass, so the
    // flag proves that it ran.
    bool ran = false;
    EXPECT_NO_THROW(c.wrap("data/a b.csv", [&] { ran = true; }));
    EXPECT_TRUE(ran);
  }
}

TEST(Error, FilesystemErrorsKeepTheirReason) {
  try {
    context_cannot_read_folder("/no/such/folder", [] { fs::directory_iterator it("/no/such/folder"); });
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot read folder /no/such/folder");
    // The next line indexes the first cause, so the count must hold before it. The reason is
    // searched for rather than compared whole, because the rest of a filesystem_error's text is up
    // to the standard library.
    ASSERT_EQ(e.causes().size(), 1u);
    EXPECT_NE(e.causes()[0].find("No such file or directory"), std::string::npos) << e.causes()[0];
  }
}

// The check byte by byte, as the plain definition reads: a sequence is one of the well-formed
// forms of the Unicode standard's table 3-7.
bool valid_utf8_reference(std::string_view s) {
  // The loop header has no step, because the body moves i past the lead byte and then past each
  // continuation byte.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    int need = 0;
    // Limits for the next byte. Some lead bytes narrow them for the second byte: E0 and F0 raise
    // the lower one to refuse overlong forms, ED lowers the upper one to refuse surrogates, and F4
    // lowers it to stay within U+10FFFF. For ED A0 80 the upper limit is 9F, so A0 is refused.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) need = 0;
    else if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c == 0xE0) need = 2, lo = 0xA0;
    else if (c == 0xED) need = 2, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) need = 2;
    else if (c == 0xF0) need = 3, lo = 0x90;
    else if (c == 0xF4) need = 3, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) need = 3;
    else return false;
    ++i;
    for (int k = 0; k < need; ++k, ++i) {
      // The text ends inside a sequence.
      if (i >= s.size()) return false;
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < lo || b > hi) return false;
      // The narrowed limits hold for the second byte alone; the bytes after it may use the full
      // range 80 to BF.
      lo = 0x80;
      hi = 0xBF;
    }
  }
  return true;
}

// Long ASCII runs with one sequence placed at every offset around eight-byte steps, so runs
// skipped a word at a time still see what follows them.
TEST(ValidUtf8, AgreesWithAByteByByteCheckAtEveryPlace) {
  // The first three are well-formed sequences of two, three and four bytes. The other seven are
  // invalid wherever they stand, whether through a bad byte, an overlong form, a surrogate, a
  // value out of range or a cut.
  const std::string pieces[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xC0\xAF",
                                "\xED\xA0\x80", "\xE2\x82", "\xF4\x90\x80\x80", "\xC3"};
  size_t checked = 0, invalid = 0;
  for (const std::string& piece : pieces) {
    for (size_t before = 0; before <= 19; ++before) {
      // An after of 0 puts the piece at the very end, where a truncated sequence meets the end of
      // the text instead of a letter.
      for (size_t after : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(13)}) {
        const std::string text = std::string(before, 'a') + piece + std::string(after, 'z');
        SCOPED_TRACE(text);
        EXPECT_EQ(valid_utf8(text), valid_utf8_reference(text));
        ++checked;
        invalid += valid_utf8_reference(text) ? 0 : 1;
      }
    }
  }
  for (size_t n = 0; n <= 17; ++n) EXPECT_TRUE(valid_utf8(std::string(n, 'q')));
  // Guards the reference itself: if it gave the same answer for each text, agreement would prove
  // little. With 10 pieces, 20 offsets and 5 tails there are 1000 texts, of which 700 are invalid.
  EXPECT_GT(invalid, 0u);
  EXPECT_LT(invalid, checked);
}

TEST(DisplayPath, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string raw;
    std::string shown;
  };
  const std::string rep = "\xEF\xBF\xBD";
  // The number of replacements depends on how far a sequence was still possible. E2 82 is a proper
  // start, so both bytes share one mark. A0 cannot follow ED, so ED A0 80 breaks at once and its
  // three bytes get one mark each.
  const Case cases[] = {
      {"plain/ascii.txt", "plain/ascii.txt"},
      {"caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "caf\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
      {"a\xFFz", "a" + rep + "z"},
      {"a\x80\x80z", "a" + rep + rep + "z"},  // stray continuation bytes, one each
      {"a\xC0\xAFz", "a" + rep + rep + "z"},  // overlong '/'
      {"a\xED\xA0\x80z", "a" + rep + rep + rep + "z"},  // a surrogate
      {"a\xE2\x82z", "a" + rep + "z"},  // truncated sequence: one replacement
      {"a\xF4\x90\x80\x80z", "a" + rep + rep + rep + rep + "z"},  // above U+10FFFF
      {"end\xE2\x82", "end" + rep},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_path(c.raw), c.shown) << c.raw;
    // The two functions must agree: text is valid exactly when displaying it changes nothing.
    EXPECT_EQ(valid_utf8(c.raw), c.raw == c.shown) << c.raw;
  }

  try {
    context_cannot_read(fs::path("bad\xFFname"), [] { throw Error("gone"); });
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot read bad" + rep + "name");
  }
}

}  // namespace
}  // namespace zorq

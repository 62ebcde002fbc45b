/*
 * Checks the session marker's JSON and id, the log filter parser and the log file's size limit by
 * calling the functions directly, with no program started. Two tests walk tables in which an empty
 * optional means the input must be refused. The last one writes a real log in a temporary folder
 * and reads it back.
 */
#include <gtest/gtest.h>

#include <spdlog/spdlog.h>

#include "app/logging.h"
#include "app/session.h"
#include "core/log.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {

TEST(SessionMarker, WritesCompactAndReadsBack) {
  const std::string text = session_json(Session{"1700000000123", 4242});
  EXPECT_EQ(text, R"({"session":"1700000000123","pid":4242})");
  const auto s = parse_session(text);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->session, "1700000000123");
  EXPECT_EQ(s->pid, 4242u);
}

TEST(SessionMarker, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> session;  // none: invalid
  };
  // Either key order, an unknown key, a byte order mark and outer whitespace are accepted; a
  // missing or repeated pid, trailing text, a numeric session and a negative pid are not.
  const Case cases[] = {
      {"\xEF\xBB\xBF{\"session\":\"5\",\"pid\":1}", "5"},
      {"{\"pid\":1,\"session\":\"6\",\"extra\":[1,2]}", "6"},
      {"  {\"session\":\"7\",\"pid\":1}\n", "7"},
      {"", std::nullopt},
      {"{\"session\":\"5\",\"pid\":1", std::nullopt},
      {"{\"session\":\"5\"}", std::nullopt},
      {"{\"session\":\"5\",\"pid\":1,\"pid\":2}", std::nullopt},
      {"{\"session\":\"5\",\"pid\":1} x", std::nullopt},
      {"{\"session\":5,\"pid\":1}", std::nullopt},
      {"{\"session\":\"5\",\"pid\":-1}", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto s = parse_session(c.text);
    EXPECT_EQ(s.has_value(), c.session.has_value()) << c.text;
    if (s && c.session) {
      EXPECT_EQ(s->session, *c.session) << c.text;
    }
  }
}

TEST(SessionMarker, IdIsTheTimeInMilliseconds) {
  const std::string id = new_session_id();
  // Milliseconds since 1970 have 13 digits from 1,000,000,000,000 on, a count passed in 2001.
  EXPECT_GE(id.size(), 13u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

TEST(LogFilter, DirectivesAndFallback) {
  struct Case {
    const char* text;
    std::optional<std::string> filter;
  };
  // A list without a general level gets "off" in front, and a target without a level gets trace.
  // One bad part refuses the whole text: "info" passes alone but not beside "[span]=debug".
  const Case cases[] = {
      {"info", "info"},
      {"WARN", "warn"},
      {"warn,zorq_media=debug", "warn,zorq_media=debug"},
      {"zorq_runtime::node=trace", "off,zorq_runtime::node=trace"},
      {"zorq_media", "off,zorq_media=trace"},
      {"", std::nullopt},
      {"nonsense level!", std::nullopt},
      {"zorq_media=loud", std::nullopt},
      {"info,[span]=debug", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_log_directives(c.text), c.filter) << c.text;
}

// A block warning for every frame for months: the file stays bounded and keeps the newest lines.
TEST(LogFile, RotatesBySizeWhileRunning) {
  namespace fs = std::filesystem;
  test::TempDir dir;
  const fs::path file = dir / "zorq.log";
  const fs::path older = dir / "zorq.1.log";
  test::write_file(file, "an earlier run's line\n");
  start_logging(file, "info");
  auto log = logger("zorq_runtime::node");
  const std::string filler(200, 'x');
  for (size_t written = 0, i = 0; written < LOG_FILE_LIMIT * 3 / 2; ++i) {
    log->warn("line {} {}", i, filler);
    written += filler.size() + 60;
  }
  // Nothing flushes before the file is read below, so the line must have reached it when this call
  // returns.
  log->warn("the newest line");
  ASSERT_TRUE(fs::exists(older));
  EXPECT_LE(fs::file_size(file), LOG_FILE_LIMIT);
  EXPECT_LE(fs::file_size(older), LOG_FILE_LIMIT);
  const std::string text = test::read_file(file);
  EXPECT_TRUE(text.ends_with(" zorq_runtime::node: the newest line\n")) << text.substr(text.size() - 300);
  const std::string moved = test::read_file(older);
  EXPECT_NE(moved.find(" zorq_runtime::node: line 0 x"), std::string::npos) << "the first lines moved aside";
  EXPECT_EQ(moved.find("an earlier run's line"), std::string::npos) << "the file was emptied at the start";
}

}  // namespace
}  // namespace zorq::app

#include <gtest/gtest.h>

#include "app/logging.h"
#include "app/session.h"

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
  EXPECT_GE(id.size(), 13u);
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos);
}

TEST(LogFilter, DirectivesAndFallback) {
  struct Case {
    const char* text;
    std::optional<std::string> filter;
  };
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

}  // namespace
}  // namespace zorq::app

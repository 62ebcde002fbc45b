/*
 * Checks the string rules that guard the local server: which Host and Origin values pass for a
 * given port, how secrets compare, how the token cookie is written and read back. It also checks
 * which paths a dropped URI list yields. The functions are called directly, with no server
 * running.
 */
#include <gtest/gtest.h>

#include "shell/security.h"
#include "shell/window.h"

namespace zorq::shell {
namespace {

TEST(Security, HostMustBeThisServer) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:47821", true}, {"localhost:47821", true}, {"LocalHost:47821", true},
      {"127.0.0.1:47822", false}, {"127.0.0.1", false}, {"evil.example:47821", false},
      {"127.0.0.1.evil.example:47821", false}, {"", false}, {"[::1]:47821", false},
  };
  for (const auto& [host, ok] : cases) EXPECT_EQ(host_allowed(host, 47821), ok) << host;
}

TEST(Security, OriginWhenPresentMustBeThisServer) {
  // A missing Origin passes, while the literal text "null" is a value like others and fails.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},
      {"http://127.0.0.1:47821", true},
      {"http://localhost:47821", true},
      {"null", false},
      {"https://127.0.0.1:47821", false},
      {"http://127.0.0.1:47821.evil.example", false},
      {"http://evil.example", false},
  };
  for (const auto& [origin, ok] : cases) EXPECT_EQ(origin_allowed(origin, 47821), ok) << origin.value_or("(none)");
}

TEST(Security, SecretsAndCookies) {
  const std::string a = make_launch_secret(), b = make_launch_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(secrets_equal(a, a));
  EXPECT_FALSE(secrets_equal(a, b));
  // Dropping one character leaves 63 against 64, so unequal lengths must compare as different.
  EXPECT_FALSE(secrets_equal(a, a.substr(1)));
  EXPECT_EQ(cookie_value("x=1; zorq_token=abc ;y=2", "zorq_token"), "abc");
  // The wanted name is only a prefix here; the whole name has to match.
  EXPECT_EQ(cookie_value("zorq_tokenx=1", "zorq_token"), std::nullopt);
  EXPECT_EQ(token_cookie("s"), "zorq_token=s; Path=/; SameSite=Strict");
  EXPECT_EQ(content_security_policy("'sha256-x'"),
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; connect-src 'self'; "
            "script-src 'self' 'sha256-x'");
}

TEST(FileDrops, LocalPathsFromAUriList) {
  // Line ends are mixed on purpose. %20 becomes a space, localhost counts as this machine, and %zz
  // is no hex escape, so that entry is dropped.
  const std::string list =
      "# comment\r\nfile:///home/me/a%20b.png\r\nfile://localhost/tmp/x.mp4\nhttp://example.com/y.png\n"
      "file://otherhost/z.png\nfile:///bad%zz\n";
  EXPECT_EQ(paths_from_uri_list(list), (std::vector<std::string>{"/home/me/a b.png", "/tmp/x.mp4"}));
}

}  // namespace
}  // namespace zorq::shell

#include <gtest/gtest.h>

#include "core/redact.h"

namespace zorq {
namespace {

struct Case {
  const char* text;
  const char* redacted;
};

TEST(RedactSecrets, Table) {
  const Case cases[] = {
      // URL user-info
      {"rtsp://admin:hunter2@192.168.1.10:554/stream1", "rtsp://admin:***@192.168.1.10:554/stream1"},
      {"cannot open rtsp://u:p@cam/x: timeout", "cannot open rtsp://u:***@cam/x: timeout"},
      {"http://user:p@ss/w:rd@host/path", "http://user:***@host/path"},  // unescaped @ and / in the password
      {"https://token@github.example/repo", "https://token@github.example/repo"},  // no password part
      {"http://host:8080/path?q=1", "http://host:8080/path?q=1"},
      {"rtsp://a:b@cam1/x,rtsp://c:d@cam2/y", "rtsp://a:***@cam1/x,rtsp://c:***@cam2/y"},
      {"src=\"rtsp://a:b@h/s\" and mail bob@example.com", "src=\"rtsp://a:***@h/s\" and mail bob@example.com"},
      {"rtsp://user:@host/", "rtsp://user:@host/"},
      // name=value
      {"GET /api?token=abc123&page=2", "GET /api?token=***&page=2"},
      {"rtspsrc location=rtsp://cam/x user-id=admin user-pw=s3cr3t latency=0",
       "rtspsrc location=rtsp://cam/x user-id=admin user-pw=*** latency=0"},
      {"Server=db;User=sa;Password=p@ss;Port=1", "Server=db;User=sa;Password=***;Port=1"},
      {"api_key = \"a b c\" next", "api_key = \"***\" next"},
      {"apiKey='x' accessToken=y X-Api-Key=z", "apiKey='***' accessToken=*** X-Api-Key=***"},
      {"key=abc", "key=***"},
      {"client_secret=s&grant=code", "client_secret=***&grant=code"},
      {"password=", "password="},
      // names that merely contain a secret word are not secrets
      {"x264enc key-int-max=30 keyboard=us monkey=3 tokens=5 pass=12 fail=1",
       "x264enc key-int-max=30 keyboard=us monkey=3 tokens=5 pass=12 fail=1"},
      {"if token == null", "if token == null"},
      // JSON and printed maps
      {R"({"user":"a","password":"p\"w","keep":"yes"})", R"({"user":"a","password":"***","keep":"yes"})"},
      {R"({"key": "abc", "api_token" : "t"})", R"({"key": "***", "api_token" : "***"})"},
      {"{'secret': 'x', 'name': 'n'}", "{'secret': '***', 'name': 'n'}"},
      {R"(the field "password" is missing)", R"(the field "password" is missing)"},
      {R"({"token": "never closed)", R"({"token": "***)"},
      // headers
      {"Authorization: Bearer eyJhbGciOi.abc.def", "Authorization: Bearer ***"},
      {"authorization:Basic dXNlcjpwYXNz\r\nHost: x", "authorization:Basic ***\r\nHost: x"},
      {"Proxy-Authorization: abc123", "Proxy-Authorization: ***"},
      {"sent header bearer abc.def to host", "sent header bearer *** to host"},
      {R"({"Authorization": "Bearer abc"})", R"({"Authorization": "***"})"},
      // nothing secret
      {"cannot read /etc/ssl/server.key: Permission denied", "cannot read /etc/ssl/server.key: Permission denied"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.text), c.redacted) << c.text;
}

TEST(RedactSecrets, SecretNeverSurvivesAndRedactingTwiceChangesNothing) {
  const std::string secret = "Zq9-s3cr3t";
  const std::string texts[] = {
      "rtsp://admin:" + secret + "@10.0.0.2/live",
      "https://u:" + secret + "@h/x?password=" + secret,
      "POST body {\"password\": \"" + secret + "\"} failed",
      "Authorization: Bearer " + secret,
      "mqtt connect user=bob password=" + secret + " host=broker",
      "webhook https://h/hook?sig=" + secret + "&x=1",
  };
  for (const auto& t : texts) {
    const std::string once = redact_secrets(t);
    EXPECT_EQ(once.find(secret), std::string::npos) << once;
    EXPECT_NE(once.find("***"), std::string::npos) << once;
    EXPECT_EQ(redact_secrets(once), once);
  }
}

}  // namespace
}  // namespace zorq

// The local server's port belongs to one program: a start on a taken port is refused with the
// reason and exit code 1, on the terminal and, with a window, in a box the user sees before the
// program ends.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fmt/format.h>

#include "app/studio_process.h"
#include "core/json.h"
#include "shell/test_client.h"
#include "shell/window.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {

namespace fs = std::filesystem;
using test::StudioProcess;
using test::TempDir;

// A plain socket listening on 127.0.0.1, as another program holds a port. `shared`: bound the
// way the HTTP library binds (SO_REUSEPORT), which lets anyone else who asks the same bind it too.
class PortHolder {
 public:
  explicit PortHolder(bool shared) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int one = 1;
    if (shared) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot hold a port");
    port_ = ntohs(addr.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

std::string in_use(uint16_t port) {
  return fmt::format("port {} is in use by another program; start with --port 0 or another port", port);
}

// How many of `connections` requests, each on a connection of its own (the kernel hands every
// new one to a listener), the studio with this secret answered.
int answered_by(uint16_t port, const std::string& secret, int connections) {
  const test::EditorClient page(port, secret);
  int answered = 0;
  for (int i = 0; i < connections; ++i) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(false);
    const auto reply = client.Get("/", page.headers(false));
    answered += reply && reply->status == 200;
  }
  return answered;
}

testing::AssertionResult refused_start(StudioProcess& studio, const fs::path& data, uint16_t port) {
  const auto status = studio.wait_exit();
  if (!status) return testing::AssertionFailure() << "the second start is still running";
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 1)
    return testing::AssertionFailure() << "exit status " << *status << "\n" << studio.stderr_text();
  const std::string said = "ZORQ Studio failed to start: " + in_use(port);
  if (studio.stderr_text().find(said) == std::string::npos)
    return testing::AssertionFailure() << "not said: " << said << "\n" << studio.stderr_text();
  if (fs::exists(data / "session.json")) return testing::AssertionFailure() << "the session marker stayed";
  return testing::AssertionSuccess();
}

// Another program holds the port, plainly or shared the way the HTTP library binds: the start is
// refused, never made beside it.
TEST(StudioPort, APortAnotherProgramHoldsRefusesTheStart) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "plain");
    const PortHolder holder(shared);
    TempDir dir;
    StudioProcess studio(dir / "data", {"--no-window", "--port", std::to_string(holder.port())});
    EXPECT_TRUE(refused_start(studio, dir / "data", holder.port()));
  }
}

// A second studio with a data folder of its own on the first one's port: refused, and every
// connection reaches the first.
TEST(StudioPort, ASecondStudioOnTheSamePortIsRefused) {
  TempDir dir;
  const uint16_t port = test::closed_port();
  StudioProcess first(dir / "first", {"--no-window", "--port", std::to_string(port)});
  const auto launch = first.launch();
  ASSERT_TRUE(launch) << first.stderr_text();
  ASSERT_EQ(launch->port, port);

  StudioProcess second(dir / "second", {"--no-window", "--port", std::to_string(port)});
  const bool refused = refused_start(second, dir / "second", port);
  EXPECT_EQ(answered_by(port, launch->secret, 40), 40);
  EXPECT_TRUE(refused);
  if (!refused) second.signal(SIGTERM);

  first.signal(SIGTERM);
  const auto status = first.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << first.stderr_text();
}

// With a window there may be no terminal to read: the reason shows in a box, read here through
// the accessibility bus as a screen reader would, and the program ends with 1 once the user
// closes it, or a quit signal comes. Runs under Xvfb with the other window cases.
TEST(StudioWindow, ATakenPortIsToldInABoxBeforeTheProgramEnds) {
  const fs::path program = StudioProcess::program();
  if (!std::getenv("DISPLAY") || !fs::exists(program.parent_path() / shell::WINDOW_MODULE)) {
    GTEST_SKIP() << "needs a display and the window module beside " << program;
  }
  for (const char* how : {"button", "signal"}) {
    SCOPED_TRACE(how);
    const PortHolder holder(false);
    TempDir dir;
    std::string out;
    const int rc = test::run_program({"dbus-run-session", "--", test::system_python(),
                                      std::string(ZORQ_SOURCE_DIR) + "/tests/app/start_failure_box.py", how,
                                      (dir / "data").string(), program.string(), "--port", std::to_string(holder.port())},
                                     &out);
    ASSERT_EQ(rc, 0) << out;
    std::string last;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
      if (line.rfind('{', 0) == 0) last = line;
    ASSERT_FALSE(last.empty()) << out;
    const Json seen = Json::parse(last);
    EXPECT_EQ(seen["texts"], (Json{"ZORQ Studio cannot start", in_use(holder.port())})) << seen.dump();
    EXPECT_EQ(seen["closed"], true);
    EXPECT_EQ(seen["exit"], 1) << seen["stderr"].get<std::string>();
    EXPECT_NE(seen["stderr"].get<std::string>().find("ZORQ Studio failed to start: " + in_use(holder.port())),
              std::string::npos)
        << seen["stderr"].get<std::string>();
    EXPECT_FALSE(fs::exists(dir / "data" / "session.json"));
  }
}

}  // namespace
}  // namespace zorq::app

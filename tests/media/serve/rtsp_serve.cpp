// The loopback RTSP test server as a program of its own, so that a test can kill a camera
// outright: `rtsp_test_serve PORT [USER PASSWORD]` prints "port N" once it listens and serves
// until it is killed or its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "media/rtsp_server.h"

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  std::optional<std::pair<std::string, std::string>> credentials;
  if (argc > 3) credentials.emplace(argv[2], argv[3]);
  try {
    zorq::media::test::RtspServer server(credentials, port);
    std::printf("port %d\n", server.port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}

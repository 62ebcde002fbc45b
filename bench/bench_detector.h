#pragma once
// The random-weight detector the inference and AI-block benchmarks share, written once per
// process by bench/make_bench_detector.py.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace zorq::bench {

inline const std::filesystem::path& detector_folder() {
  static const std::filesystem::path folder = [] {
    char tmpl[] = "/tmp/zorq-bench-detector-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string script = std::string(ZORQ_SOURCE_DIR) + "/bench/make_bench_detector.py";
    const std::string out = (dir / "detector").string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), out.c_str(), nullptr};
    pid_t pid = 0;
    int status = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      std::fprintf(stderr, "cannot make the bench detector with %s\n", script.c_str());
      std::exit(1);
    }
    return dir / "detector";
  }();
  return folder;
}

}  // namespace zorq::bench

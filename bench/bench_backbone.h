#pragma once
// The small anomaly backbone the benches time, made by make_bench_anomaly.py into a temporary
// folder on first use (fixed seed, no download).
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace zorq::bench {

inline const std::filesystem::path& bench_backbone_folder() {
  static const std::filesystem::path folder = [] {
    char tmpl[] = "/tmp/zorq-backbone-bench-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(tmpl);
    const std::string script = std::string(ZORQ_SOURCE_DIR) + "/bench/make_bench_anomaly.py";
    const std::string out = (dir / "backbone").string();
    const char* argv[] = {"/usr/bin/python3", script.c_str(), out.c_str(), nullptr};
    pid_t pid = 0;
    int status = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        ::waitpid(pid, &status, 0) != pid || status != 0) {
      std::fprintf(stderr, "cannot make the bench backbone with %s\n", script.c_str());
      std::exit(1);
    }
    return dir / "backbone";
  }();
  return folder;
}

}  // namespace zorq::bench

#pragma once
// Backbone folders the benches time, made by a python script of bench/ into a temporary folder on
// first use (fixed seed, no download): the small one of make_bench_anomaly.py, and the random
// ResNet-18 stages the studio shipped before its ImageNet-trained backbone (random_backbone.py).
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

extern char** environ;

namespace zorq::bench {

inline std::filesystem::path scripted_backbone_folder(const char* script_name) {
  char tmpl[] = "/tmp/zorq-backbone-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string script = std::string(ZORQ_SOURCE_DIR) + "/bench/" + script_name;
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
}

inline const std::filesystem::path& bench_backbone_folder() {
  static const std::filesystem::path folder = scripted_backbone_folder("make_bench_anomaly.py");
  return folder;
}

inline const std::filesystem::path& former_backbone_folder() {
  static const std::filesystem::path folder = scripted_backbone_folder("random_backbone.py");
  return folder;
}

}  // namespace zorq::bench

#pragma once
// Model folders the benches time, made by a python script of bench/ into a fresh temporary
// folder (fixed seed, no download) that goes when the program ends; the program stops when the
// script fails.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <string>

#include "bench_scratch.h"

extern char** environ;

namespace zorq::bench {

// bench/<script_name> run as `python3 script <folder>/<name>`; that folder.
inline std::filesystem::path scripted_folder(const char* script_name, const std::string& name) {
  static std::deque<ScratchFolder> folders;  // removed at exit, std::exit included
  const std::filesystem::path& dir = folders.emplace_back("zorq-bench-" + name).path();
  const std::string script = std::string(ZORQ_SOURCE_DIR) + "/bench/" + script_name;
  const std::string out = (dir / name).string();
  const char* argv[] = {"/usr/bin/python3", script.c_str(), out.c_str(), nullptr};
  pid_t pid = 0;
  int status = -1;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid || status != 0) {
    std::fprintf(stderr, "cannot make the bench %s with %s\n", name.c_str(), script.c_str());
    std::exit(1);
  }
  return dir / name;
}

}  // namespace zorq::bench

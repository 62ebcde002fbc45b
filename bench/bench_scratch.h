#pragma once
// A scratch folder for a benchmark program's pictures and models, made at first use and removed
// when the program ends.
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace zorq::bench {

class ScratchFolder {
 public:
  // `name` becomes the folder's prefix under /tmp.
  explicit ScratchFolder(const std::string& name) {
    std::string tmpl = "/tmp/" + name + "-XXXXXX";
    if (::mkdtemp(tmpl.data())) dir_ = tmpl;
  }
  ~ScratchFolder() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const {
    if (dir_.empty()) throw std::runtime_error("cannot make a scratch folder in /tmp");
    return dir_;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace zorq::bench

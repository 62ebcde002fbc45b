#pragma once
// Small helpers shared by the test suites.
#include <filesystem>
#include <string>
#include <vector>

namespace zorq::test {

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs a program with arguments (no shell); returns its exit code, stdout into `out` when given.
int run_program(const std::vector<std::string>& argv, std::string* out = nullptr);

// Debian's python3 (with python3-onnx, numpy, OpenCV, scikit-image).
inline const char* system_python() { return "/usr/bin/python3"; }

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

}  // namespace zorq::test

#pragma once
// Runs a short Python/OpenCV snippet as an independent oracle. The snippet reads the
// input bytes from sys.argv[1] and writes its answer to sys.argv[2]; numpy is `np`, OpenCV `cv2`.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace zorq::test {

// Runs `python3 -c script args...` (the system interpreter, with numpy, OpenCV and
// scikit-image) and gives its output; a failure fails the test.
inline std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> argv{system_python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(run_program(argv, &out), 0) << out;
  return out;
}

template <class T>
std::vector<T> run_opencv(const std::string& snippet, const void* input, size_t input_bytes) {
  TempDir dir;
  write_file(dir / "in.bin", std::string(static_cast<const char*>(input), input_bytes));
  const std::string script =
      "import sys\nimport numpy as np\nimport cv2\n"
      "src = open(sys.argv[1], 'rb').read()\n" +
      snippet + "\nopen(sys.argv[2], 'wb').write(np.ascontiguousarray(out).tobytes())\n";
  write_file(dir / "peer.py", script);
  std::string log;
  const int rc = run_program(
      {system_python(), (dir / "peer.py").string(), (dir / "in.bin").string(), (dir / "out.bin").string()}, &log);
  EXPECT_EQ(rc, 0) << "the OpenCV peer failed: " << log;
  const std::string bytes = read_file(dir / "out.bin");
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace zorq::test

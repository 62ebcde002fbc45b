/*
 * Checks the NVIDIA runtime pack from detecting a GPU to a finished installation. The first tests
 * call the probe, the manifest parser, the file selection and the status report directly, with a
 * shell script standing in for nvidia-smi. The installation tests share a fixture that builds
 * small archives, serves them over HTTPS from a loopback server and runs the install_gpu_pack
 * command against them. Manifests are generated per test, so sizes, digests and formats can be
 * made right or wrong at will. Results are read from the command's reply, the emitted progress
 * events, the server's request log and the files left on disk.
 */
#include "app/gpu_pack.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <chrono>
#include <future>
#include <set>

#include "app/env_guard.h"
#include "core/error.h"
#include "core/fileio.h"
#include "ipc/app_state.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "ipc/reply_shapes.h"
#include "models/http.h"
#include "models/https_server.h"
#include "platform/gpu_probe.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {
namespace fs = std::filesystem;
using test::EnvGuard;
using test::HttpsServer;
using test::TempDir;

std::string sha_of(std::string_view bytes) {
  models::Sha256 s;
  s.update(bytes);
  return s.hex();
}

// A folder with a fake `nvidia-smi` put first on PATH.
struct FakeSmi {
  // PATH is changed before the folder and script exist, which is fine because the lookup happens
  // when the probe runs. The old PATH stays behind the new folder so the scripts can still find
  // tools such as sleep. PATH must be set beforehand, since its value is appended as a C string.
  explicit FakeSmi(const fs::path& folder, const std::string& body)
      : path("PATH", (folder.string() + ":" + std::getenv("PATH")).c_str()) {
    fs::create_directories(folder);
    test::write_file(folder / "nvidia-smi", "#!/bin/sh\n" + body + "\n");
    fs::permissions(folder / "nvidia-smi", fs::perms::owner_all);
  }
  // Keeps the changed PATH in force for the lifetime of the struct and restores it on destruction.
  EnvGuard path;
};

TEST(GpuProbe, ReadsTheFirstGpuAndRefusesWhatIsNotOne) {
  struct Case {
    std::string script;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  // The architecture is the second field with its dot removed: 8.6 gives sm86 and 12.0 gives
  // sm120. The B200 row also has a carriage return and a second GPU, neither of which may reach
  // the result. The row with exit 9 prints a good line, so the exit status alone must refuse it.
  // With exec, the shell becomes the sleep, so the process to be stopped is the one that was
  // started.
  const Case cases[] = {
      {"echo 'NVIDIA RTX A4000 , 8.6'", std::pair{"NVIDIA RTX A4000", "sm86"}},
      {"printf 'NVIDIA B200, 12.0\\r\\nNVIDIA T4, 7.5\\n'", std::pair{"NVIDIA B200", "sm120"}},
      {"echo 'No devices were found'", std::nullopt},
      {"echo 'garbage, x#y'", std::nullopt},
      {"echo 'NVIDIA T4, 7.5'; exit 9", std::nullopt},
      {"exec sleep 30", std::nullopt},  // a hang is cut off
      {"true", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both are new for each row, and smi is destroyed before dir, so PATH stops naming the folder
    // before the folder's guard goes.
    TempDir dir;
    FakeSmi smi(dir / "bin", c.script);
    const auto start = std::chrono::steady_clock::now();
    const auto gpu = platform::nvidia_gpu_probe(std::chrono::milliseconds(1000));
    // Ten seconds lies between the 1000 ms limit given to the probe and the 30 second sleep: a
    // slow machine still passes, while a probe that waits for the script to end fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << c.script;
    // Must be an ASSERT: the block below dereferences the expected pair whenever a GPU was found.
    ASSERT_EQ(gpu.has_value(), c.expected.has_value()) << c.script;
    if (gpu) {
      EXPECT_EQ(gpu->name, c.expected->first);
      EXPECT_EQ(gpu->arch, c.expected->second);
    }
  }
  TempDir empty;
  // PATH now names just an empty folder, so there is no nvidia-smi to start, and that has to read
  // as no GPU instead of an error.
  EnvGuard path("PATH", empty.path().c_str());
  EXPECT_FALSE(platform::nvidia_gpu_probe());
}

TEST(GpuManifest, TheBuiltInManifestReadsAndRefusesNothingUnchecked) {
  const GpuManifest m = parse_gpu_manifest(builtin_gpu_manifest());
  EXPECT_EQ(m.version, "cuda13.3.1-cudnn9.27.0-trt10.16.1.11");
  ASSERT_EQ(m.platforms.count("linux-x86_64"), 1u);
  // The expected sum, 4133027626 bytes, does not fit a signed 32-bit integer, so sizes have to
  // stay 64 bits wide from parsing to adding.
  uint64_t windows = 0;
  for (const auto& a : m.platforms.at("windows-x86_64")) windows += a.size;
  EXPECT_EQ(windows, 4133027626u);
  EXPECT_EQ(m.platforms.at("linux-x86_64").size(), 6u);
  // In order: a list at the top level, no platforms, an archive that has a name but lacks its
  // other fields, and text that is not JSON. They must surface as the same Error type, so callers
  // need no separate handling for syntax errors.
  for (const char* bad : {"[]", R"({"version":"1"})", R"({"version":"1","platforms":{"p":{"archives":[{"name":"a"}]}}})",
                          "{nope"}) {
    EXPECT_THROW(parse_gpu_manifest(bad), Error) << bad;
  }
}

TEST(GpuManifest, FileSelectionByPatternAndArchitecture) {
  // A file has to match one of the patterns first. If its name also starts with the per_gpu_arch
  // prefix, it must then belong to the GPU's architecture or be the ptx variant.
  GpuArchive trt;
  trt.files = {"*.so", "*.so.*"};
  trt.per_gpu_arch = "nvinfer_builder_resource_sm";
  struct Case {
    const char* name;
    std::optional<std::string> arch;
    bool selected;
  };
  // libnvinfer.so.10 matches the second pattern and lacks the prefix, so the architecture does not
  // matter. The sm87 and sm89 resource files match a pattern too but are dropped for an sm86 GPU.
  // With no known architecture the sm89 file is kept, as nothing can be ruled out. LICENSE.txt
  // fails on the patterns already.
  const Case cases[] = {
      {"libnvinfer.so.10", "sm86", true},
      {"libnvinfer_plugin.so", "sm86", true},
      {"nvinfer_builder_resource_sm87_.so.10", "sm86", false},
      {"nvinfer_builder_resource_sm_sm86_.so.10", "sm86", true},
      {"nvinfer_builder_resource_sm_sm89_.so.10", "sm86", false},
      {"nvinfer_builder_resource_sm_ptx_.so.10", "sm86", true},
      {"nvinfer_builder_resource_sm_sm89_.so.10", std::nullopt, true},
      {"LICENSE.txt", "sm86", false},
      {"libfoo.so", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_file_selected(trt, c.arch, c.name), c.selected) << c.name;
  GpuArchive literal;
  literal.files = {"libcudart.so"};  // no leading "*": matches nothing
  EXPECT_FALSE(gpu_file_selected(literal, std::nullopt, "libcudart.so"));
}

TEST(GpuStatus, InstalledActiveAndSource) {
  TempDir dir;
  const fs::path pack = dir / "gpu-runtime";
  const fs::path libs = dir / "libs";
  fs::create_directories(libs);
  // Points the library search at a folder this test fills step by step, which lets the same call
  // report no system libraries first and a full set later.
  EnvGuard ld("LD_LIBRARY_PATH", libs.c_str());
  const std::string manifest(builtin_gpu_manifest());
  const platform::GpuInfo gpu{"NVIDIA T4", "sm75"};

  // The second argument says whether the pack was active at program start. With no GPU and no
  // pack, the unknown fields are JSON null, yet the manifest's version is still reported as
  // available.
  Json s = gpu_pack_probe(pack, false, manifest, std::nullopt);
  EXPECT_EQ(s["gpu"], nullptr);
  EXPECT_EQ(s["installed"], nullptr);
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["source"], nullptr);
  EXPECT_EQ(s["available"], "cuda13.3.1-cudnn9.27.0-trt10.16.1.11");
  // Installed during this run: not active until the next start.
  fs::create_directories(pack);
  // The installed version comes from this record, while active follows the flag from program
  // start. Writing the record therefore changes the first and leaves the second false.
  test::write_file(pack / "pack.json", R"({"version":"v9"})");
  s = gpu_pack_probe(pack, false, manifest, gpu);
  EXPECT_EQ(s["installed"], "v9");
  EXPECT_EQ(s["gpu"], "NVIDIA T4");
  EXPECT_EQ(s["active"], false);
  // Active at start, record emptied since.
  test::write_file(pack / "pack.json", "");
  // The empty record makes installed null, but the flag still says the pack was loaded at start,
  // so active stays true with the pack as its source.
  s = gpu_pack_probe(pack, true, manifest, gpu);
  EXPECT_EQ(s["installed"], nullptr);
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["source"], "pack");
  // System libraries: four of five are not enough.
  const char* names[] = {"libcudart.so.13", "libcublas.so.13", "libcublasLt.so.13", "libcudnn.so.9", "libnvinfer.so.10"};
  // Writes the first four names; the fifth, libnvinfer.so.10, follows after the check that an
  // incomplete set does not count as active.
  for (int i = 0; i < 4; ++i) test::write_file(libs / names[i], "x");
  EXPECT_EQ(gpu_pack_probe(pack, false, manifest, gpu)["active"], false);
  test::write_file(libs / names[4], "x");
  s = gpu_pack_probe(pack, false, manifest, gpu);
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["source"], "system");
  // A faulty manifest.
  s = gpu_pack_probe(pack, false, "{", gpu);
  // The status call must not throw on a broken manifest: it answers with an unsupported pack, an
  // empty version and zero bytes.
  EXPECT_EQ(s["supported"], false);
  EXPECT_EQ(s["available"], "");
  EXPECT_EQ(s["download_bytes"], 0);
}

// The pack is offered only when every archive of this platform can be checked once downloaded.
TEST(GpuStatus, OfferedOnlyWhenEveryArchiveHasASizeAndAChecksum) {
  TempDir dir;
  const platform::GpuInfo gpu{"NVIDIA T4", "sm75"};
  // Both strings are 64 hexadecimal digits long, so length and alphabet cannot tell them apart.
  // The one made of a single repeated digit must still be turned down as a placeholder.
  const std::string digest(64, 'a'), other = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  auto archive = [](uint64_t size, const std::string& sha) {
    return Json{{"name", "a"}, {"url", "https://127.0.0.1/a.tar.xz"}, {"sha256", sha},
                {"size", size}, {"format", "xz"},                     {"files", {"*.so"}}};
  };
  auto manifest = [](const std::string& platform, std::vector<Json> archives) {
    // The nested braces matter: a braced list of name and value pairs becomes a JSON object, and
    // the archives go in as a list under the platform's name.
    return Json{{"version", "v1"}, {"platforms", {{platform, {{"archives", archives}}}}}}.dump();
  };
  struct Case {
    std::string what, manifest;
    bool supported;
    uint64_t bytes;
  };
  // The byte count adds up this platform's sizes whether or not the pack is offered: 10 + 32 gives
  // 42 both with valid digests and with one missing. A single bad digest or a zero size withdraws
  // the offer for the whole pack. The expectations assume the tests run on linux-x86_64, which is
  // why the windows-x86_64 row counts as having nothing to download.
  const Case cases[] = {
      {"built in", std::string(builtin_gpu_manifest()), false, 0},
      {"checked", manifest("linux-x86_64", {archive(10, other), archive(32, other)}), true, 42},
      {"one without a checksum", manifest("linux-x86_64", {archive(10, other), archive(32, "")}), false, 42},
      {"a placeholder checksum", manifest("linux-x86_64", {archive(10, digest)}), false, 10},
      {"no size", manifest("linux-x86_64", {archive(0, other)}), false, 0},
      {"no archives", manifest("linux-x86_64", {}), false, 0},
      {"another platform only", manifest("windows-x86_64", {archive(10, other)}), false, 0},
  };
  for (const auto& c : cases) {
    const Json s = gpu_pack_probe(dir / "gpu-runtime", false, c.manifest, gpu);
    EXPECT_EQ(s["supported"], c.supported) << c.what;
    EXPECT_EQ(s["download_bytes"], c.bytes) << c.what;
    EXPECT_EQ(s["gpu"], "NVIDIA T4") << c.what;
  }
}

// ---------------------------------------------------------------------------------------------
// Installation against a loopback server

std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members, const fs::path& at) {
  // Writes the members into a zip file at the given path and returns the file's bytes, so a test
  // can serve them and compute their digest. A name ending in a slash becomes a folder entry;
  // names must not be empty, because the last character is read.
  int err = 0;
  zip_t* z = zip_open(at.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, bytes] : members) {
    // The final 0 leaves the buffer with the caller: libzip does not copy it and reads it during
    // zip_close. The loop binds by reference, so the pointer leads into the members list, which
    // outlives that call.
    zip_source_t* s = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (name.back() == '/') {
      zip_dir_add(z, name.c_str(), 0);
      // A folder entry takes no source, so the source has to be freed here. In the other branch a
      // successful zip_file_add takes it over.
      zip_source_free(s);
    } else {
      zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_RAW);
    }
  }
  // libzip writes the archive at this point, so the file may be read back only afterwards.
  EXPECT_EQ(zip_close(z), 0);
  return read_text_file(at);
}

// Collects the payloads of the pack's progress events and drops events of other names. The mutex
// is needed because one test runs two installs at once on different threads with the same sink.
// The taken method returns a copy and leaves the list filled.
class RecordingSink final : public ipc::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) noexcept override {
    std::lock_guard lock(mutex);
    if (event == "zorq://gpu-pack") events.push_back(payload);
  }
  std::vector<Json> taken() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::mutex mutex;
  std::vector<Json> events;
};

// Sets up one complete installation scene: a fake sm86 GPU, three archives in the formats zip,
// tar.xz and whl, a server offering them and an application state whose data folder is temporary.
// Tests vary the manifest or the served files and then call install or rejection. The state lives
// as long as the fixture, so repeated installs in one test see the same pack folder, downloads and
// installing flag.
class GpuInstall : public testing::Test {
 protected:
  GpuInstall()
      : smi(dir / "fakebin", "echo 'Fake GPU, 8.6'"),
        state(ipc::AppPaths{dir / "data", dir / "data/gpu-runtime", {}, {}, false}, registry) {
    fs::create_directories(dir / "data");
    // Holds two libraries, a folder entry and a licence text that matches no pattern, so two files
    // should be installed from it, without their cuda/lib folders.
    cuda = zip_bytes({{"cuda/", ""},
                      {"cuda/lib/libcudart.so.13", "cudart"},
                      {"cuda/lib/libcudart.so", "link"},
                      {"cuda/LICENSE", "text"}},
                     dir / "cuda.zip");
    // The GPU reported by the fake script is sm86, so the sm89 file must be skipped while the sm86
    // and ptx files are installed.
    trt = zip_bytes({{"tensorrt_libs/libnvinfer.so.10", "nvinfer"},
                     {"tensorrt_libs/nvinfer_builder_resource_sm_sm86_.so.10", "sm86"},
                     {"tensorrt_libs/nvinfer_builder_resource_sm_sm89_.so.10", "sm89"},
                     {"tensorrt_libs/nvinfer_builder_resource_sm_ptx_.so.10", "ptx"}},
                    dir / "trt.whl");
    // A tar.xz as NVIDIA's Linux archives come, made with the system's tar.
    fs::create_directories(dir / "tarsrc/cudnn/lib");
    test::write_file(dir / "tarsrc/cudnn/lib/libcudnn.so.9", "cudnn");
    test::write_file(dir / "tarsrc/cudnn/include.h", "header");
    EXPECT_EQ(test::run_program({"tar", "-C", (dir / "tarsrc").string(), "-cJf", (dir / "cudnn.tar.xz").string(),
                                 "cudnn"}),
              0);
    cudnn = read_text_file(dir / "cudnn.tar.xz");
    serve("/cuda.zip", cuda);
    serve("/cudnn.tar.xz", cudnn);
    serve("/trt.whl", trt);
  }
  void SetUp() override { models::set_trusted_ca_for_tests(server.ca_file()); }
  // The trusted certificate is kept outside the fixture, so it has to be reset or later tests
  // would go on using this server's.
  void TearDown() override { models::set_trusted_ca_for_tests(std::nullopt); }

  // Puts the bytes into the given behaviour settings, replacing whatever bytes they held. Serving
  // a path a second time changes what later requests for it receive, which is how a test breaks
  // and then repairs a download.
  void serve(const std::string& path, const std::string& bytes, HttpsServer::File file = {}) {
    file.bytes = std::make_shared<const std::string>(bytes);
    server.serve(path, file);
  }
  // Describes an archive with its true size and, unless told otherwise, its true digest. An empty
  // string passed as sha counts as given and is kept, which makes it possible to build an entry
  // without a digest.
  Json archive(const std::string& name, const std::string& path, const std::string& bytes, const std::string& format,
               std::optional<std::string> sha = {}) {
    Json a = {{"name", name},           {"url", server.url(path)}, {"sha256", sha.value_or(sha_of(bytes))},
              {"size", bytes.size()}, {"format", format},        {"files", {"*.so", "*.so.*"}}};
    // The architecture filter hangs on this name, so an archive called anything else has its files
    // chosen by pattern alone.
    if (name == "tensorrt") a["per_gpu_arch"] = "nvinfer_builder_resource_sm";
    return a;
  }
  std::string manifest(std::vector<Json> archives) {
    return Json{{"version", "test-pack-1"}, {"platforms", {{"linux-x86_64", {{"archives", archives}}}}}}.dump();
  }
  std::string standard() {
    return manifest({archive("cuda_cudart", "/cuda.zip", cuda, "zip"), archive("cudnn", "/cudnn.tar.xz", cudnn, "xz"),
                     archive("tensorrt", "/trt.whl", trt, "whl")});
  }
  // Runs the real command and returns when it has finished. The command table is built anew for
  // each call so that manifest and limits can differ, while state and sink are shared between
  // calls.
  ipc::Reply install(const std::string& manifest_text, models::DownloadLimits limits = {}) {
    ipc::CommandTable t;
    add_gpu_pack_commands(t, manifest_text, limits);
    ipc::CommandContext ctx{state, sink};
    return ipc::run_command(*t.find("install_gpu_pack"), Json::object(), ctx);
  }
  // Runs an install that must fail and returns its error text. It also checks that the installing
  // flag was cleared, since a flag left set would block later attempts. An unexpected success
  // yields an empty string.
  std::string rejection(const std::string& manifest_text, models::DownloadLimits limits = {}) {
    const auto r = install(manifest_text, limits);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(state.gpu_pack_installing);
    return r.ok ? "" : r.value().get<std::string>();
  }
  // Gives one entry per request, the path, a space and the Range header. A request for the whole
  // file therefore ends in a space, as in "/cudnn.tar.xz ".
  std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      const auto it = r.headers.find("range");
      out.push_back(r.path + " " + (it == r.headers.end() ? "" : it->second));
    }
    return out;
  }

  // Declaration order matters: smi, state and pack are built from dir, and registry is passed to
  // the constructor of state, so those two must come first.
  TempDir dir;
  FakeSmi smi;
  HttpsServer server;
  runtime::NodeLibrary registry;
  ipc::AppState state;
  RecordingSink sink;
  std::string cuda, trt, cudnn;
  fs::path pack = dir / "data/gpu-runtime";
};

TEST_F(GpuInstall, InstallsTheSelectedLibrariesAndSwapsThePackIn) {
  // An earlier pack with a file the new one lacks; it would still show up in the listing below if
  // the new files were merged into the old folder.
  fs::create_directories(pack / "bin");
  test::write_file(pack / "bin/old.so", "old");
  const auto r = install(standard());
  ASSERT_TRUE(r.ok) << r.json;
  // A set makes the comparison independent of the unspecified order of directory iteration, and
  // comparing it whole also catches files that should not be there.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(pack / "bin")) files.insert(e.path().filename().string());
  EXPECT_EQ(files, (std::set<std::string>{"libcudart.so.13", "libcudart.so", "libcudnn.so.9", "libnvinfer.so.10",
                                          "nvinfer_builder_resource_sm_sm86_.so.10",
                                          "nvinfer_builder_resource_sm_ptx_.so.10"}));
  EXPECT_EQ(read_text_file(pack / "bin/libcudnn.so.9"), "cudnn");
  const Json record = Json::parse(read_text_file(pack / "pack.json"));
  EXPECT_EQ(record["version"], "test-pack-1");
  EXPECT_EQ(record["gpu_arch"], "sm86");
  EXPECT_EQ(record["libraries"], 6);
  EXPECT_EQ(record["files"]["libnvinfer.so.10"], sha_of("nvinfer"));
  // The working folders must be gone after a success, as otherwise a second copy of the pack would
  // stay on disk.
  for (const char* gone : {"gpu-runtime.partial", "gpu-runtime.old", "downloads"}) {
    EXPECT_FALSE(fs::exists(dir / "data" / gone)) << gone;
  }
  const auto events = sink.taken();
  ASSERT_FALSE(events.empty());
  // Comparing the text fixes the order of the keys as well as their values.
  EXPECT_EQ(events.back().dump(), R"({"stage":"done","archive":"","done":1,"total":1})");
  EXPECT_EQ(events.front()["stage"], "download");
  for (const Json& e : events) {
    ipc::test::ShapeChecker checker;
    // The event is written out and parsed again, so the check covers the text form of the event
    // and not just the object in memory.
    for (const auto& p : checker.check_progress(Json::parse(dump_json(e)), "PackProgress")) ADD_FAILURE() << p;
  }
  EXPECT_FALSE(state.gpu_pack_installing);

  // Activation at start checks every recorded file.
  EXPECT_TRUE(gpu_pack_verified(pack));
  test::write_file(pack / "bin/libcudnn.so.9", "tampered");
  EXPECT_FALSE(gpu_pack_verified(pack));
  // Puts the right content back first, so that the missing library below is the one remaining
  // reason for refusal.
  test::write_file(pack / "bin/libcudnn.so.9", "cudnn");
  fs::remove(pack / "bin/libnvinfer.so.10");
  EXPECT_FALSE(gpu_pack_verified(pack));
  test::write_file(pack / "pack.json", R"({"version":"test-pack-1"})");  // an older record without digests
  EXPECT_FALSE(gpu_pack_verified(pack));
}

TEST_F(GpuInstall, ArchivesThatCannotBeTrustedFailTheInstall) {
  const std::string zeros(64, '0');
  // The part after the last slash is a\..\libx.so. It matches *.so and would be selected, but its
  // backslashes act as folder separators on some systems, so it must be refused by name.
  const std::string evil = zip_bytes({{"lib/a\\..\\libx.so", "x"}}, dir / "evil.zip");
  serve("/evil.zip", evil);
  const std::string nolibs = zip_bytes({{"README", "x"}}, dir / "nolibs.zip");
  serve("/nolibs.zip", nolibs);
  struct Case {
    std::string manifest, error;
  };
  const Case cases[] = {
      {manifest({archive("cuda_cudart", "/cuda.zip", cuda, "zip", "")}),
       "cuda_cudart: the pack's manifest has no valid SHA-256 for it; it is not installed unchecked"},
      {manifest({archive("cuda_cudart", "/cuda.zip", cuda, "zip", zeros)}),
       "cuda_cudart: the pack's manifest has no valid SHA-256 for it; it is not installed unchecked"},
      {manifest({archive("cuda_cudart", "/cuda.zip", cuda, "zip", sha_of("other"))}),
       "cuda_cudart failed its checksum (expected " + sha_of("other") + ", got " + sha_of(cuda) + "); try again"},
      {manifest({archive("evil", "/evil.zip", evil, "zip")}),
       "evil: refused the archive member `lib/a\\..\\libx.so`: its name is not a plain file name"},
      {manifest({archive("nolibs", "/nolibs.zip", nolibs, "zip")}), "nolibs contained no libraries"},
      {manifest({archive("cuda_cudart", "/cuda.zip", cuda, "rar")}),
       "cuda_cudart: unsupported archive format `rar` on this platform"},
      {"{", "gpu-pack.json is malformed: "},
      {Json{{"version", "1"}, {"platforms", Json::object()}}.dump(), "no NVIDIA pack for this platform"},
  };
  for (const auto& c : cases) {
    // Several rows use the same cuda.zip, so the folder is emptied to keep one row's download from
    // affecting the next.
    fs::remove_all(dir / "data/downloads");
    const std::string got = rejection(c.manifest);
    // Compares just the beginning, because the row for the malformed manifest ends with the
    // parser's own wording.
    EXPECT_EQ(got.substr(0, c.error.size()), c.error);
    EXPECT_FALSE(fs::exists(pack / "pack.json")) << c.error;
    // An archive that failed its checksum is deleted so the next attempt starts over.
    if (got.find("checksum") != std::string::npos) {
      EXPECT_FALSE(fs::exists(dir / "data/downloads/cuda.zip"));
    }
  }
}

TEST_F(GpuInstall, DownloadsResumeAndVerifiedArchivesAreNotFetchedAgain) {
  fs::create_directories(dir / "data/downloads");
  // Whole and verified: no request at all. 100 bytes: resumed with a Range request.
  test::write_file(dir / "data/downloads/cuda.zip", cuda);
  test::write_file(dir / "data/downloads/trt.whl", trt.substr(0, 100));
  // Whole length but wrong bytes: downloaded again from the start.
  test::write_file(dir / "data/downloads/cudnn.tar.xz", std::string(cudnn.size(), 'x'));
  const auto r = install(standard());
  ASSERT_TRUE(r.ok) << r.json;
  // cuda.zip is missing from the log because it was already whole. The trailing space shows that
  // cudnn was requested from its first byte, despite the file of matching length on disk.
  EXPECT_EQ(ranges(), (std::vector<std::string>{"/cudnn.tar.xz ", "/trt.whl bytes=100-"}));
  EXPECT_EQ(read_text_file(pack / "bin/libnvinfer.so.10"), "nvinfer");
}

TEST_F(GpuInstall, AShortOrStalledBodyFailsAndTheNextAttemptResumes) {
  serve("/trt.whl", trt, HttpsServer::File({}, 200, HttpsServer::Range::Honour, uint64_t(150)));
  const std::string short_body = rejection(standard());
  EXPECT_NE(short_body.find("try again to resume"), std::string::npos) << short_body;
  // The 150 bytes that arrived are kept, unlike an archive with a wrong digest, because they are
  // what the next attempt continues from.
  EXPECT_EQ(fs::file_size(dir / "data/downloads/trt.whl"), 150u);

  // A stalled transfer is cut off by the low-speed limit; a second install meanwhile is refused.
  serve("/trt.whl", trt, HttpsServer::File({}, 200, HttpsServer::Range::Honour, std::nullopt, uint64_t(200)));
  models::DownloadLimits limits;
  limits.stall = std::chrono::milliseconds(1500);
  // Needs launch::async: a deferred call would not start until get, and the wait for the stall
  // below would have nothing to wait for. The lambda refers to limits, which must outlive the
  // call.
  auto first = std::async(std::launch::async, [&] { return install(standard(), limits); });
  ASSERT_TRUE(server.wait_for_stall());
  const auto second = install(standard());
  EXPECT_EQ(second.json, "\"the NVIDIA pack is already being installed\"");
  // The refused call must leave the flag alone, since it belongs to the install still running.
  EXPECT_TRUE(state.gpu_pack_installing);
  const auto stalled = first.get();
  EXPECT_FALSE(stalled.ok);
  EXPECT_FALSE(state.gpu_pack_installing);
  // Released after the first install has ended, so its failure comes from the 1500 ms limit and
  // not from the server letting go.
  server.release_stalls();

  serve("/trt.whl", trt);
  ASSERT_TRUE(install(standard()).ok);
  // Checks the start of the entry without an offset, because how many bytes were saved before the
  // stall is not fixed.
  EXPECT_EQ(ranges().back().rfind("/trt.whl bytes=", 0), 0u) << ranges().back();
}

}  // namespace
}  // namespace zorq::app

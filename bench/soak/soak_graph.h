#pragma once
// What the soak runs: the models, picture folders and camera list made at start, and the
// graphs of one round, each a run of its own (a run with one live source drops on every queue,
// so the lossless shapes cannot share it).
//
// The live graph plays an RTSP stream the soak serves on 127.0.0.1 into the AI blocks and the
// network outputs; its queues drop, and every output must account for each frame the stream
// sent: arrived, or counted as dropped or let go by a block on its way. The finite graph reads
// folders once, as fast as the graph goes, into the file outputs, a Train Model block, a
// diamond (a folder straight into ROI Statistics `frames` and through 30 Thresholds into its
// `mask`), the sparse branch (the same folder into ROI Statistics `frames` and through a Rate
// Limit that passes one picture in a thousand into its `mask`) and the good-batch inspection
// line twice (no picture fails; Save pictures "fail" and "none"): each run must deliver all of
// it. The camera graph is Many Cameras with two test patterns into GrabCut, which never ends;
// the soak stops it.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorq::soak {

struct Models {
  std::filesystem::path parts;  // the finite folder
  std::filesystem::path snaps;  // the finite folder of the snapshots, paced
  // Full-HD JPEGs, none with a pixel at the good-batch line's threshold: the batch the sparse
  // branch and the good-batch line read, and a larger one of the same pictures.
  std::filesystem::path batch, large_batch;
  std::filesystem::path cameras;  // the camera list
  std::filesystem::path anomaly, classifier, forest, detector;
  uint64_t part_count = 0, snap_count = 0, batch_count = 0, large_batch_count = 0;
};

// Makes the models (with the tests' model scripts), the pictures and the camera list under `dir`.
Models make_models(const std::filesystem::path& dir);

// The good-batch line's Save pictures settings, one line each.
inline const std::vector<std::string> kGoodBatchSaves = {"fail", "none"};

// Where one run's file outputs write: a folder of its own per run.
struct RunFiles {
  explicit RunFiles(std::filesystem::path folder) : dir(std::move(folder)) {}
  std::filesystem::path dir;
  std::filesystem::path verdicts() const { return dir / "verdicts.csv"; }
  std::filesystem::path diamond() const { return dir / "diamond.csv"; }
  std::filesystem::path sparse() const { return dir / "sparse.csv"; }
  std::filesystem::path training() const { return dir / "training.csv"; }
  std::filesystem::path inspection() const { return dir / "inspection"; }
  std::filesystem::path good_batch(const std::string& save) const { return dir / ("good-batch-" + save); }
  std::filesystem::path snapshots() const { return dir / "snapshots"; }
  std::filesystem::path video() const { return dir / "video.mp4"; }
  std::filesystem::path sheet() const { return dir / "sheet.png"; }
  std::filesystem::path dataset() const { return dir / "dataset"; }
  std::filesystem::path model() const { return dir / "model"; }
};

// Thresholds on the diamond's long branch.
inline constexpr int kDiamondLength = 30;
// The contact sheet's layout: every picture taken, at its own width.
inline constexpr uint32_t kSheetColumns = 6, kSheetPerSheet = 24, kSheetWidth = 64;
// Many Cameras' list: this many Full-HD test patterns.
inline constexpr uint64_t kCameras = 2;
// The sparse branch's Rate Limit passes frames 0, kSparseEvery, 2 kSparseEvery…
inline constexpr uint64_t kSparseEvery = 1000;

struct Ports {
  int mqtt = 0, http = 0;
  uint16_t plc = 0;
};

std::string live_graph_doc(const Models& m, const std::string& stream_url, const Ports& ports);
std::string finite_graph_doc(const Models& m, const RunFiles& files);
std::string camera_graph_doc(const Models& m);

// One shape of the finite graph alone, on `folder`: the sparse branch, or the good-batch line
// with Save pictures `save`.
struct Shape {
  std::string name;
  std::string save;  // empty: the sparse branch
};
std::string shape_graph_doc(const Shape& shape, const std::filesystem::path& folder, const RunFiles& files);

}  // namespace zorq::soak

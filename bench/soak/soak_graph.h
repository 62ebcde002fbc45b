#pragma once
// What the soak runs: the models and picture folders made at start, and the graph of one run.
//
// The graph has two parts. The live part is a looping Image Folder at a set rate feeding the AI
// blocks and the network outputs; the restart cuts it, so its outputs may drop what the blocks
// count and warn. The finite part reads folders once per run, as fast as the graph goes, into
// the file outputs, a Train Model block and a diamond (a folder straight into ROI Statistics
// `frames` and through 30 Thresholds into its `mask`): each run must deliver all of it.
#include <cstdint>
#include <filesystem>
#include <string>

namespace zorq::soak {

struct Models {
  std::filesystem::path pictures;  // the live part's looping folder
  std::filesystem::path parts;     // the finite folder
  std::filesystem::path snaps;     // the finite folder of the snapshots, paced
  std::filesystem::path anomaly, classifier, forest, detector;
  uint64_t part_count = 0, snap_count = 0;
};

// Makes the models (with the tests' model scripts) and the pictures under `dir`.
Models make_models(const std::filesystem::path& dir);

// Where one run's file outputs write: a folder of its own per run.
struct RunFiles {
  explicit RunFiles(std::filesystem::path folder) : dir(std::move(folder)) {}
  std::filesystem::path dir;
  std::filesystem::path verdicts() const { return dir / "verdicts.csv"; }
  std::filesystem::path diamond() const { return dir / "diamond.csv"; }
  std::filesystem::path training() const { return dir / "training.csv"; }
  std::filesystem::path inspection() const { return dir / "inspection"; }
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

struct Ports {
  int mqtt = 0, http = 0;
  uint16_t plc = 0;
};

std::string graph_doc(const Models& m, const RunFiles& files, double fps, const Ports& ports);

}  // namespace zorq::soak

#pragma once
// COCO-style detection metrics: greedy matching by score, AP at IoU 0.50 and 0.50..0.95,
// precision and recall at an operating confidence, curves, size buckets and mistakes per
// picture. Pure computation in single precision; nothing here fails.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorq::evaluation {

// Box edges as fractions of the picture's width and height.
struct Rect {
  float x1 = 0.f;
  float y1 = 0.f;
  float x2 = 0.f;
  float y2 = 0.f;
};

struct Labelled {
  std::string class_name;
  Rect rect;
};

struct Predicted {
  std::string class_name;
  float score = 0.f;
  Rect rect;
};

struct EvalPicture {
  std::string name;
  std::vector<Predicted> predictions;  // detector order
  std::vector<Labelled> boxes;         // truth order
  std::optional<std::string> picture;  // relative path of the small copy
  uint32_t width = 0;
  uint32_t height = 0;
};

struct MatchRecord {
  float score = 0.f;
  bool matched = false;
};

struct AtConfidence {
  float confidence = 0.f;
  float precision = 0.f;
  float recall = 0.f;
  float f1 = 0.f;
};

// Each point: recall, precision, score of the detection that ends it.
using CurvePoint = std::array<float, 3>;

struct ClassResult {
  std::string class_name;
  uint64_t labelled = 0;
  uint64_t predicted = 0;
  std::optional<float> ap50;
  std::optional<float> ap;
  std::optional<float> precision;
  std::optional<float> recall;
  std::vector<CurvePoint> curve;
};

// Each bucket: truth boxes found, truth boxes.
using FoundOf = std::array<uint64_t, 2>;

struct SizeRecall {
  FoundOf small{};
  FoundOf medium{};
  FoundOf large{};
};

struct Mistakes {
  uint64_t missed = 0;
  uint64_t phantom = 0;
  uint64_t wrong_class = 0;
  uint64_t misplaced = 0;
};

struct ImageResult {
  std::string name;
  uint64_t labelled = 0;
  uint64_t found = 0;
  Mistakes mistakes;
  std::optional<std::string> picture;
  std::vector<Labelled> boxes;
  std::vector<Predicted> predictions;
};

inline constexpr const char* REPORT_FORMAT = "zorq-detection-evaluation";

struct Report {
  std::string format = REPORT_FORMAT;
  std::string created;
  bool running = false;
  std::string truth_from;
  float iou = 0.f;
  float confidence = 0.f;
  uint64_t pictures = 0;
  uint64_t unlabelled = 0;
  std::optional<float> map50;
  std::optional<float> map;
  std::vector<ClassResult> classes;
  AtConfidence overall;
  std::vector<AtConfidence> f1_curve;
  std::optional<AtConfidence> best;
  SizeRecall sizes;
  std::optional<float> lowest_score;
  std::vector<ImageResult> images;
};

// The ten IoU thresholds 0.50, 0.55, ..., 0.95.
extern const std::array<float, 10> IOU_THRESHOLDS;

float box_iou(const Rect& a, const Rect& b);

// Index of the unmatched truth box of the detection's class with the highest IoU at least
// `threshold` (the later box on ties), or none.
std::optional<size_t> best_unmatched_iou_match(const std::vector<Labelled>& boxes, const std::vector<bool>& matched,
                                               const Predicted& detection, float threshold);

struct PictureMatch {
  std::vector<MatchRecord> records;  // in matching (score) order
  uint64_t labelled = 0;
};
// Greedy matching of one picture; `class_name` absent: every class (each detection still takes
// only a box of its own class).
PictureMatch match_detections(const EvalPicture& picture, float threshold,
                              const std::optional<std::string>& class_name);


Mistakes count_mistakes(const EvalPicture& picture, float iou, float confidence);

bool any_unmatched_overlap(const std::vector<Labelled>& boxes, const std::vector<bool>& matched,
                           const Predicted& detection, bool same_class, float min_iou);

// The 99 rows at confidence 0.01 .. 0.99.
std::vector<AtConfidence> threshold_sweep_rows(const std::vector<MatchRecord>& records, uint64_t labelled);

Report evaluate_detections(const std::vector<EvalPicture>& pictures, const std::vector<std::string>& classes,
                           float iou, float confidence, const std::string& truth_from);

std::string report_summary_line(const Report& report);

}  // namespace zorq::evaluation

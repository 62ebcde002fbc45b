#pragma once
// Evaluate Detections ("logic.evaluate_detections"): detection sets paired by picture name with
// labelled truth, scored COCO-style while the graph runs; the report, a per-class table and
// small copies of the pictures are kept in a result folder.
#include <filesystem>
#include <string>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "core/packet.h"
#include "evaluation/detection_eval.h"
#include "evaluation/ground_truth.h"
#include "runtime/registry.h"

namespace zorq::nodes {

struct EvaluateDetectionsState {
  evaluation::DetectionTruth truth;
  std::filesystem::path folder;
  float iou = 0.5f;
  float confidence = 0.25f;
  bool pictures = true;
};

// The set's detections with boxes as fractions of its frame; unnamed classes (no label, or a
// label of digits only) are "class {id}", or the truth's "{id}" when that is how it names them.
std::vector<evaluation::Predicted> detections_to_predicted(const DetectionSet& set,
                                                           const evaluation::DetectionTruth& truth);

// The picture name of a frame or detection set: its picture name, else "{source}#{seq}".
std::string evaluation_picture_name(const SharedText& picture_name, const SharedText& source, uint64_t seq);

// The small copy of a frame kept for the results view: RGB, longer side at most 640 (linear
// filter), JPEG at quality 80.
std::vector<uint8_t> picture_copy_jpeg(const Frame& frame);

// Evaluates the labelled pictures of the list and writes the result files.
evaluation::Report refresh_detection_report(const EvaluateDetectionsState& state,
                                            const std::vector<evaluation::EvalPicture>& pictures, bool running);

// Whether a file name is one of the block's own small copies: five or more digits and ".jpg".
bool is_copy_file_name(const std::string& name);

// Removes the block's own copies from "pictures" in the result folder (regular files with copy
// names only; nothing recursive, no link followed) and makes sure the folder exists.
void clear_picture_copies(const std::filesystem::path& folder);

NodeSpec logic_evaluate_detections_spec();
runtime::NodeKind logic_evaluate_detections_kind();

}  // namespace zorq::nodes

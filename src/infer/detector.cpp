/*
 * Loads an RF-DETR model and turns batches of frames into detections in pixels. A batch goes
 * through preprocessing into one reused tensor, through the session once, and then frame by frame
 * through decode_detections, which filters, ranks and scales the queries. Since the tensor is part
 * of the Detector, calls on one Detector must not overlap. The output shapes are checked in
 * between, because the decoder itself indexes its spans without bounds checks.
 */
#include "infer/detector.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"

namespace zorq::infer {
namespace fs = std::filesystem;

Detector load_detector(const fs::path& folder, DeviceChoice choice) {
  ModelMeta meta = load_model_meta(folder);
  if (meta.family != "rf-detr")
    throw Error(fmt::format("unsupported model family `{}` (only rf-detr for now)", meta.family));
  check_input_size(folder, meta);
  const auto providers = providers_for(choice);
  InferSession session = build_session(folder, "model.onnx", providers, meta);
  std::string input_name = first_input_name(session, folder / "model.onnx");
  Detector d{std::move(session), {}, std::move(meta), {}, std::move(input_name), 1, {}, 300, 0.5f};
  // An empty name still takes a slot, so that a class id remains a valid index into the labels.
  for (const std::string& name : d.meta.class_names) d.labels.push_back(name.empty() ? nullptr : share_text(name));
  d.max_batch = d.meta.dynamic_batch() ? kMaxDynamicBatch : 1;
  d.prep = Preprocess::from_meta(d.meta);
  return d;
}

std::vector<Detection> decode_detections(std::span<const float> boxes, std::span<const float> logits, size_t queries,
                                         size_t classes, float threshold, float width, float height,
                                         std::span<const SharedText> labels, size_t max_detections) {
  struct Candidate {
    uint32_t query;
    uint32_t cls;
    float logit;
  };
  // Comparing logits saves one exponential per pair; NaN never passes.
  const float limit = std::log(threshold / (1.0f - threshold));
  // The limit is the logit of the threshold: 0.5 gives log(1) = 0 and 0.9 gives about 2.2. A
  // threshold of 1 gives infinity, which no logit exceeds.
  std::vector<Candidate> kept;
  for (size_t q = 0; q < queries; ++q) {
    const float* row = logits.data() + q * classes;
    // Each class of a query is tested by itself, so one query can yield several detections with
    // the same box and different classes.
    for (size_t c = 0; c < classes; ++c)
      if (row[c] > limit) kept.push_back({uint32_t(q), uint32_t(c), row[c]});
  }
  // Highest logit first; equal logits keep query, then class order (the order they were found
  // in), so a partial sort of the best few equals a stable sort of them all.
  auto before = [](const Candidate& a, const Candidate& b) {
    // This is a valid ordering only because NaN logits were dropped above; sorting with NaN in the
    // list would be undefined behaviour.
    if (a.logit != b.logit) return a.logit > b.logit;
    return a.query != b.query ? a.query < b.query : a.cls < b.cls;
  };
  const size_t keep = std::min(kept.size(), max_detections);
  std::partial_sort(kept.begin(), kept.begin() + ptrdiff_t(keep), kept.end(), before);
  kept.resize(keep);

  std::vector<Detection> out;
  out.reserve(kept.size());
  for (const Candidate& k : kept) {
    const float* b = boxes.data() + size_t(k.query) * 4;
    const float cx = b[0] * width, cy = b[1] * height;
    // Centre and size are fractions of the frame: cx 0.5 and w 0.2 at width 640 give 320 and a
    // half width of 64, so x runs from 256 to 384 before clamping.
    const float hw = b[2] * width / 2, hh = b[3] * height / 2;
    const Box box = clamp_box({cx - hw, cy - hh, cx + hw, cy + hh}, width, height);
    Detection d;
    d.x1 = box[0];
    d.y1 = box[1];
    d.x2 = box[2];
    d.y2 = box[3];
    // The sigmoid undoes the logit used for the limit. Scores of different classes are independent
    // and need not sum to 1.
    d.score = 1.0f / (1.0f + std::exp(-k.logit));
    d.class_id = k.cls;
    // The model may score more classes than there are names; such a detection keeps its class id
    // and gets no label here.
    if (k.cls < labels.size()) d.label = labels[k.cls];
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<std::vector<Detection>> detect_batch(Detector& detector, std::span<const Frame* const> frames,
                                                 std::span<const float> thresholds) {
  const size_t n = frames.size();
  if (n == 0) return {};
  if (n > detector.max_batch)
    throw Error(fmt::format("batch of {} exceeds this model's maximum of {}", n, detector.max_batch));
  const size_t slice = detector.prep.slice_size();
  detector.input.resize(n * slice);
  fill_batch(detector.prep, frames, detector.input);

  const int64_t r = detector.prep.side;
  const SessionInput input{detector.input_name, detector.input, {int64_t(n), 3, r, r}};
  const SessionOutputs outputs = run_session(detector.session, std::span(&input, 1));
  const FloatTensor dets = outputs.tensor("dets");
  const FloatTensor logits = outputs.tensor("labels");

  // Shapes are checked before a single value is read: [N, Q, 4] and [N, Q, C].
  const auto& ds = dets.shape;
  const auto& ls = logits.shape;
  // The rank tests come first, as && stops at the first failure and the dimensions of a shorter
  // shape are then never indexed.
  const bool fits = ds.size() == 3 && ls.size() == 3 && ds[0] == int64_t(n) && ls[0] == int64_t(n) && ds[2] == 4 &&
                    ls[1] == ds[1] && ds[1] >= 0 && ls[2] >= 0 &&
                    dets.values.size() == size_t(n * ds[1] * 4) && logits.values.size() == size_t(n * ls[1] * ls[2]);
  if (!fits)
    throw Error(fmt::format("the model returned dets {} and labels {} for {}; expected {}×queries×4 and "
                            "{}×queries×classes",
                            shape_text(ds), shape_text(ls), count_text(size_t(n), "picture", "pictures"), n, n));
  const size_t q = size_t(ds[1]), c = size_t(ls[2]);

  std::vector<std::vector<Detection>> result;
  result.reserve(n);
  for (size_t j = 0; j < n; ++j) {
    const float t = j < thresholds.size() ? thresholds[j] : detector.default_threshold;
    // Offsets are counted in whole frames: with 300 queries, the boxes of frame 1 start at value
    // 1200. Each frame's own size scales its boxes, so frames of different sizes can share a
    // batch.
    result.push_back(decode_detections(dets.values.subspan(j * q * 4, q * 4), logits.values.subspan(j * q * c, q * c),
                                       q, c, t, float(frames[j]->width), float(frames[j]->height), detector.labels,
                                       detector.max_detections));
  }
  return result;
}

}  // namespace zorq::infer

/*
 * Loads an image classifier from its model folder and turns frames into one probability list each.
 * Loading checks the description first and builds the ONNX session after that, so an unsuitable
 * folder fails early. A batch is packed into one input tensor, run once, and the flat scores are
 * cut into a row per frame and normalised. The tensor belongs to the Classifier and is overwritten
 * by the next batch, so calls on one Classifier must not overlap.
 */
#include "infer/classifier.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "infer/detector.h"

namespace zorq::infer {
namespace fs = std::filesystem;

Classifier load_classifier(const fs::path& folder, DeviceChoice choice) {
  return load_classifier(folder, choice, load_model_meta(folder));
}

Classifier load_classifier(const fs::path& folder, DeviceChoice choice, ModelMeta meta) {
  if (meta.family != "classifier")
    throw Error(fmt::format("{} is not an image classifier (family `{}`)", display_path(folder), meta.family));
  if (meta.resolution == 0 || meta.class_names.empty())
    throw Error(fmt::format("{} has no `resolution` or `class_names`", display_path(folder / "model.json")));
  check_input_size(folder, meta);
  InferSession session = build_session(folder, "model.onnx", providers_for(choice), meta);
  // The description is moved only now, after build_session has read it; the lines below must read
  // c.meta.
  Classifier c{std::move(session), {}, {}, std::move(meta), {}, 1};
  c.input_name = first_input_name(c.session, folder / "model.onnx");
  c.prep = Preprocess::from_meta(c.meta);
  c.max_batch = c.meta.dynamic_batch() ? kMaxDynamicBatch : 1;
  return c;
}

std::vector<float> to_probabilities(std::span<const float> values) {
  bool in_range = true;
  float sum = 0.0f;
  for (float v : values) {
    // Negated so that NaN, which fails both comparisons, counts as out of range too.
    if (!(v >= 0.0f && v <= 1.0f)) in_range = false;
    sum += v;
  }
  if (in_range && std::abs(sum - 1.0f) <= 0.001f) return {values.begin(), values.end()};
  float m = -std::numeric_limits<float>::infinity();
  for (float v : values)
    if (v > m) m = v;  // NaN never compares greater
  std::vector<float> e(values.size());
  float s = 0.0f;
  for (size_t i = 0; i < values.size(); ++i) {
    // With the maximum subtracted, finite values have exponents of at most 0 and cannot overflow:
    // 1000 and 999 become 1 and about 0.37, then about 0.73 and 0.27 after the division.
    e[i] = std::exp(values[i] - m);
    s += e[i];
  }
  if (!(s > 1e-30f)) s = 1e-30f;
  for (float& v : e) v /= s;
  return e;
}

std::vector<std::vector<float>> classify_batch(Classifier& classifier, std::span<const Frame* const> frames) {
  const size_t n = frames.size();
  if (n == 0) return {};
  if (n > classifier.max_batch)
    throw Error(fmt::format("batch of {} exceeds this model's maximum of {}", n, classifier.max_batch));
  classifier.input.resize(n * classifier.prep.slice_size());
  fill_batch(classifier.prep, frames, classifier.input);
  const int64_t r = classifier.prep.side;
  const SessionInput input{classifier.input_name, classifier.input, {int64_t(n), 3, r, r}};
  const SessionOutputs outputs = run_session(classifier.session, std::span(&input, 1));
  const FloatTensor scores = outputs.tensor(size_t(0));
  const size_t k = classifier.meta.class_names.size();
  // The total must match before slicing, or the subspans below could reach past the scores.
  if (scores.values.size() != k * n)
    throw Error(fmt::format("the model returned {} for {}; expected {}×{} (one score per class in model.json)",
                            shape_text(scores.shape), count_text(n, "picture", "pictures"), n, k));
  std::vector<std::vector<float>> out;
  out.reserve(n);
  for (size_t j = 0; j < n; ++j) out.push_back(to_probabilities(scores.values.subspan(j * k, k)));
  return out;
}

std::vector<float> classify_frames(Classifier& classifier, const Frame& frame) {
  const Frame* one[] = {&frame};
  return std::move(classify_batch(classifier, one).front());
}

}  // namespace zorq::infer

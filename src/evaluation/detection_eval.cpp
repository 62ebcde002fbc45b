/*
 * Scores detections against labelled boxes and builds the evaluation report. evaluate_detections
 * splits each picture into groups by class, computes their IoUs once, and runs the greedy matching
 * again for each threshold. The matched flags, pooled per class in score order, give the average
 * precisions and curves; a further run at the caller's IoU gives the overall figures and the
 * confidence sweep. Mistakes per picture come from judge_picture, which matches by class name
 * under the same rules. Matching has to go in score order, because a labelled box is taken by the
 * first detection that claims it.
 */
#include "evaluation/detection_eval.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"
#include "core/util.h"

namespace zorq::evaluation {

// The first entry has to stay 0.50: evaluate_detections takes ap50 and the class curves from index
// 0, and it divides the sum over the thresholds by 10.
const std::array<float, 10> IOU_THRESHOLDS = {0.50f, 0.55f, 0.60f, 0.65f, 0.70f,
                                              0.75f, 0.80f, 0.85f, 0.90f, 0.95f};

namespace {

// IEEE 754 total order as a signed integer: positive NaN above every number, negative NaN below.
int32_t total_key(float f) {
  int32_t i;
  std::memcpy(&i, &f, sizeof i);
  // For a negative float the shift gives 0x7FFFFFFF, which flips the bits below the sign, so
  // larger magnitudes sort lower: -1 becomes 0xC07FFFFF and -2 becomes 0xBFFFFFFF. Positive values
  // are left as they are.
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

// A score equal to the confidence passes; a NaN score never does.
bool reaches(float score, float confidence) { return score >= confidence; }

// Indices 0..n-1 in score order (highest first, stable).
template <class Score>
std::vector<uint32_t> score_order(size_t n, Score&& score_of) {
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  // Comparing keys and not floats keeps the ordering strict when a score is NaN, which the sort
  // requires.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return total_key(score_of(a)) > total_key(score_of(b)); });
  return order;
}

// A side that runs backwards counts as 0, so an inverted box has no area, even when both sides are
// inverted and their product would be positive.
float box_area(const Rect& r) { return std::fmax(r.x2 - r.x1, 0.f) * std::fmax(r.y2 - r.y1, 0.f); }

// Greedy matching of detections (already in score order) against truth boxes over a
// precomputed IoU matrix (row per detection); `take[j]` false leaves detection j out.
// Fills `det_matched` and `truth_matched`.
void greedy_match(const float* iou, size_t n_det, size_t n_truth, float threshold, const uint8_t* take,
                  uint8_t* det_matched, uint8_t* truth_matched) {
  std::fill(truth_matched, truth_matched + n_truth, 0);
  for (size_t j = 0; j < n_det; ++j) {
    det_matched[j] = 0;
    if (take && !take[j]) continue;
    const float* row = iou + j * n_truth;
    size_t best = n_truth;
    float best_iou = 0.f;
    for (size_t k = 0; k < n_truth; ++k) {
      // Written as a negated >= so that a NaN overlap is refused as well.
      if (truth_matched[k] || !(row[k] >= threshold)) continue;
      // On equal overlap the later truth box wins. best_unmatched_iou_match breaks ties the same
      // way, and the two must agree or the per-picture figures would drift from the overall ones.
      if (best == n_truth || row[k] >= best_iou) {
        best = k;
        best_iou = row[k];
      }
    }
    if (best != n_truth) {
      truth_matched[best] = 1;
      det_matched[j] = 1;
    }
  }
}

// Points of the tp/fp walk in record order, enveloped, interpolated at 101 recalls.
float interpolated_ap(const std::vector<MatchRecord>& sorted, uint64_t labelled) {
  // The caller makes sure that labelled is above 0; it divides here.
  const float total = static_cast<float>(labelled);
  std::vector<float> recall(sorted.size()), precision(sorted.size());
  uint64_t tp = 0, fp = 0;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted[i].matched) ++tp; else ++fp;
    recall[i] = static_cast<float>(tp) / total;
    precision[i] = static_cast<float>(tp) / static_cast<float>(tp + fp);
  }
  // Running from the back, each precision becomes the highest found at its own or any later
  // record. With 2 labelled boxes and the records hit, miss, hit, precision 1, 0.5, 0.667 becomes
  // 1, 0.667, 0.667 at recalls 0.5, 0.5, 1.
  for (size_t i = sorted.size(); i-- > 1;) precision[i - 1] = std::max(precision[i - 1], precision[i]);
  float sum = 0.f;
  size_t at = 0;
  // Recall never falls along the records, so one forward walk serves the 101 steps. In the example
  // above, 51 steps take 1 and 50 take 0.667, which gives about 0.835. Recalls that were not
  // reached add 0.
  for (int i = 0; i <= 100; ++i) {
    const float r = static_cast<float>(i) / 100.f;
    while (at < recall.size() && !(recall[at] >= r)) ++at;
    sum += at < recall.size() ? precision[at] : 0.f;
  }
  return sum / 101.f;
}

AtConfidence row_at(float c, uint64_t passing, uint64_t tp, uint64_t labelled) {
  AtConfidence row;
  row.confidence = c;
  // With nothing passing there is no false detection, so precision is 1 while recall is 0. With 6
  // hits among 8 passing and 10 labelled, precision is 0.75, recall 0.6 and F1 about 0.667.
  row.precision = passing == 0 ? 1.f : static_cast<float>(tp) / static_cast<float>(passing);
  row.recall = labelled == 0 ? 0.f : static_cast<float>(tp) / static_cast<float>(labelled);
  const float sum = row.precision + row.recall;
  row.f1 = sum > 0.f ? 2.f * row.precision * row.recall / sum : 0.f;
  return row;
}

std::vector<CurvePoint> thin_curve(std::vector<CurvePoint> curve) {
  const size_t n = curve.size();
  if (n <= 120) return curve;
  const float s = static_cast<float>(n) / 120.f;
  std::vector<CurvePoint> out;
  out.reserve(121);
  // Picks 120 evenly spaced points; the last one is added afterwards because the spacing stops
  // short of it. For 300 points the step is 2.5, the indices run 0, 2, 5 up to 297, and 299
  // follows.
  for (int i = 0; i < 120; ++i) out.push_back(curve[static_cast<size_t>(static_cast<float>(i) * s)]);
  out.push_back(curve[n - 1]);
  return out;
}

// One class of one picture: its detections in score order, its truth boxes, their IoUs.
struct Group {
  uint32_t cls = 0;
  std::vector<uint32_t> dets;    // picture detection indices, score order
  std::vector<uint32_t> truths;  // picture truth indices, truth order
  std::vector<float> iou;        // dets.size() x truths.size()
};

// Points into the caller's picture list, which must stay in place while the evaluation runs.
struct Prepared {
  const EvalPicture* picture = nullptr;
  std::vector<Group> groups;
};

}  // namespace

float box_iou(const Rect& a, const Rect& b) {
  const float w = std::fmin(a.x2, b.x2) - std::fmax(a.x1, b.x1);
  const float h = std::fmin(a.y2, b.y2) - std::fmax(a.y1, b.y1);
  // Boxes that lie apart give negative extents; without the clamps two of them would multiply into
  // a positive overlap. Two 10 x 10 boxes shifted by 5 along one axis share 50 of 150, an IoU of
  // about 0.333.
  const float inter = std::fmax(w, 0.f) * std::fmax(h, 0.f);
  const float uni = box_area(a) + box_area(b) - inter;
  // Two boxes without area have an empty union and count as not overlapping.
  return uni > 0.f ? inter / uni : 0.f;
}

// Gives the index of the free box of the same class with the highest IoU, or nothing when none
// reaches the threshold. It doesn't mark the box: the caller must set its flag before asking for
// the next detection.
std::optional<size_t> best_unmatched_iou_match(const std::vector<Labelled>& boxes, const std::vector<bool>& matched,
                                               const Predicted& detection, float threshold) {
  std::optional<size_t> best;
  float best_iou = 0.f;
  for (size_t k = 0; k < boxes.size(); ++k) {
    if (matched[k] || boxes[k].class_name != detection.class_name) continue;
    const float v = box_iou(boxes[k].rect, detection.rect);
    if (!(v >= threshold)) continue;
    if (!best || v >= best_iou) {
      best = k;
      best_iou = v;
    }
  }
  return best;
}

// Yields one record per detection, highest score first, whether matched or not. Without a class
// name the whole picture is taken, yet a detection can still match only a box of its own class.
PictureMatch match_detections(const EvalPicture& picture, float threshold,
                              const std::optional<std::string>& class_name) {
  std::vector<Predicted> dets;
  for (const auto& p : picture.predictions)
    if (!class_name || p.class_name == *class_name) dets.push_back(p);
  std::vector<Labelled> truths;
  for (const auto& b : picture.boxes)
    if (!class_name || b.class_name == *class_name) truths.push_back(b);
  const auto order = score_order(dets.size(), [&](uint32_t i) { return dets[i].score; });
  std::vector<bool> matched(truths.size(), false);
  PictureMatch out;
  out.labelled = truths.size();
  for (uint32_t i : order) {
    const auto hit = best_unmatched_iou_match(truths, matched, dets[i], threshold);
    // Once taken, a box is closed to later detections, so a second detection of the same object is
    // recorded as unmatched.
    if (hit) matched[*hit] = true;
    out.records.push_back({dets[i].score, hit.has_value()});
  }
  return out;
}

bool any_unmatched_overlap(const std::vector<Labelled>& boxes, const std::vector<bool>& matched,
                           const Predicted& detection, bool same_class, float min_iou) {
  for (size_t k = 0; k < boxes.size(); ++k) {
    // Depending on same_class, this looks only at boxes of the detection's class or only at boxes
    // of the other classes.
    if (matched[k] || (boxes[k].class_name == detection.class_name) != same_class) continue;
    if (box_iou(boxes[k].rect, detection.rect) >= min_iou) return true;
  }
  return false;
}

namespace {

// Steps shared by count_mistakes and the report: matching of the kept detections, then the
// mistakes of the unmatched ones. Returns the truth flags.
std::vector<bool> judge_picture(const EvalPicture& picture, float iou, float confidence, Mistakes& mistakes,
                                uint64_t& found) {
  const auto& preds = picture.predictions;
  const auto order = score_order(preds.size(), [&](uint32_t i) { return preds[i].score; });
  std::vector<bool> matched(picture.boxes.size(), false);
  std::vector<uint32_t> unmatched;
  found = 0;
  for (uint32_t i : order) {
    // Detections below the confidence take no box and count neither as found nor as a mistake.
    if (!reaches(preds[i].score, confidence)) continue;
    ++found;
    const auto hit = best_unmatched_iou_match(picture.boxes, matched, preds[i], iou);
    if (hit) matched[*hit] = true; else unmatched.push_back(i);
  }
  mistakes = {};
  for (bool m : matched) mistakes.missed += m ? 0 : 1;
  // Runs after the matching is complete, because a box that looks free now may be taken by a later
  // detection. The order of the tests decides the kind: a free box of another class at full IoU,
  // then a free box of the same class from 0.1, then phantom. With IoU 0.5, a "cat" over a free
  // "dog" at 0.7 is a wrong class, and the dog also counts as missed.
  for (uint32_t i : unmatched) {
    if (any_unmatched_overlap(picture.boxes, matched, preds[i], false, iou)) ++mistakes.wrong_class;
    else if (any_unmatched_overlap(picture.boxes, matched, preds[i], true, 0.1f)) ++mistakes.misplaced;
    else ++mistakes.phantom;
  }
  return matched;
}

}  // namespace

Mistakes count_mistakes(const EvalPicture& picture, float iou, float confidence) {
  Mistakes m;
  uint64_t found = 0;
  judge_picture(picture, iou, confidence, m, found);
  return m;
}

// One set of matches serves all 99 confidences: the matching ran from the highest score down, so
// leaving out low scores can't change which boxes the higher ones took.
std::vector<AtConfidence> threshold_sweep_rows(const std::vector<MatchRecord>& records, uint64_t labelled) {
  // Scores that reach some confidence, highest first, with the running count of matches.
  std::vector<MatchRecord> sorted;
  sorted.reserve(records.size());
  for (const auto& r : records)
    if (!std::isnan(r.score)) sorted.push_back(r);
  std::sort(sorted.begin(), sorted.end(), [](const MatchRecord& a, const MatchRecord& b) { return a.score > b.score; });
  std::vector<uint64_t> tp_before(sorted.size() + 1, 0);
  // Entry i holds the matches among the first i records. Scores 0.9 hit, 0.6 miss and 0.3 hit give
  // 0, 1, 1, 2; at confidence 0.50 two records pass and entry 2 gives 1 match.
  for (size_t i = 0; i < sorted.size(); ++i) tp_before[i + 1] = tp_before[i] + (sorted[i].matched ? 1 : 0);
  std::vector<AtConfidence> rows;
  rows.reserve(99);
  for (int i = 1; i <= 99; ++i) {
    const float c = static_cast<float>(i) / 100.f;
    // The scores fall along the list, so a binary search finds the first one below c. NaN scores
    // had to go beforehand, as they would break both the sort and this search.
    const size_t passing = static_cast<size_t>(
        std::partition_point(sorted.begin(), sorted.end(), [&](const MatchRecord& r) { return r.score >= c; }) -
        sorted.begin());
    rows.push_back(row_at(c, passing, tp_before[passing], labelled));
  }
  return rows;
}

Report evaluate_detections(const std::vector<EvalPicture>& pictures, const std::vector<std::string>& classes,
                           float iou, float confidence, const std::string& truth_from) {
  Report report;
  report.created = utc_timestamp(std::chrono::system_clock::now());
  report.truth_from = truth_from;
  report.iou = iou;
  report.confidence = confidence;

  // Class list and evaluated pictures.
  std::vector<std::string> names = classes;
  std::unordered_map<std::string, uint32_t> index;
  for (size_t i = 0; i < names.size(); ++i) index.emplace(names[i], static_cast<uint32_t>(i));
  // Classes that occur only in the pictures are appended after the given ones, so earlier indices
  // stay put.
  auto class_of = [&](const std::string& name) {
    auto [it, added] = index.emplace(name, static_cast<uint32_t>(names.size()));
    if (added) names.push_back(name);
    return it->second;
  };
  std::vector<Prepared> evaluated;
  for (const auto& p : pictures) {
    // Pictures with neither boxes nor detections are left out of the picture count and the image
    // list.
    if (p.boxes.empty() && p.predictions.empty()) continue;
    Prepared prep;
    prep.picture = &p;
    std::vector<uint32_t> truth_cls(p.boxes.size()), det_cls(p.predictions.size());
    for (size_t k = 0; k < p.boxes.size(); ++k) truth_cls[k] = class_of(p.boxes[k].class_name);
    for (size_t j = 0; j < p.predictions.size(); ++j) det_cls[j] = class_of(p.predictions[j].class_name);
    const auto order = score_order(p.predictions.size(), [&](uint32_t i) { return p.predictions[i].score; });
    // The reference returned here points into prep.groups and holds only until the next group is
    // added, so it is used at once.
    auto group_of = [&](uint32_t cls) -> Group& {
      for (auto& g : prep.groups)
        if (g.cls == cls) return g;
      prep.groups.push_back(Group{cls, {}, {}, {}});
      return prep.groups.back();
    };
    for (uint32_t k = 0; k < p.boxes.size(); ++k) group_of(truth_cls[k]).truths.push_back(k);
    // Adding the detections in score order is what puts each group's rows in the order
    // greedy_match relies on.
    for (uint32_t j : order) group_of(det_cls[j]).dets.push_back(j);
    for (auto& g : prep.groups) {
      // The overlaps don't depend on the threshold, so they are computed once here and reused by
      // each run of match_all.
      g.iou.resize(g.dets.size() * g.truths.size());
      for (size_t a = 0; a < g.dets.size(); ++a)
        for (size_t b = 0; b < g.truths.size(); ++b)
          g.iou[a * g.truths.size() + b] = box_iou(p.predictions[g.dets[a]].rect, p.boxes[g.truths[b]].rect);
    }
    evaluated.push_back(std::move(prep));
  }
  report.pictures = evaluated.size();

  // Per class: pooled detections in score order (picture order, then matching order, on ties).
  struct Entry {
    uint32_t picture;
    uint32_t group;
    uint32_t local;
    float score;
  };
  const size_t n_classes = names.size();
  std::vector<std::vector<Entry>> pooled(n_classes);
  std::vector<uint64_t> labelled(n_classes, 0);
  for (uint32_t pi = 0; pi < evaluated.size(); ++pi) {
    const auto& prep = evaluated[pi];
    for (uint32_t gi = 0; gi < prep.groups.size(); ++gi) {
      const auto& g = prep.groups[gi];
      labelled[g.cls] += g.truths.size();
      // The position l is kept along with picture and group because the matched flags are stored
      // under these three indices.
      for (uint32_t l = 0; l < g.dets.size(); ++l)
        pooled[g.cls].push_back({pi, gi, l, prep.picture->predictions[g.dets[l]].score});
    }
  }
  for (auto& list : pooled)
    std::stable_sort(list.begin(), list.end(),
                     [](const Entry& a, const Entry& b) { return total_key(a.score) > total_key(b.score); });

  // Matched flags of every group's detections at one threshold.
  std::vector<std::vector<std::vector<uint8_t>>> flags(evaluated.size());
  std::vector<uint8_t> truth_scratch;
  // Overwrites the flags of the run before, so whatever needs a threshold's result must copy it
  // out before the next call.
  auto match_all = [&](float threshold) {
    for (size_t pi = 0; pi < evaluated.size(); ++pi) {
      auto& groups = evaluated[pi].groups;
      flags[pi].resize(groups.size());
      for (size_t gi = 0; gi < groups.size(); ++gi) {
        const auto& g = groups[gi];
        flags[pi][gi].resize(g.dets.size());
        truth_scratch.resize(g.truths.size());
        greedy_match(g.iou.data(), g.dets.size(), g.truths.size(), threshold, nullptr, flags[pi][gi].data(),
                     truth_scratch.data());
      }
    }
  };

  std::vector<std::array<std::optional<float>, 10>> aps(n_classes);
  std::vector<std::vector<MatchRecord>> at50(n_classes);
  std::vector<MatchRecord> records;
  for (size_t t = 0; t < IOU_THRESHOLDS.size(); ++t) {
    match_all(IOU_THRESHOLDS[t]);
    for (size_t c = 0; c < n_classes; ++c) {
      records.clear();
      // The pooled order is fixed while the flags change, so each threshold only pairs the same
      // scores with new flags.
      for (const auto& e : pooled[c]) records.push_back({e.score, flags[e.picture][e.group][e.local] != 0});
      // A class without labelled boxes keeps empty values, as recall has no meaning for it.
      if (labelled[c] > 0) aps[c][t] = interpolated_ap(records, labelled[c]);
      if (t == 0) at50[c] = records;
    }
  }

  // Class rows.
  float sum50 = 0.f, sum = 0.f;
  uint64_t counted = 0;
  for (size_t c = 0; c < names.size(); ++c) {
    const uint32_t id = index.at(names[c]);
    // A class that was listed but neither labelled nor detected gets no row.
    if (labelled[id] == 0 && pooled[id].empty()) continue;
    ClassResult row;
    row.class_name = names[c];
    row.labelled = labelled[id];
    row.predicted = pooled[id].size();
    row.ap50 = aps[id][0];
    if (row.labelled > 0) {
      float s = 0.f;
      // The values can be read without a check, since a class with labelled boxes had one stored
      // at each of the ten thresholds.
      for (const auto& a : aps[id]) s += *a;
      row.ap = s / 10.f;
    }
    uint64_t tp = 0, fp = 0;
    std::optional<std::pair<float, float>> operating;
    // Replays the records at IoU 0.50 from the highest score down. The last record that reaches
    // the confidence leaves its running precision and recall as the operating point.
    for (const auto& r : at50[id]) {
      if (r.matched) ++tp; else ++fp;
      const float rec = row.labelled == 0 ? 0.f : static_cast<float>(tp) / static_cast<float>(row.labelled);
      const float prec = static_cast<float>(tp) / static_cast<float>(tp + fp);
      row.curve.push_back({rec, prec, r.score});
      if (reaches(r.score, confidence)) operating = {prec, rec};
    }
    if (operating) row.precision = operating->first;
    // When nothing reaches the confidence, a labelled class has recall 0, while its precision is
    // left unset.
    if (row.labelled > 0) row.recall = operating ? operating->second : 0.f;
    row.curve = thin_curve(std::move(row.curve));
    // Only classes with labelled boxes enter the two means; detections of an unlabelled class
    // don't pull them down here.
    if (row.labelled > 0) {
      sum50 += *row.ap50;
      sum += *row.ap;
      ++counted;
    }
    report.classes.push_back(std::move(row));
  }
  if (counted > 0) {
    report.map50 = sum50 / static_cast<float>(counted);
    report.map = sum / static_cast<float>(counted);
  }

  // Overall figures at `iou`, all classes together.
  match_all(iou);
  std::vector<MatchRecord> all;
  uint64_t truth_total = 0;
  for (size_t pi = 0; pi < evaluated.size(); ++pi) {
    const auto& prep = evaluated[pi];
    truth_total += prep.picture->boxes.size();
    for (size_t gi = 0; gi < prep.groups.size(); ++gi) {
      const auto& g = prep.groups[gi];
      for (size_t l = 0; l < g.dets.size(); ++l)
        all.push_back({prep.picture->predictions[g.dets[l]].score, flags[pi][gi][l] != 0});
    }
  }
  {
    uint64_t passing = 0, tp = 0;
    for (const auto& r : all)
      if (reaches(r.score, confidence)) {
        ++passing;
        tp += r.matched ? 1 : 0;
      }
    report.overall = row_at(confidence, passing, tp, truth_total);
  }
  // The records are still in picture order here; the sweep sorts its own copy.
  report.f1_curve = threshold_sweep_rows(all, truth_total);
  // Rows rise in confidence, so on equal F1 the higher confidence is kept.
  for (const auto& row : report.f1_curve)
    if (!report.best || row.f1 >= report.best->f1) report.best = row;

  // Per picture, at `iou` and `confidence`.
  const float keep_from = std::fmin(confidence, 0.05f);
  for (const auto& prep : evaluated) {
    const EvalPicture& p = *prep.picture;
    ImageResult img;
    img.name = p.name;
    img.picture = p.picture;
    img.labelled = p.boxes.size();
    // The flags follow the order of p.boxes, which the size count below relies on. Found and
    // mistakes use the confidence itself and not keep_from.
    const auto matched = judge_picture(p, iou, confidence, img.mistakes, img.found);
    img.boxes = p.boxes;
    for (const auto& d : p.predictions)
      if (reaches(d.score, keep_from)) img.predictions.push_back(d);
    for (size_t k = 0; k < p.boxes.size(); ++k) {
      // The rectangles are fractions of the picture, so the area is scaled to pixels: 0.1 x 0.1 on
      // 640 x 480 is 3072, a medium box. The limits are 32 x 32 and 96 x 96 pixels, and a box
      // exactly on a limit goes to the larger size.
      const float area = box_area(p.boxes[k].rect) * static_cast<float>(p.width) * static_cast<float>(p.height);
      FoundOf& bucket = area < 1024.f ? report.sizes.small : area < 9216.f ? report.sizes.medium : report.sizes.large;
      // The second number counts the labelled boxes of this size, the first those that were found.
      bucket[1] += 1;
      bucket[0] += matched[k] ? 1 : 0;
    }
    report.images.push_back(std::move(img));
  }

  // Lowest score: NaN only when every score is NaN.
  for (const auto& p : pictures)
    for (const auto& d : p.predictions)
      if (!report.lowest_score || std::isnan(*report.lowest_score) || d.score < *report.lowest_score)
        report.lowest_score = d.score;
  return report;
}

std::string report_summary_line(const Report& report) {
  // A mean is missing when no class had labelled boxes, and a dash then stands in its place;
  // 0.4567 prints as 45.7%.
  auto map_text = [](const std::optional<float>& v) {
    return v ? fmt::format("{:.1f}%", *v * 100.f) : std::string("\u2013");
  };
  return fmt::format("{} \u00b7 mAP50 {} \u00b7 mAP50-95 {} \u00b7 at {:.2f}: precision {:.1f}%, recall {:.1f}%",
                     count_text(report.pictures, "picture", "pictures"), map_text(report.map50), map_text(report.map), report.confidence,
                     report.overall.precision * 100.f, report.overall.recall * 100.f);
}

}  // namespace zorq::evaluation

#pragma once
// Classify: one class per picture from an embedding or a network classifier folder, with its
// confidence and runner-up; "unsure" below a threshold.
#include <string>
#include <vector>

#include "core/json.h"
#include "runtime/registry.h"

namespace zorq::nodes {

runtime::NodeKind ai_classify_kind();

// The event data of one scored picture (keys class, best, confidence, runner_up, part), and the
// best class index (the first of equal highest scores).
struct ClassVerdict {
  size_t best = 0;
  float score = 0;
  std::string reported;
  Json data;
};
ClassVerdict class_verdict(const std::vector<float>& scores, const std::vector<std::string>& names,
                           double min_confidence, const Json& part);

}  // namespace zorq::nodes

#pragma once
// Evaluate Results ("logic.evaluate"): the judgements of one or two models (pass/fail events,
// anomaly scores, classes) collected per part, matched with the truth, and kept in a results
// folder with a small picture of every judged part while the graph runs.
#include <memory>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec logic_evaluate_spec();
std::unique_ptr<runtime::Node> logic_evaluate_factory(runtime::BuildContext& b);
runtime::NodeKind logic_evaluate_kind();

}  // namespace zorq::nodes

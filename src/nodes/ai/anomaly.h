#pragma once
// Anomaly Detection: patch heat map, defect areas and an "anomaly" event per picture, from a
// model trained on good pictures only (one model or a product set).
#include <string>
#include <vector>

#include "anomaly/scoring.h"
#include "core/descriptor.h"
#include "core/frame.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec ai_anomaly_spec();
runtime::NodeKind ai_anomaly_kind();

// "{name} ({good pictures})" per product, in order.
std::vector<std::string> product_summary_list(const anomaly::AnomalyRuntime& runtime);

// The picture with the heat of `scored` laid over it (Rgb8, the input's size).
Frame render_anomaly_heatmap(const Frame& frame, const anomaly::Scored& scored, float opacity);

}  // namespace zorq::nodes

#pragma once
// Segment: a per-pixel model on every picture, drawn as a probability mask and an overlay.
// The two renderings serve every block with a per-pixel probability map.
#include <array>
#include <cstdint>
#include <functional>

#include "core/descriptor.h"
#include "core/frame.h"
#include "infer/segmenter.h"
#include "nodes/ai/trained_model.h"
#include "runtime/registry.h"

namespace zorq::runtime {
class NodeContext;
}

namespace zorq::nodes {

// The colours of classes 0 to 5; class c takes entry c mod 6.
inline constexpr std::array<std::array<uint8_t, 3>, 6> CLASS_PALETTE{{
    {255, 214, 0}, {0, 200, 255}, {255, 64, 160}, {80, 230, 80}, {255, 128, 0}, {170, 110, 255}}};

// Rgb8 of the map's size: one class in grey by probability; several in the colour of the most
// likely class where it is at least 0.5, else black.
Frame render_probability_mask(const Frame& frame, const infer::ProbabilityMap& map);
// Sends the frame's "mask" and "overlay" (each when connected) from its probability map.
void send_probability_outputs(runtime::NodeContext& ctx, const Frame& frame, const infer::ProbabilityMap& map);
// Rgb8 of the frame's size: pixels whose likeliest class reaches `threshold` blended toward its
// colour by `opacity`; the others keep the picture's colour.
Frame render_probability_overlay(const Frame& frame, const infer::ProbabilityMap& map, float threshold,
                                 float opacity);

// The picture loop of a per-pixel model block: the pictures held while waiting for the model,
// then those of `frames`, each passed on to `frames`, with the mask and overlay of its
// probability map (computed only when one of them is connected).
void run_probability_frames(runtime::NodeContext& ctx, ChosenModel& chosen,
                            const std::function<infer::ProbabilityMap(const Frame&)>& predict);

NodeSpec ai_segment_spec();
runtime::NodeKind ai_segment_kind();

}  // namespace zorq::nodes

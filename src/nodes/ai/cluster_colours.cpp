/*
 * Groups the pixels of each incoming picture by colour or brightness and draws the result. For
 * each frame the node gets cluster centres, fitted afresh or reused from an earlier picture,
 * labels every pixel with them, reports the cluster shares as status text and then renders the
 * connected pictures. Both renderers read the same labels, so the colour picture and the mask
 * agree on which pixel belongs where.
 */
#include "nodes/ai/cluster_colours.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/pool.h"
#include "imaging/colour_kmeans.h"
#include "nodes/transform/transform.h"
#include "runtime/node.h"

namespace zorq::nodes {

using imaging::Feature;
using imaging::KMeansBy;
using runtime::NodeContext;

namespace {

// Centres kept for later pictures, together with the two settings they were fitted under, so that
// a change of either can be noticed.
struct LearnedCentres {
  size_t k = 0;
  bool by_brightness = false;
  std::vector<Feature> centres;
};

// Each share is rounded on its own, so the total may miss 100: counts 1, 1, 1 of 3 give 33% three
// times. The max with 1 avoids dividing by zero for an empty picture.
std::string shares_text(const std::vector<size_t>& counts, size_t n) {
  std::string out;
  for (size_t c = 0; c < counts.size(); ++c) {
    if (c) out += " \u00b7 ";
    out += fmt::format("{:.0f}%", double(counts[c]) * 100.0 / double(std::max<size_t>(n, 1)));
  }
  return out;
}

// Paints each pixel with the mean colour of its cluster. Pixel i owns bytes 3i to 3i+2, so the
// parallel chunks never write the same byte.
Frame clusters_picture(const Frame& frame, const imaging::ClusterLabels& labels) {
  const auto colours = imaging::cluster_mean_colours(frame, labels);
  const size_t n = labels.labels.size();
  PixelBytes rgb(n * 3);
  parallel_for(n, 4096, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const auto& c = colours[labels.labels[i]];
      rgb[3 * i] = c[0], rgb[3 * i + 1] = c[1], rgb[3 * i + 2] = c[2];
    }
  });
  return Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(rgb));
}

Frame mask_picture(const Frame& frame, const imaging::ClusterLabels& labels, size_t chosen) {
  const size_t n = labels.labels.size();
  PixelBytes rgb(n * 3);
  parallel_for(n, 4096, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const uint8_t v = labels.labels[i] == chosen ? 255 : 0;
      rgb[3 * i] = v, rgb[3 * i + 1] = v, rgb[3 * i + 2] = v;
    }
  });
  return Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8, std::move(rgb));
}

class KMeansNode final : public runtime::Node {
 public:
  void run(NodeContext& ctx) override {
    want_clusters_ = ctx.outputs.contains("clusters");
    want_mask_ = ctx.outputs.contains("mask");
    for_each_frame(ctx, "frames", [&](const Frame& frame) { step(ctx, frame); });
  }

 private:
  void step(NodeContext& ctx, const Frame& frame) {
    const size_t k = size_t(std::clamp<int64_t>(ctx.integer("clusters"), 2, 12));
    const bool by_brightness = ctx.text("by") == "brightness";
    const bool learn_first = ctx.text("learn") == "first picture";
    const KMeansBy by = by_brightness ? KMeansBy::Brightness : KMeansBy::Colour;

    std::vector<Feature> centres;
    // Centres are reused only for the same k and the same measure; changing either while running
    // fits new ones from the current picture.
    if (learn_first && learned_ && learned_->k == k && learned_->by_brightness == by_brightness) {
      centres = learned_->centres;
    } else {
      centres = imaging::fit_colour_centres(frame, by, k);
      if (learn_first) {
        learned_ = LearnedCentres{k, by_brightness, centres};
      } else {
        // Forgetting the centres here means that a later switch back to "first picture" learns
        // from the picture then in hand, not from an old one.
        learned_.reset();
      }
    }

    const imaging::ClusterLabels labels = imaging::label_pixels(frame, by, centres);
    ctx.status_line(fmt::format("{} clusters, dark \u2192 bright: {}", k, shares_text(labels.counts, labels.labels.size())));

    if (want_clusters_) ctx.send("clusters", Packet(clusters_picture(frame, labels)));
    if (want_mask_) {
      const int64_t keep = ctx.integer("keep");
      // The parameter counts from 1 and labels from 0: keep 3 selects label 2, and values below 2
      // select label 0.
      const size_t chosen = keep < 2 ? 0 : size_t(keep - 1);
      ctx.send("mask", Packet(mask_picture(frame, labels, chosen)));
    }
    ctx.send("frames", Packet(frame));
  }

  bool want_clusters_ = false;
  bool want_mask_ = false;
  std::optional<LearnedCentres> learned_;
};

}  // namespace

// All four parameters are hot, and step reads them anew for each picture.
NodeSpec ai_kmeans_spec() {
  return NodeSpec::make("ai.kmeans", NodeCategory::Ai, "Cluster Colours",
                        "k-means: split pixels into k groups of similar colour, no training needed")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("clusters", PortKind::Frame))
      .output(PortSpec::optional("mask", PortKind::Frame))
      .param(ParamSpec::integer("clusters", "Clusters", 3, 2, 12).help("How many groups (k)").hot())
      .param(ParamSpec::select("by", "Group by", "colour", {"colour", "brightness"}).hot())
      .param(ParamSpec::integer("keep", "Mask shows cluster", 1, 1, 12)
                 .help("The `mask` output is white on this cluster; 1 = the darkest, k = the brightest")
                 .hot())
      .param(ParamSpec::select("learn", "Learn the colours", "each picture", {"each picture", "first picture"})
                 .help("first picture: later pictures are sorted into the same groups (steadier, faster)")
                 .hot());
}

runtime::NodeKind ai_kmeans_kind() {
  return runtime::NodeKind::make(ai_kmeans_spec(),
                                 [](runtime::BuildContext&) { return std::make_unique<KMeansNode>(); });
}

}  // namespace zorq::nodes

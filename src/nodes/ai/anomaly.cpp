/*
 * Scores pictures against models learned from good parts and reports where they differ. The
 * factory resolves the model folder, insists that all products share one backbone, loads the
 * runtime and hands it to the node. For a picture matched to a product, the node sends the defect
 * areas and an event; for one that matches none, it marks the whole picture as an unknown product.
 * The frame itself goes out last in both cases. The heat map stretches the coarse grid of scores
 * over the picture, with a vectorised row loop and a one-pixel version for the rest of the row
 * that must agree byte for byte.
 */
#include "nodes/ai/anomaly.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/error.h"
#include "core/log.h"
#include "core/pool.h"
#include "core/text.h"
#include "imaging/lanes.h"
#include "imaging/row_kernels.h"
#include "infer/engine_cache.h"
#include "models/lookup.h"
#include "runtime/build_context.h"
#include "runtime/node.h"

namespace zorq::nodes {

using runtime::NodeContext;
using runtime::NodeKind;
namespace fs = std::filesystem;

namespace {

// Three decimals are kept, so 0.12345 is written as 0.123.
Json rounded(float v) { return json_f32(std::round(v * 1000.0f) / 1000.0f); }

// Text other than the three named devices, "auto" included, leaves the choice to the runtime.
infer::DeviceChoice anomaly_device(const std::string& text) {
  if (text == "tensorrt") return infer::DeviceChoice::tensorrt(infer::Precision::Fp16);
  if (text == "cuda") return infer::DeviceChoice::cuda();
  if (text == "cpu") return infer::DeviceChoice::cpu();
  return infer::DeviceChoice::automatic();
}

class AnomalyNode final : public runtime::Node {
 public:
  explicit AnomalyNode(anomaly::AnomalyRuntime runtime) : runtime_(std::move(runtime)) {}

  void run(NodeContext& ctx) override {
    runtime::InOrderInput input(ctx, ctx.input("frames"));
    // Settled once per run: without this output no heat map is drawn, which saves the blending
    // work.
    const bool heatmap = ctx.outputs.contains("heatmap");
    while (std::optional<Packet> packet = input.next()) {
      const auto in_hand = std::chrono::steady_clock::now();
      // A packet that is not a frame is skipped but still counted below.
      if (const Frame* frame = std::get_if<Frame>(&*packet)) handle(ctx, *frame, heatmap);
      ctx.count_packet(in_hand);
    }
  }

 private:
  // `score` holds one of two outcomes, a grid from the matching product's model or the nearest
  // product of a picture that fits none. Both branches send one "anomaly" event, with differing
  // fields.
  void handle(NodeContext& ctx, const Frame& frame, bool heatmap) {
    const anomaly::PictureScore score = anomaly::score_anomaly_picture(runtime_, frame);
    const bool several = runtime_.products.size() > 1;
    const Json part = frame.picture_name ? Json(*frame.picture_name) : Json(nullptr);
    Json data = Json::object();
    if (const auto* s = std::get_if<anomaly::Scored>(&score)) {
      // Read anew for every picture, as is the opacity below, since both parameters are declared
      // hot.
      const auto threshold = static_cast<float>(ctx.number("threshold"));
      std::vector<Detection> areas = anomaly::anomaly_regions(s->grid, threshold, frame.width, frame.height);
      if (several) {
        // With several products the label names the one that matched. The areas of a picture share
        // a single string instead of holding copies.
        const auto label = std::make_shared<const std::string>(runtime_.products[s->product].name + ": anomaly");
        for (Detection& d : areas) d.label = label;
      }
      data["score"] = rounded(s->grid.score);
      data["raw"] = rounded(s->grid.raw);
      data["areas"] = areas.size();
      data["part"] = part;
      if (several) data["product"] = runtime_.products[s->product].name;
      runtime::add_truth_fields(data, frame.dataset_product, frame.truth_label);
      ctx.send_detections(frame, std::move(areas));
      ctx.send_event(frame, "anomaly", std::move(data));
      if (heatmap) {
        const auto opacity = static_cast<float>(ctx.number("opacity"));
        ctx.send("heatmap", Packet(render_anomaly_heatmap(frame, *s, opacity)));
      }
    } else {
      const auto& none = std::get<anomaly::NoProduct>(score);
      // One detection with the top score of 1.0 covers the frame, so an unmatched part shows up as
      // a defect and does not pass silently.
      Detection whole;
      whole.x2 = float(frame.width);
      whole.y2 = float(frame.height);
      whole.label = std::make_shared<const std::string>("unknown product");
      whole.score = 1.0f;
      ctx.send_detections(frame, {whole});
      data["score"] = json_f32(1.0f);
      data["areas"] = 1;
      data["part"] = part;
      // Null here, where a product set otherwise gives a name. The nearest product goes in a field
      // of its own, so it cannot be mistaken for a match.
      data["product"] = nullptr;
      data["unknown_product"] = true;
      data["nearest"] = runtime_.products[none.nearest].name;
      data["distance"] = rounded(none.distance);
      runtime::add_truth_fields(data, frame.dataset_product, frame.truth_label);
      ctx.send_event(frame, "anomaly", std::move(data));
      // There is no grid to draw, so the plain picture goes out and the heat map output still gets
      // one packet per frame.
      if (heatmap) ctx.send("heatmap", Packet(frame));
    }
    ctx.send("frames", Packet(frame));
  }

  anomaly::AnomalyRuntime runtime_;
};

std::unique_ptr<runtime::Node> ai_anomaly_factory(runtime::BuildContext& ctx) {
  const infer::DeviceChoice device = anomaly_device(ctx.view().text("device"));
  const fs::path folder = ctx.path_param("model");
  std::error_code ec;
  // A products.json marks a product set, and the check for a single model is skipped. Without that
  // file the folder must pass as a model this block can use.
  if (!fs::is_regular_file(folder / "products.json", ec)) {
    if (auto problem = models::model_problem_for_block(folder, ai_anomaly_spec())) throw *problem;
  }
  std::vector<anomaly::AnomalyProduct> products = anomaly::read_product_set(folder);
  // Relies on the set holding at least one product; the first one's backbone is the measure for
  // the rest.
  const fs::path backbone = ctx.resolve_path(products.front().model.info.backbone);
  for (const anomaly::AnomalyProduct& p : products) {
    // Compared in normal form, so that "a/./b" and "a/b" count as the same backbone. One backbone
    // is loaded for all products, hence a differing path is an error.
    if (ctx.resolve_path(p.model.info.backbone).lexically_normal() != backbone.lexically_normal())
      throw Error(fmt::format("product {} uses a different backbone than {}; train them with the same ZORQ", p.name,
                              products.front().name));
  }
  // Moves `products` away, so it may run only once and nothing after it may read that vector; the
  // log lines below use `runtime.products`.
  auto load = [&] {
    return with_context([&] { return "backbone " + display_path(backbone); },
                        [&] { return anomaly::load_anomaly_runtime(std::move(products), backbone, device); });
  };
  // Exactly one of the two branches calls `load`. The busy message is shown only when an engine
  // has to be built first.
  anomaly::AnomalyRuntime runtime =
      infer::trt_build_needed(backbone, device)
          ? ctx.busy("Building TensorRT engine for this GPU (first run only, about 1 min)", load)
          : load();
  const std::string providers = anomaly::feature_summary_text(runtime);
  if (runtime.products.size() == 1) {
    ctx.log(runtime::LogLevel::Info,
            fmt::format("Running ({}) \u00b7 learned from {}", providers,
                        count_text(runtime.products.front().model.info.trained_on.images, "good picture", "good pictures")));
  } else {
    ctx.log(runtime::LogLevel::Info, fmt::format("Running ({}) \u00b7 {} products: {}", providers, runtime.products.size(),
                                        fmt::join(product_summary_list(runtime), ", ")));
  }
  // Warns only when the device was left to the runtime, and names the first fallback.
  if (device.kind == infer::DeviceChoice::Kind::Auto && !runtime.backbone.session.fallbacks.empty())
    logger("zorq_runtime::nodes::anomaly")
        ->warn("{} fell back: {}", ctx.node_id(), runtime.backbone.session.fallbacks.front());
  return std::make_unique<AnomalyNode>(std::move(runtime));
}

// Blue, cyan, green, yellow, red.
constexpr float kHeatRamp[5][3] = {{0, 0, 255}, {0, 255, 255}, {0, 255, 0}, {255, 255, 0}, {255, 0, 0}};

// One pixel of the heat map: heat v laid over the RGB pixel `in` with the ramp's colour; `out`
// may be `in`. The eight-pixel steps below give the same bytes.
inline void heat_pixel(float v, float opacity, const uint8_t* in, uint8_t* out) {
  // Stretches heat 0.2..0.6 over the whole ramp: 0.2 gives 0, 0.4 gives 0.5 and 0.6 gives 1.
  const float p = std::clamp((v - 0.4f) * 2.5f + 0.5f, 0.0f, 1.0f);
  const float q = 4.0f * p;
  // Held at 3 because k + 1 is read as well: at q = 4 the last pair is used with t = 1, which is
  // pure red.
  const int k = std::min(int(std::floor(q)), 3);
  const float t = q - float(k);
  // Heat up to 0.4 leaves the pixel alone, and full opacity is reached at 0.5. Visible colours
  // therefore run from green just above 0.4 through yellow at 0.5 to red from 0.6; the blue end
  // stays hidden.
  const float a = std::clamp((v - 0.4f) / 0.1f, 0.0f, 1.0f) * opacity;
  for (int ch = 0; ch < 3; ++ch) {
    const float colour = kHeatRamp[k][ch] + (kHeatRamp[k + 1][ch] - kHeatRamp[k][ch]) * t;
    const float sv = float(in[ch]);
    // The fraction is cut off, not rounded, and the vector loop has to do the same.
    out[ch] = uint8_t(std::clamp(sv + (colour - sv) * a, 0.0f, 255.0f));
  }
}

using imaging::detail::F8;
using imaging::detail::I8;
using imaging::detail::U8x32;

// Each lane truncated to a byte (lanes already within 0..255), into dst[0..7].
inline void store_trunc_u8(const F8& value, uint8_t* dst) {
  // Each lane becomes a 32-bit integer whose value sits in its lowest byte, at offsets 0, 4, 8 and
  // so on in little-endian order. The shuffle gathers those eight bytes at the front, and only
  // they are stored.
  const I8 t = __builtin_convertvector(value, I8);
  U8x32 bytes;
  std::memcpy(&bytes, &t, sizeof bytes);
  const U8x32 low = __builtin_shuffle(bytes, U8x32{0, 4, 8, 12, 16, 20, 24, 28});
  std::memcpy(dst, &low, 8);
}

// The ramp's colour as base[k] + step[k] * t per channel, in lanes 0..3 of a table per channel.
struct RampLanes {
  F8 base[3], step[3];
  RampLanes() {
    for (int ch = 0; ch < 3; ++ch)
      for (int k = 0; k < 8; ++k) {
        // Lanes 4 to 7 repeat the last segment. They are filler, since k stays within 0..3.
        const int j = std::min(k, 3);
        base[ch][k] = kHeatRamp[j][ch];
        step[ch][k] = kHeatRamp[j + 1][ch] - kHeatRamp[j][ch];
      }
  }
};

// n RGB pixels of `in` under the heat (1 - fy) * top[x] + fy * bottom[x], into `out` (which may
// be `in`): heat_pixel's sums in the same order, eight pixels at a time.
ZORQ_VECTOR_LOOP void heat_row(const float* top, const float* bottom, float fy, float opacity, const uint8_t* in,
                               size_t n, uint8_t* out) {
  // Built on the first call. Initialising a local static is thread-safe, which matters because
  // rows are drawn from several threads.
  static const RampLanes ramp;
  const float wt = 1 - fy;
  size_t x = 0;
  for (; x + 8 <= n; x += 8) {
    F8 h0, h1;
    imaging::detail::load8(h0, top + x);
    imaging::detail::load8(h1, bottom + x);
    const F8 v = wt * h0 + fy * h1;
    const F8 zero = {}, one = zero + 1.0f;
    F8 p = (v - 0.4f) * 2.5f + 0.5f;
    // The same comparisons as std::clamp, made lane by lane.
    p = p < zero ? zero : p;
    p = one < p ? one : p;
    const F8 q = 4.0f * p;
    I8 k = __builtin_convertvector(q, I8);  // q >= 0: truncation is the floor
    k = k > 3 ? 3 : k;  // q = 4 takes the last step at t = 1
    const F8 t = q - __builtin_convertvector(k, F8);
    F8 a = (v - 0.4f) / 0.1f;
    a = a < zero ? zero : a;
    a = one < a ? one : a;
    a = a * opacity;
    F8 c[3];
    for (int ch = 0; ch < 3; ++ch)
      c[ch] = __builtin_shuffle(ramp.base[ch], k) + __builtin_shuffle(ramp.step[ch], k) * t;
    // The planes interleaved as the bytes are: r0 g0 b0 r1 ... over three vectors.
    const I8 rg0 = {0, 8, 0, 1, 9, 0, 2, 10}, rgb0 = {0, 1, 8, 3, 4, 9, 6, 7};
    // In a two-vector shuffle, indexes 0 to 7 take from the first and 8 to 15 from the second. The
    // rg tables leave filler where blue belongs and the rgb tables put it there; this pair yields
    // b2 r3 g3 b3 r4 g4 b4 r5.
    const I8 rg1 = {0, 3, 11, 0, 4, 12, 0, 5}, rgb1 = {10, 1, 2, 11, 4, 5, 12, 7};
    const I8 rg2 = {13, 0, 6, 14, 0, 7, 15, 0}, rgb2 = {0, 13, 2, 3, 14, 5, 6, 15};
    const F8 colour[3] = {__builtin_shuffle(__builtin_shuffle(c[0], c[1], rg0), c[2], rgb0),
                          __builtin_shuffle(__builtin_shuffle(c[0], c[1], rg1), c[2], rgb1),
                          __builtin_shuffle(__builtin_shuffle(c[0], c[1], rg2), c[2], rgb2)};
    // Each pixel's alpha is repeated three times to line up with its r, g and b in the interleaved
    // vectors. Pixels 2 and 5 straddle two vectors.
    const F8 alpha[3] = {__builtin_shuffle(a, I8{0, 0, 0, 1, 1, 1, 2, 2}),
                         __builtin_shuffle(a, I8{2, 3, 3, 3, 4, 4, 4, 5}),
                         __builtin_shuffle(a, I8{5, 5, 6, 6, 6, 7, 7, 7})};
    F8 sv[3];
    // All 24 bytes of the block are read before the first store, so working in place is sound.
    for (int j = 0; j < 3; ++j) imaging::detail::load8_u8(sv[j], in + 3 * x + 8 * size_t(j));
    for (int j = 0; j < 3; ++j) {
      const F8 top_byte = zero + 255.0f;
      F8 o = sv[j] + (colour[j] - sv[j]) * alpha[j];
      o = o < zero ? zero : o;
      o = top_byte < o ? top_byte : o;
      store_trunc_u8(o, out + 3 * x + 8 * size_t(j));
    }
  }
  // Takes the last pixels when n is not a multiple of eight: for 1923, the loop above does 1920
  // and this one 3.
  for (; x < n; ++x) heat_pixel(wt * top[x] + fy * bottom[x], opacity, in + 3 * x, out + 3 * x);
}

}  // namespace

std::vector<std::string> product_summary_list(const anomaly::AnomalyRuntime& runtime) {
  std::vector<std::string> out;
  for (const anomaly::AnomalyProduct& p : runtime.products)
    out.push_back(fmt::format("{} ({})", p.name, p.model.info.trained_on.images));
  return out;
}

Frame render_anomaly_heatmap(const Frame& frame, const anomaly::Scored& scored, float opacity) {
  const uint32_t W = frame.width, H = frame.height;
  // Without a grid every pixel has heat 0: a grid of one cold cell gives that.
  const bool has_grid = scored.grid.grid[0] > 0 && scored.grid.grid[1] > 0 &&
                        scored.grid.cells.size() >= scored.grid.grid[0] * scored.grid.grid[1];
  // Heat 0 has alpha 0, so the result is the picture unchanged.
  static const std::vector<float> cold{0.0f};
  const std::vector<float>& s = has_grid ? scored.grid.cells : cold;
  const size_t R = has_grid ? scored.grid.grid[0] : 1, C = has_grid ? scored.grid.grid[1] : 1;
  // The bilinear heat splits by axis: each grid row blended across the columns once per frame,
  // then each picture row from its two grid rows.
  std::vector<float> across(R * W);
  for (size_t x = 0; x < W; ++x) {
    // Maps pixel centres to cell centres. With W = 640 and C = 4, x = 320 gives 320.5 / 640 * 4 -
    // 0.5, about 1.503: columns 1 and 2, the second weighing 0.503. Pixels beyond the outermost
    // cell centres are clamped and take the edge cell's heat.
    const float gx = std::clamp((float(x) + 0.5f) / float(W) * float(C) - 0.5f, 0.0f, float(C - 1));
    const size_t c0 = size_t(std::floor(gx));
    // In the last column both indexes are C - 1, which avoids reading past the row.
    const size_t c1 = std::min(c0 + 1, C - 1);
    const float fx = gx - float(c0);
    for (size_t r = 0; r < R; ++r) across[r * W + x] = (1 - fx) * s[r * C + c0] + fx * s[r * C + c1];
  }
  // Rgb8 is read in place, Rgba8 row by row into the result first; anything else is shown as
  // Rgb8 first.
  std::vector<uint8_t> converted;
  // Points into either the frame or `converted`, and both outlive the parallel loop.
  const uint8_t* src = nullptr;
  size_t stride = 0;
  if (frame.format == PixelFormat::Rgb8 || frame.format == PixelFormat::Rgba8) {
    src = frame.bytes().data();
    // Rows are stepped by the frame's own stride, which need not equal the width times the pixel
    // size.
    stride = frame.stride;
  } else {
    converted = frame.to_rgb8_bytes();
    src = converted.data();
    stride = size_t(W) * 3;
  }
  const bool rgba = frame.format == PixelFormat::Rgba8;
  PixelBytes out(size_t(W) * H * 3);
  // Each chunk writes only its own rows of `out` and merely reads `across`, so the threads need no
  // lock.
  parallel_for(H, rows_per_chunk(W), [&](size_t yb, size_t ye) {
    for (size_t y = yb; y < ye; ++y) {
      // The same centre mapping as for the columns, now between grid rows.
      const float gy = std::clamp((float(y) + 0.5f) / float(H) * float(R) - 0.5f, 0.0f, float(R - 1));
      const size_t r0 = size_t(std::floor(gy));
      const size_t r1 = std::min(r0 + 1, R - 1);
      const float fy = gy - float(r0);
      const uint8_t* in = src + y * stride;
      uint8_t* o = out.data() + y * size_t(W) * 3;
      if (rgba) {
        // Drops the alpha channel into the output row, and the heat is then laid over that row in
        // place.
        imaging::kernels::rgba_to_rgb(in, W, o);
        in = o;
      }
      heat_row(across.data() + r0 * W, across.data() + r1 * W, fy, opacity, in, W, o);
    }
  });
  return Frame::derive_packed(frame, W, H, PixelFormat::Rgb8, std::move(out));
}

// The port and parameter names are the very strings the node and the factory look up; rename them
// on both sides or not at all.
NodeSpec ai_anomaly_spec() {
  return NodeSpec::make("ai.anomaly", NodeCategory::Ai, "Anomaly Detection",
                        "Find what differs from good parts; trained from a dataset of good pictures")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("frames", PortKind::Frame))
      .output(PortSpec::optional("detections", PortKind::Detections))
      .output(PortSpec::optional("heatmap", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::path("model", "Model", "models/my-anomaly-model", true)
                 .help("A model, or a product set (several products: each picture is checked by its own product's "
                       "model). Train one with \u2699 Train from a folder below, or from a dataset: \u25a6 Browse "
                       "pictures on Collect Dataset \u2192 Train. Each frame is shrunk to the backbone's input (384 "
                       "\u00d7 384 px for the built-in one), where a defect needs to stay about 2 px wide to be seen: "
                       "in a 1920 \u00d7 1080 frame about 10 px across and 6 px top to bottom, in a 640 \u00d7 480 "
                       "one about 3 px; busy surfaces need wider ones. Crop the frame to the part first to see finer "
                       "scratches and specks"))
      .param(ParamSpec::number("threshold", "Area threshold", 0.5, 0.05, 0.95, 0.05)
                 .hot()
                 .help("Patches scoring at least this become defect areas. 0.5 = the border learned from the good "
                       "pictures; higher = more lenient"))
      .param(ParamSpec::select("device", "Device", "auto", {"auto", "tensorrt", "cuda", "cpu"})
                 .help("auto = TensorRT if available, else CUDA, else CPU"))
      .param(ParamSpec::number("opacity", "Heatmap opacity", 0.6, 0.0, 1.0, 0.1).hot())
      .model_param("model", ModelSource::Dataset);
}

NodeKind ai_anomaly_kind() { return NodeKind::make(ai_anomaly_spec(), &ai_anomaly_factory); }

}  // namespace zorq::nodes

// Fourier Cell Density: the spacing of a regular cell layer from the ring in its spectrum.
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"
#include "imaging/planes.h"
#include "nodes/logic/logic.h"
#include "nodes/measure/cells.h"
#include "nodes/transform/transform.h"
#include "runtime/build_context.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace fs = std::filesystem;
using runtime::NodeContext;

namespace {

// Finds the ring that a regular cell layer leaves in a picture's power spectrum and turns its
// frequency into cells per mm² and a centre spacing. build_density reads the settings and
// reference values once into DensityState, which stays unchanged while the node runs. For each
// picture, measure adds a row to the list owned by run, then sends the event and, if wanted, the
// chart. The status line and the final CSV table are computed afresh from that list. Reference
// values must be above 0, because the errors divide by them.
constexpr double kSqrt3 = 1.7320508075688772;
constexpr size_t kChartW = 640, kChartH = 240;

struct DensityState {
  std::string reference_set;
  std::optional<fs::path> results_path;
  std::optional<FilesByNumber> valid_areas;
  std::optional<std::unordered_map<uint64_t, double>> references;
};

// ---- the chart ----

struct Canvas {
  std::vector<uint8_t> rgb = std::vector<uint8_t>(kChartW * kChartH * 3);
  void put(long x, long y, const uint8_t (&c)[3], long reach) {
    for (long dy = -reach; dy <= reach; ++dy)
      for (long dx = -reach; dx <= reach; ++dx) {
        const long px = x + dx, py = y + dy;
        if (px < 0 || py < 0 || px >= long(kChartW) || py >= long(kChartH)) continue;
        std::copy(c, c + 3, &rgb[(size_t(py) * kChartW + size_t(px)) * 3]);
      }
  }
  // steps + 1 points from (x0, y0) to (x1, y1), each a (2 reach + 1)-square stamp.
  void segment(double x0, double y0, double x1, double y1, const uint8_t (&c)[3], long reach) {
    // One step per pixel of the longer axis leaves no gaps in the line: from (0, 0) to (3.2, 1)
    // the span is 3.2, so 4 steps and five stamps. The minimum of one step keeps a segment of no
    // length from dividing 0 by 0.
    const double span = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    const double steps = std::max(std::ceil(span), 1.0);
    // Bounds the loop, and skips lines whose length is infinite or not a number.
    if (!std::isfinite(steps) || steps > 1e5) return;
    for (long i = 0; i <= long(steps); ++i) {
      const double t = double(i) / steps;
      put(long(std::round(x0 + (x1 - x0) * t)), long(std::round(y0 + (y1 - y0) * t)), c, reach);
    }
  }
};

Json event_data(const DensityRow& row, std::string_view reference_set) {
  Json data = Json::object();
  data["image"] = row.image;
  data["density"] = json_f64(round_to(row.density, 1));
  data["spacing_um"] = json_f64(round_to(row.spacing_um, 2));
  data["prominence"] = json_f64(round_to(row.prominence, 2));
  if (row.reference) {
    Json ref = Json::object();
    ref["set"] = std::string(reference_set);
    ref["density"] = json_f64(*row.reference);
    data["reference"] = std::move(ref);
  }
  return data;
}

// Maps picture numbers to the set's density column. Rows without a readable number or value are
// skipped silently, while values that parse but cannot serve as a reference are counted and
// reported in one warning. Throws when the column is missing, so the node is not built.
std::unordered_map<uint64_t, double> read_density_references(const runtime::BuildContext& b, const fs::path& path,
                                                             const std::string& set) {
  const ReferenceCsv csv = read_reference_csv(path);
  // The header fields are already lower-cased, so the set name has to be as well: "Manual" looks
  // for "manual density".
  const std::optional<size_t> column = find_column(csv.header, lower_unicode(set) + " density");
  if (!column)
    throw Error(fmt::format("{} has no '{} density' column (it has: {})", display_path(path), set,
                            fmt::join(csv.header, ", ")));
  std::unordered_map<uint64_t, double> out;
  size_t refused = 0;
  std::optional<uint64_t> first_refused;
  for (const std::vector<std::string>& fields : csv.rows) {
    const std::optional<uint64_t> number = parse_picture_number(fields.front());
    if (!number || *column >= fields.size()) continue;
    const std::optional<double> value = parse_decimal(fields[*column]);
    if (!value) continue;
    // Errors are taken relative to the reference: zero, negative or endless values would
    // poison every mean after them.
    if (!std::isfinite(*value) || *value <= 0.0) {
      if (!first_refused) first_refused = number;
      ++refused;
      continue;
    }
    // A number that occurs twice keeps the value of its later row.
    out[*number] = *value;
  }
  if (refused > 0)
    b.log(runtime::LogLevel::Warn,
          fmt::format("{}: {} reference row{} skipped, the density must be a number above 0 (first: picture {})",
                      display_path(path), refused, refused == 1 ? "" : "s", *first_refused));
  return out;
}

class DensityNode final : public runtime::Node {
 public:
  explicit DensityNode(DensityState state) : s_(std::move(state)) {}

  void run(NodeContext& ctx) override {
    const auto it = ctx.outputs.find("profile");
    const bool with_chart = it != ctx.outputs.end() && !it->second.empty();
    std::vector<DensityRow> rows;
    for_each_frame(ctx, "frames", [&](const Frame& frame) { measure(ctx, frame, with_chart, rows); });
    // Reached only when the loop ends without an exception. With no rows the earlier table stays
    // in place, and density_table is not asked for a mean of nothing.
    if (s_.results_path && !rows.empty()) write_results_file(*s_.results_path, density_table(rows, s_.reference_set));
  }

 private:
  // Measures one picture and publishes the result. A picture with no estimate leaves only a
  // warning: no row, event or chart, so it doesn't count in the means.
  void measure(NodeContext& ctx, const Frame& frame, bool with_chart, std::vector<DensityRow>& rows) const {
    const PictureKey picture = picture_key(frame);
    const std::string& name = picture.name;
    const imaging::Gray gray = imaging::luma(frame);
    const std::optional<std::vector<uint8_t>> valid = valid_area_of(ctx, s_.valid_areas, picture, gray.width, gray.height);
    const double pixel_size = ctx.number("pixel_size");
    const double a = ctx.number("min_spacing"), b = ctx.number("max_spacing");
    const std::vector<float> plane(gray.pixels.begin(), gray.pixels.end());
    std::optional<std::span<const uint8_t>> area;
    if (valid) area = std::span<const uint8_t>(*valid);
    // Spacings go in as pixels and in rising order, even when the two limits are swapped: 50 and
    // 15 µm at 0.5 µm per pixel become 30 and 100.
    const std::optional<imaging::DensityEstimate> e = imaging::fourier_density(
        plane, gray.width, gray.height, area, std::min(a, b) / pixel_size, std::max(a, b) / pixel_size);
    if (!e) {
      ctx.log_warn(fmt::format(
          "'{}': the area is too small for the cell spacing asked, or the spacing range is too narrow", name));
      return;
    }
    const DensityRow row{name, hex_density(e->frequency, pixel_size), hex_spacing(e->frequency, pixel_size),
                         e->prominence, reference_of(s_.references, picture)};
    // Added before the summary below, which has to include this picture. A weak ring is kept too,
    // so its guess enters the table and the means.
    rows.push_back(row);
    ctx.send_event(frame, "fourier_density", event_data(row, s_.reference_set));
    if (with_chart)
      ctx.send("profile", Packet(Frame::derive_packed(frame, uint32_t(kChartW), uint32_t(kChartH), PixelFormat::Rgb8,
                                                      density_chart(*e))));
    if (row.prominence < 1.5)
      ctx.log_warn(fmt::format("'{}': no clear cell pattern (ring only {:.1f}\u00d7 the background); the density "
                               "is a guess",
                               name, row.prominence));
    else
      ctx.log_info(density_summary(rows, s_.reference_set));
  }

  DensityState s_;
};

std::unique_ptr<runtime::Node> build_density(runtime::BuildContext& b) {
  DensityState s;
  s.valid_areas = valid_areas_param(b);
  s.reference_set = std::string(trim_unicode(b.view().text("reference_set")));
  if (!trim_unicode(b.view().text("reference")).empty()) {
    s.references = read_density_references(b, b.path_param("reference"), s.reference_set);
    b.log(runtime::LogLevel::Info,
          count_text(s.references->size(), "reference value", "reference values") + " \u00b7 waiting for pictures");
  }
  s.results_path = results_path_param(b);
  return std::make_unique<DensityNode>(std::move(s));
}

struct ReferenceMeans {
  size_t n = 0;
  double mae = 0.0;
  double bias = 0.0;
};

// Errors are percentages of the reference. mae averages their sizes and bias keeps the signs, so
// +10 and -10 give mae 10 and bias 0. With no reference at all n stays 0, and the callers then
// print no error figures.
ReferenceMeans reference_means(const std::vector<DensityRow>& rows) {
  ReferenceMeans m;
  for (const DensityRow& r : rows) {
    if (!r.reference) continue;
    const double err = (r.density - *r.reference) / *r.reference * 100.0;
    m.mae += std::abs(err);
    m.bias += err;
    ++m.n;
  }
  if (m.n > 0) {
    m.mae /= double(m.n);
    m.bias /= double(m.n);
  }
  return m;
}

}  // namespace

// Divides by pixel_size to get k in cycles per µm, takes √3/2 · k² as cells per µm² and scales by
// 10^6 µm² per mm². At 0.05 cycles per pixel of 1 µm this gives about 2165 cells/mm².
double hex_density(double frequency, double pixel_size) {
  const double k = frequency / pixel_size;
  return kSqrt3 / 2.0 * k * k * 1000000.0;
}

// The ring belongs to the rows of the lattice, which lie √3/2 of the centre spacing apart, so the
// spacing is longer than the period 1/k: a period of 20 µm means centres about 23.09 µm apart.
double hex_spacing(double frequency, double pixel_size) { return 2.0 / (frequency / pixel_size * kSqrt3); }

// Needs at least one row, since the MEAN line divides by their count. Each line has six fields, so
// the commas of all of them must change along with the header.
std::string density_table(const std::vector<DensityRow>& rows, std::string_view reference_set) {
  std::string out = fmt::format("image,density,spacing_um,prominence,{},error %\n",
                                table_text(fmt::format("{} density", reference_set)));
  double density = 0.0, spacing = 0.0, prominence = 0.0;
  for (const DensityRow& r : rows) {
    out += fmt::format("{},{:.1f},{:.2f},{:.2f},", table_text(r.image), r.density, r.spacing_um, r.prominence);
    if (r.reference)
      out += fmt::format("{},{:+.1f}\n", format_plain_number(*r.reference),
                         (r.density - *r.reference) / *r.reference * 100.0);
    else
      out += ",\n";
    density += r.density;
    spacing += r.spacing_um;
    prominence += r.prominence;
  }
  const double n = double(rows.size());
  out += fmt::format("MEAN,{:.1f},{:.2f},{:.2f},,\n", density / n, spacing / n, prominence / n);
  if (const ReferenceMeans m = reference_means(rows); m.n > 0) {
    out += fmt::format("MEAN_ABS_ERROR (n={}),{:.1f}%,,,,\n", m.n, m.mae);
    out += fmt::format("MEAN_DENSITY_BIAS,{:+.1f}%,,,,\n", m.bias);
  }
  return out;
}

std::string density_summary(const std::vector<DensityRow>& rows, std::string_view reference_set) {
  double density = 0.0;
  for (const DensityRow& r : rows) density += r.density;
  std::string out = fmt::format("{} picture{} \u00b7 density {:.0f}/mm\u00b2", rows.size(), rows.size() == 1 ? "" : "s",
                                rows.empty() ? 0.0 : density / double(rows.size()));
  if (const ReferenceMeans m = reference_means(rows); m.n > 0)
    out += fmt::format(" \u00b7 vs {}: \u00b1{:.1f}% (bias {:+.1f}%)", reference_set, m.mae, m.bias);
  return out;
}

std::vector<uint8_t> density_chart(const imaging::DensityEstimate& e) {
  static constexpr uint8_t kBack[3] = {18, 18, 18}, kBand[3] = {0, 120, 200}, kRing[3] = {40, 220, 90},
                           kProfile[3] = {255, 214, 0};
  Canvas c;
  for (size_t i = 0; i < c.rgb.size(); i += 3) std::copy(kBack, kBack + 3, &c.rgb[i]);
  const std::vector<double>& S = e.ring_profile;
  // A profile with one ring has nothing to plot, and the clamp below needs an upper limit of at
  // least 1.
  if (S.size() < 2) return c.rgb;
  const size_t half = e.fft_size / 2;
  // Shows half as much again beyond the searched band, but not past half the transform unless the
  // band itself goes further: with half = 256, high_bin = 60 ends at 90 and high_bin = 200 at 256.
  size_t n = std::max(std::min(half, 3 * e.high_bin / 2), e.high_bin);
  n = std::clamp<size_t>(n, 1, S.size() - 1);  // never past the profile
  // Starts above zero so that y_of can divide by it when the profile is all zeros. Ring 0 is left
  // out of both the peak and the curve.
  double top = 1e-30;
  for (size_t r = 1; r <= n; ++r) top = std::max(top, S[r]);
  const auto x_of = [&](double ring) { return ring / double(n) * double(kChartW - 1); };
  const auto y_of = [&](double v) { return 8.0 + 224.0 * (1.0 - v / top); };
  const double bottom = double(kChartH - 1);
  // Later segments paint over earlier ones, so the curve stays on top of the ring line and the
  // ring line on top of the band limits.
  for (const size_t bin : {e.low_bin, e.high_bin}) c.segment(x_of(double(bin)), 0, x_of(double(bin)), bottom, kBand, 0);
  // The ring in profile rings: a halved picture's profile is finer by its scale.
  const double ring = e.frequency * double(e.fft_size) * double(e.scale);
  c.segment(x_of(ring), 0, x_of(ring), bottom, kRing, 1);
  for (size_t r = 1; r < n; ++r) c.segment(x_of(double(r)), y_of(S[r]), x_of(double(r + 1)), y_of(S[r + 1]), kProfile, 1);
  return c.rgb;
}

// Port and parameter names here must match the strings that run, measure and build_density look
// up. measure divides by pixel_size, so its minimum has to stay above 0.
NodeSpec measure_fourier_density_spec() {
  return NodeSpec::make("measure.fourier_density", NodeCategory::Measure, "Fourier Cell Density",
                        "Cells per mm\u00b2 of a regular cell layer (corneal endothelium) straight from the picture: "
                        "no segmentation or training")
      .input(PortSpec::required("frames", PortKind::Frame))
      .output(PortSpec::optional("profile", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::number("pixel_size", "Pixel size (\u00b5m)", 1, 0.001, 1000, 0.001)
                 .help("Width of one pixel in micrometres, from the microscope")
                 .hot())
      .param(ParamSpec::number("min_spacing", "Cells at least (\u00b5m) apart", 15, 1, 1000, 0.5)
                 .help("Centre to centre; 15\u201350 \u00b5m covers corneal endothelium from about 4000 down to 500 "
                       "cells/mm\u00b2")
                 .hot())
      .param(ParamSpec::number("max_spacing", "Cells at most (\u00b5m) apart", 50, 2, 5000, 0.5).hot())
      .param(valid_folder_param())
      .param(valid_files_param())
      .param(ParamSpec::path("reference", "Reference values (optional)", "", false)
                 .extensions({"csv"})
                 .help("A CSV with the image number in its first column and a '<set> density' column, e.g. a "
                       "dataset's morphometry.csv"))
      .param(ParamSpec::text("reference_set", "Reference set", "manual"))
      .param(results_param("One row per picture, plus mean and mean-error rows; replaced on every run"));
}

runtime::NodeKind measure_fourier_density_kind() {
  return runtime::NodeKind::make(measure_fourier_density_spec(), &build_density);
}

}  // namespace zorq::nodes

// Cell Morphometry: density, size variation and six-sided share of the cells of a boundary mask.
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

// Measures the cells of a boundary mask and compares them with reference values where the picture
// has any. build_morphometry reads the settings and the reference CSV once into this state. run
// owns the list of rows, and measure adds one for each mask, then sends the event, the optional
// coloured picture and the running summary. Two groups of cells are kept apart: counted cells give
// the density, complete cells give the area and shape figures. Summary and table both work from
// the rows, and the table is written only after the last mask.
struct MorphometryNodeState {
  std::string reference_set;
  std::optional<fs::path> results_path;
  std::optional<FilesByNumber> valid_areas;
  std::optional<std::unordered_map<uint64_t, ReferenceValues>> reference_values;
};

// Maps picture numbers to one set's values. The density, polymegathism and pleomorphism columns
// are required and a missing one throws; the count column may be absent. Rows with an unreadable
// number or required value are skipped without a message, while those that parse but cannot be
// used are counted for one warning.
std::unordered_map<uint64_t, ReferenceValues> read_morphometry_references(const runtime::BuildContext& b,
                                                                         const fs::path& path, const std::string& set) {
  const ReferenceCsv csv = read_reference_csv(path);
  const std::string s = lower_unicode(set);
  const auto density = find_column(csv.header, s + " density");
  const auto poly = find_column(csv.header, s + " polymegathism");
  const auto pleo = find_column(csv.header, s + " pleomorphism");
  const auto count = find_column(csv.header, s + " count");
  if (!density || !poly || !pleo)
    throw Error(fmt::format("{} has no '{} density', '{} polymegathism' and '{} pleomorphism' columns (it has: {})",
                            display_path(path), set, set, set, fmt::join(csv.header, ", ")));
  std::unordered_map<uint64_t, ReferenceValues> out;
  size_t refused = 0;
  std::optional<uint64_t> first_refused;
  for (const std::vector<std::string>& f : csv.rows) {
    const std::optional<uint64_t> number = parse_picture_number(f.front());
    if (!number) continue;
    // Gives none for an absent column, a row too short to reach it, or text that is not a number,
    // so one check per value is enough below.
    const auto field = [&](std::optional<size_t> c) {
      return c && *c < f.size() ? parse_decimal(f[*c]) : std::nullopt;
    };
    const auto d = field(density), pm = field(poly), pl = field(pleo);
    if (!d || !pm || !pl) continue;
    // Errors are taken relative to the reference density, and every value enters a mean.
    if (!std::isfinite(*d) || *d <= 0.0 || !std::isfinite(*pm) || !std::isfinite(*pl)) {
      if (!first_refused) first_refused = number;
      ++refused;
      continue;
    }
    ReferenceValues v{*d, *pm, *pl, field(count)};
    // A count that isn't finite is dropped alone; the row's other values stay usable, as no error
    // is computed from the count.
    if (v.count && !std::isfinite(*v.count)) v.count.reset();
    // The later row wins when a picture number occurs twice.
    out[*number] = v;
  }
  if (refused > 0)
    b.log(runtime::LogLevel::Warn,
          fmt::format("{}: {} reference row{} skipped, the values must be numbers and the density above 0 "
                      "(first: picture {})",
                      display_path(path), refused, refused == 1 ? "" : "s", *first_refused));
  return out;
}

Json event_data(const MorphometryRow& row, std::string_view reference_set) {
  Json data = Json::object();
  data["image"] = row.image;
  data["density"] = json_f64(round_to(row.stats.density, 1));
  data["polymegathism"] = json_f64(round_to(row.stats.polymegathism, 1));
  data["pleomorphism"] = json_f64(round_to(row.stats.pleomorphism, 1));
  data["count"] = row.stats.count;
  data["complete"] = row.stats.complete;
  data["mean_area_um2"] = json_f64(round_to(row.stats.mean_area_um2, 1));
  if (row.reference) {
    Json ref = Json::object();
    ref["set"] = std::string(reference_set);
    ref["density"] = json_f64(row.reference->density);
    ref["polymegathism"] = json_f64(row.reference->polymegathism);
    ref["pleomorphism"] = json_f64(row.reference->pleomorphism);
    // Without a reference count the key is sent as null, whereas a picture without any reference
    // has no "reference" object at all.
    ref["count"] = row.reference->count ? json_f64(*row.reference->count) : Json(nullptr);
    data["reference"] = std::move(ref);
  }
  return data;
}

class MorphometryNode final : public runtime::Node {
 public:
  explicit MorphometryNode(MorphometryNodeState state) : s_(std::move(state)) {}

  void run(NodeContext& ctx) override {
    const auto it = ctx.outputs.find("cells");
    const bool with_cells = it != ctx.outputs.end() && !it->second.empty();
    std::vector<MorphometryRow> rows;
    for_each_frame(ctx, "mask", [&](const Frame& frame) { measure(ctx, frame, with_cells, rows); });
    // An exception in the loop skips this, and a run without masks leaves the previous table
    // untouched. morphometry_table also needs at least one row for its means.
    if (s_.results_path && !rows.empty())
      write_results_file(*s_.results_path, morphometry_table(rows, s_.reference_set));
  }

 private:
  void measure(NodeContext& ctx, const Frame& frame, bool with_cells, std::vector<MorphometryRow>& rows) const {
    const PictureKey picture = picture_key(frame);
    const Mask mask = imaging::frame_to_mask(frame);
    const std::optional<std::vector<uint8_t>> valid = valid_area_of(ctx, s_.valid_areas, picture, mask.width, mask.height);
    // Limited to 1 before the cast, since a negative number turned into size_t would become huge.
    const auto min_cell = size_t(std::max<int64_t>(ctx.integer("min_cell"), 1));
    const auto min_side = size_t(std::max<int64_t>(ctx.integer("min_side"), 1));
    std::optional<std::span<const uint8_t>> area;
    if (valid) area = std::span<const uint8_t>(*valid);
    const imaging::CellRegions regions = imaging::cell_regions(mask, min_cell, min_side, area);
    std::optional<uint64_t> valid_pixels;
    // Counts the bytes equal to 1, the inside of the valid area. It stays unset when there is no
    // valid area, which makes cell_statistics use the cells' own area instead.
    if (valid) valid_pixels = uint64_t(std::count(valid->begin(), valid->end(), uint8_t(1)));
    const MorphometryRow row{picture.name, cell_statistics(regions.cells, ctx.number("pixel_size"), valid_pixels),
                             reference_of(s_.reference_values, picture)};
    rows.push_back(row);
    ctx.send_event(frame, "cell_morphometry", event_data(row, s_.reference_set));
    if (with_cells)
      ctx.send("cells", Packet(Frame::derive_packed(frame, frame.width, frame.height, PixelFormat::Rgb8,
                                                    draw_cells(mask, regions, valid ? &*valid : nullptr))));
    ctx.log_info(morphometry_summary(s_.reference_set, rows));
  }

  MorphometryNodeState s_;
};

std::unique_ptr<runtime::Node> build_morphometry(runtime::BuildContext& b) {
  MorphometryNodeState s;
  s.valid_areas = valid_areas_param(b);
  s.reference_set = std::string(trim_unicode(b.view().text("reference_set")));
  // Blank text means no comparison: the map stays unset and the CSV is not opened. Otherwise a CSV
  // without the required columns throws here, before the node exists.
  if (!trim_unicode(b.view().text("reference")).empty()) {
    s.reference_values = read_morphometry_references(b, b.path_param("reference"), s.reference_set);
    b.log(runtime::LogLevel::Info,
          count_text(s.reference_values->size(), "reference value", "reference values") + " \u00b7 waiting for masks");
  } else {
    b.log(runtime::LogLevel::Info, "Waiting for masks");
  }
  s.results_path = results_path_param(b);
  return std::make_unique<MorphometryNode>(std::move(s));
}

// Shortest round-trip decimal without exponent.
std::string reference_number(double v) { return format_plain_number(v); }

}  // namespace

// Complete cells feed the mean area, polymegathism and pleomorphism; counted cells feed the count
// and density. The two flags are tested separately, so one cell may enter both groups. Each ratio
// falls back to 0 when its divisor is 0, so an empty list gives zeros throughout.
CellStats cell_statistics(const std::vector<imaging::CellRegion>& cells, double pixel_size,
                          std::optional<uint64_t> valid_pixels) {
  const double a = pixel_size * pixel_size;
  CellStats st;
  std::vector<double> areas;
  double counted_area = 0.0;
  uint64_t six = 0;
  for (const imaging::CellRegion& c : cells) {
    if (c.complete) {
      areas.push_back(double(c.area) * a);
      if (c.sides == 6) ++six;
    }
    if (c.counted) {
      ++st.count;
      counted_area += double(c.area);
    }
  }
  st.complete = areas.size();
  double sd = 0.0;
  if (!areas.empty()) {
    double sum = 0.0;
    for (double v : areas) sum += v;
    st.mean_area_um2 = sum / double(areas.size());
    // Sample standard deviation, divided by n - 1, so a single cell keeps sd at 0. For areas of
    // 300, 400 and 500 µm² the mean is 400, sd = sqrt(20000 / 2) = 100 and polymegathism 25%.
    if (areas.size() > 1) {
      double sq = 0.0;
      for (double v : areas) sq += (v - st.mean_area_um2) * (v - st.mean_area_um2);
      sd = std::sqrt(sq / double(areas.size() - 1));
    }
  }
  // All valid pixels count, whether or not a counted cell covers them; without a valid area only
  // the pixels of the counted cells do. With 100 cells on 160000 pixels of 0.5 µm, the area is
  // 40000 µm² and the density 2500 cells/mm².
  const double valid_area = a * (valid_pixels ? double(*valid_pixels) : counted_area);
  st.density = valid_area > 0.0 ? double(st.count) / valid_area * 1000000.0 : 0.0;
  st.polymegathism = st.mean_area_um2 > 0.0 ? sd / st.mean_area_um2 * 100.0 : 0.0;
  st.pleomorphism = st.complete > 0 ? double(six) / double(st.complete) * 100.0 : 0.0;
  return st;
}

// The density error is relative, in percent of the reference; the other two are plain differences
// between percentages, so a polymegathism of 30 against 25 counts as 5, not 20%. Only the density
// needs a reference above 0, which the CSV reader ensures. Returns none when no row has a
// reference, and the callers then leave out the error figures.
std::optional<ReferenceErrors> reference_error_stats(const std::vector<MorphometryRow>& rows) {
  ReferenceErrors e;
  for (const MorphometryRow& r : rows) {
    if (!r.reference) continue;
    const double err = (r.stats.density - r.reference->density) / r.reference->density * 100.0;
    e.density_mae_pct += std::abs(err);
    e.density_bias_pct += err;
    e.polymegathism_mae += std::abs(r.stats.polymegathism - r.reference->polymegathism);
    e.pleomorphism_mae += std::abs(r.stats.pleomorphism - r.reference->pleomorphism);
    ++e.n;
  }
  if (e.n == 0) return std::nullopt;
  const double n = double(e.n);
  e.density_mae_pct /= n;
  e.density_bias_pct /= n;
  e.polymegathism_mae /= n;
  e.pleomorphism_mae /= n;
  return e;
}

std::string morphometry_summary(std::string_view reference_set, const std::vector<MorphometryRow>& rows) {
  double density = 0.0, poly = 0.0, pleo = 0.0;
  for (const MorphometryRow& r : rows) {
    density += r.stats.density;
    poly += r.stats.polymegathism;
    pleo += r.stats.pleomorphism;
  }
  // Dividing by 1 makes an empty list print zeros instead of nan.
  const double n = rows.empty() ? 1.0 : double(rows.size());
  std::string out =
      fmt::format("{} picture{} \u00b7 density {:.0f}/mm\u00b2 \u00b7 CV {:.1f}% \u00b7 HEX {:.1f}%", rows.size(),
                  rows.size() == 1 ? "" : "s", density / n, poly / n, pleo / n);
  if (const auto e = reference_error_stats(rows))
    out += fmt::format(" \u00b7 vs {}: density {:+.1f}% (\u00b1{:.1f}%), CV \u00b1{:.1f}, HEX \u00b1{:.1f}",
                       reference_set, e->density_bias_pct, e->density_mae_pct, e->polymegathism_mae,
                       e->pleomorphism_mae);
  return out;
}

// Every line has eleven fields, so a new column must change the header, both row endings and the
// lines of means and errors. Needs at least one row.
std::string morphometry_table(const std::vector<MorphometryRow>& rows, std::string_view reference_set) {
  const auto column = [&](std::string_view what) { return table_text(fmt::format("{} {}", reference_set, what)); };
  std::string out = fmt::format("image,density,polymegathism,pleomorphism,count,complete,mean_area_um2,{},{},{},{}\n",
                                column("density"), column("polymegathism"), column("pleomorphism"), column("count"));
  double density = 0.0, poly = 0.0, pleo = 0.0, area = 0.0;
  for (const MorphometryRow& r : rows) {
    const CellStats& s = r.stats;
    out += fmt::format("{},{:.1f},{:.1f},{:.1f},{},{},{:.1f},", table_text(r.image), s.density, s.polymegathism,
                       s.pleomorphism, s.count, s.complete, s.mean_area_um2);
    if (r.reference)
      out += fmt::format("{},{},{},{}\n", reference_number(r.reference->density),
                         reference_number(r.reference->polymegathism), reference_number(r.reference->pleomorphism),
                         r.reference->count ? reference_number(*r.reference->count) : std::string());
    else
      out += ",,,\n";
    density += s.density;
    poly += s.polymegathism;
    pleo += s.pleomorphism;
    area += s.mean_area_um2;
  }
  const double n = double(rows.size());
  out += fmt::format("MEAN,{:.1f},{:.1f},{:.1f},,,{:.1f},,,,\n", density / n, poly / n, pleo / n, area / n);
  // The error lines reuse the columns of their measures: the density error carries a % sign
  // because it is relative, the others don't.
  if (const auto e = reference_error_stats(rows)) {
    out += fmt::format("MEAN_ABS_ERROR (n={}),{:.1f}%,{:.1f},{:.1f},,,,,,,\n", e->n, e->density_mae_pct,
                       e->polymegathism_mae, e->pleomorphism_mae);
    out += fmt::format("MEAN_DENSITY_BIAS,{:+.1f}%,,,,,,,,,\n", e->density_bias_pct);
  }
  return out;
}

// Paints each pixel by a fixed precedence: white on a boundary, then the colour of its cell, black
// for the rest. `valid` is indexed without a bounds check, so it must have one byte per mask
// pixel.
std::vector<uint8_t> draw_cells(const Mask& boundaries, const imaging::CellRegions& regions,
                                const std::vector<uint8_t>* valid) {
  const size_t n = boundaries.pixels.size();
  std::vector<uint8_t> rgb(n * 3);
  for (size_t i = 0; i < n; ++i) {
    uint8_t c[3] = {0, 0, 0};
    const uint32_t label = i < regions.labels.size() ? regions.labels[i] : 0;
    if (boundaries.pixels[i] != 0) {
      c[0] = c[1] = c[2] = 255;
    } else if (label != 0 && label <= regions.cells.size()) {
      // Labels start at 1 for the first cell; 0 belongs to no cell.
      const imaging::CellRegion& cell = regions.cells[label - 1];
      static constexpr uint8_t kColours[6][3] = {{70, 70, 70},   {220, 60, 60}, {240, 160, 40},
                                                 {60, 190, 90}, {70, 140, 230}, {160, 90, 220}};
      size_t k = 0;
      // Incomplete cells stay grey (entry 0). Fewer than five sides gives 1, five to seven map to
      // 2 to 4, and more than seven gives 5, so six-sided cells take 6 - 3 = 3, the green entry.
      if (cell.complete) k = cell.sides < 5 ? 1 : cell.sides > 7 ? 5 : cell.sides - 3;
      std::copy(kColours[k], kColours[k] + 3, c);
    }
    // A third of each channel darkens the pixel but roughly keeps its hue: white 255 becomes 85.
    if (valid && (*valid)[i] == 0)
      for (uint8_t& v : c) v = uint8_t(v / 3);
    std::copy(c, c + 3, &rgb[i * 3]);
  }
  return rgb;
}

// Port and parameter names must match the strings that run, measure and build_morphometry look up.
// The id starts with "logic." although the category is Measure.
NodeSpec logic_cell_morphometry_spec() {
  return NodeSpec::make("logic.cell_morphometry", NodeCategory::Measure, "Cell Morphometry",
                        "Cell density, polymegathism (size variation) and pleomorphism (six-sided share) from a "
                        "cell-boundary mask")
      .input(PortSpec::required("mask", PortKind::Frame))
      .output(PortSpec::optional("cells", PortKind::Frame))
      .output(PortSpec::optional("events", PortKind::Event))
      .param(ParamSpec::number("pixel_size", "Pixel size (\u00b5m)", 1, 0.001, 1000, 0.001)
                 .help("Width of one pixel in micrometres, from the microscope's calibration (e.g. 0.557)")
                 .hot())
      .param(ParamSpec::integer("min_cell", "Smallest cell (px)", 20, 1, 100000)
                 .help("Dark areas smaller than this are noise, not cells (they join their neighbours)")
                 .hot())
      .param(ParamSpec::integer("min_side", "Shortest side (px)", 3, 1, 100)
                 .help("Cells sharing a border shorter than this only touch at a corner and don't count as "
                       "neighbours")
                 .hot())
      .param(valid_folder_param())
      .param(valid_files_param())
      .param(ParamSpec::path("reference", "Reference values (optional)", "", false)
                 .extensions({"csv"})
                 .help("A CSV with the image number in its first column and '<set> density', '<set> "
                       "polymegathism', '<set> pleomorphism' columns"))
      .param(ParamSpec::text("reference_set", "Reference set", "manual")
                 .help("Which columns to compare with: those of the manual count, or those of another analysis "
                       "program"))
      .param(results_param("One row per picture, plus mean (and mean error) rows; replaced on every run"));
}

runtime::NodeKind logic_cell_morphometry_kind() {
  return runtime::NodeKind::make(logic_cell_morphometry_spec(), &build_morphometry);
}

}  // namespace zorq::nodes

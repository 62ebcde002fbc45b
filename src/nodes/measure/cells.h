#pragma once
// The cell-layer blocks: Fourier Cell Density (spacing from the power spectrum) and Cell
// Morphometry (cells found in a boundary mask), with what they share: valid-area masks paired
// by file-name number, reference values read from a CSV file, and the results table written
// when a run ends.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "imaging/cell_density.h"
#include "imaging/cell_regions.h"
#include "runtime/registry.h"

namespace zorq::runtime {
class BuildContext;
class NodeContext;
}  // namespace zorq::runtime

namespace zorq::nodes {

using FilesByNumber = std::unordered_map<uint64_t, std::filesystem::path>;

// ---- shared by both blocks ----

// The `valid_folder` and `valid_files` parameters, and the `results` table (`help` says what it
// holds).
ParamSpec valid_folder_param();
ParamSpec valid_files_param();
ParamSpec results_param(std::string help);

// The valid-area files of `valid_folder` and `valid_files`, or none when the folder is blank.
// Errors of the listing, and "no files matching '{}' in {}" when none matches.
std::optional<FilesByNumber> valid_areas_param(const runtime::BuildContext& b);
// The `results` path, or none when it is blank.
std::optional<std::filesystem::path> results_path_param(const runtime::BuildContext& b);

// A picture as a results row names it: its name (shown lossily where it is not UTF-8) and the
// number in that name, which pairs it with its valid area and its reference values.
struct PictureKey {
  std::string name;
  std::optional<uint64_t> number;
};
PictureKey picture_key(const Frame& frame);

// The valid area paired with the picture, read at `width` x `height`; none when there are no
// valid areas, and none with the warning "no valid area for picture '{}'; measuring the whole
// picture" when none has the picture's number.
std::optional<std::vector<uint8_t>> valid_area_of(runtime::NodeContext& ctx, const std::optional<FilesByNumber>& areas,
                                                  const PictureKey& picture, uint32_t width, uint32_t height);

// The reference values of the picture's number, when there are any.
template <class Value>
std::optional<Value> reference_of(const std::optional<std::unordered_map<uint64_t, Value>>& references,
                                  const PictureKey& picture) {
  if (!picture.number || !references) return std::nullopt;
  const auto found = references->find(*picture.number);
  if (found == references->end()) return std::nullopt;
  return found->second;
}

// A reference CSV as read: the header's fields trimmed and lower-cased, and the later lines
// that are not blank, split into fields. Errors "cannot read {}" and "{} is empty".
struct ReferenceCsv {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
ReferenceCsv read_reference_csv(const std::filesystem::path& path);

// The first column whose header field is exactly `name`.
std::optional<size_t> find_column(const std::vector<std::string>& header, std::string_view name);

// A trimmed field of decimal digits with one optional leading "+", within 64 bits.
std::optional<uint64_t> parse_picture_number(std::string_view field);
// A trimmed field read as a decimal floating-point number ("2500", "-1.5e3", "inf").
std::optional<double> parse_decimal(std::string_view field);

// Creates the file's folders and writes the text whole through "<name>.partial", so a failed
// write leaves the table of the previous run as it was.
void write_results_file(const std::filesystem::path& path, std::string_view text);

// A picture or set name as one field of a results table.
std::string table_text(std::string_view text);

// round(v * 10^decimals) / 10^decimals, halves away from zero.
double round_to(double v, int decimals);

// ---- Fourier Cell Density ----

struct DensityRow {
  std::string image;
  double density = 0.0;
  double spacing_um = 0.0;
  double prominence = 0.0;
  std::optional<double> reference;
};

// Cells per mm² and the centre spacing in µm of a hexagonal layer whose ring lies at
// `frequency` cycles per pixel of `pixel_size` µm.
double hex_density(double frequency, double pixel_size);
double hex_spacing(double frequency, double pixel_size);

// The results table of a run, every line ending in a line feed.
std::string density_table(const std::vector<DensityRow>& rows, std::string_view reference_set);
// The summary status of all rows so far.
std::string density_summary(const std::vector<DensityRow>& rows, std::string_view reference_set);
// The 640 x 240 chart of the ring profile with the searched band and the ring found.
std::vector<uint8_t> density_chart(const imaging::DensityEstimate& e);

NodeSpec measure_fourier_density_spec();
runtime::NodeKind measure_fourier_density_kind();

// ---- Cell Morphometry ----

struct ReferenceValues {
  double density = 0.0;
  double polymegathism = 0.0;
  double pleomorphism = 0.0;
  std::optional<double> count;
};

struct CellStats {
  double density = 0.0;        // cells per mm²
  double polymegathism = 0.0;  // coefficient of variation of the complete cells' areas, %
  double pleomorphism = 0.0;   // share of complete cells with six neighbours, %
  uint64_t count = 0;
  uint64_t complete = 0;
  double mean_area_um2 = 0.0;
};

struct MorphometryRow {
  std::string image;
  CellStats stats;
  std::optional<ReferenceValues> reference;
};

struct ReferenceErrors {
  uint64_t n = 0;
  double density_mae_pct = 0.0;
  double density_bias_pct = 0.0;
  double polymegathism_mae = 0.0;
  double pleomorphism_mae = 0.0;
};

// `valid_pixels` is none when the whole picture is measured.
CellStats cell_statistics(const std::vector<imaging::CellRegion>& cells, double pixel_size,
                          std::optional<uint64_t> valid_pixels);
std::optional<ReferenceErrors> reference_error_stats(const std::vector<MorphometryRow>& rows);
std::string morphometry_summary(std::string_view reference_set, const std::vector<MorphometryRow>& rows);
std::string morphometry_table(const std::vector<MorphometryRow>& rows, std::string_view reference_set);
// Packed RGB of the cells coloured by their number of sides; `valid` (0 = outside) dims.
std::vector<uint8_t> draw_cells(const Mask& boundaries, const imaging::CellRegions& regions,
                                const std::vector<uint8_t>* valid);

NodeSpec logic_cell_morphometry_spec();
runtime::NodeKind logic_cell_morphometry_kind();

}  // namespace zorq::nodes

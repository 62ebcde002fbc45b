#pragma once
// A block's parameters: read from the document while it is built (ParamView), and through a
// shared, lock-protected copy while it runs (NodeParams), which hot edits change live.
// Both fall back to the kind's defaults. Plus the small helpers measuring blocks share.
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/descriptor.h"
#include "core/frame.h"
#include "core/json.h"

namespace zorq::runtime {

// The document's parameters of one node, as they were when the run started. Getters throw
// Bug ("parameter `{}` is not a number", "node kind `{}` has no parameter `{}`", ...) when the
// block and its descriptor disagree.
class ParamView {
 public:
  ParamView(const NodeSpec& spec, const Json& params) : spec_(&spec), params_(&params) {}

  double number(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;

  const NodeSpec& spec() const noexcept { return *spec_; }
  const Json& params() const noexcept { return *params_; }

 private:
  const Json& lookup(std::string_view key) const;
  const NodeSpec* spec_;
  const Json* params_;
};

// The live parameters of one block. Copies share the descriptor and the values.
class NodeParams {
 public:
  NodeParams() = default;
  static NodeParams make(NodeSpec spec, const Json& params);
  static NodeParams make(std::shared_ptr<const NodeSpec> spec, const Json& params);

  // A copy of the current value (or the kind's default).
  Json value(std::string_view key) const;
  double number(std::string_view key) const;
  int64_t integer(std::string_view key) const;
  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;

  // Stores a checked value of a hot parameter: true. A valid value of a parameter that is
  // not hot is dropped: false. Throws Error "{title} has no setting `{key}`" or
  // "{label}: {reason}".
  bool set(std::string_view key, const Json& value) const;

  const NodeSpec& spec() const noexcept { return *spec_; }
  const std::shared_ptr<const NodeSpec>& shared_spec() const noexcept { return spec_; }

 private:
  struct Values {
    mutable std::shared_mutex lock;
    Json object;
  };
  std::shared_ptr<const NodeSpec> spec_;
  std::shared_ptr<Values> values_;
};

// Conversions of a looked-up value; throw Bug with the getter's text.
double param_number(const Json& value, std::string_view key);
int64_t param_integer(const Json& value, std::string_view key);
bool param_boolean(const Json& value, std::string_view key);

// Joins `text` to `base` (unless it is absolute) and normalises without touching the disk:
// "." parts go, ".." removes the last normal part before it and otherwise stays.
std::filesystem::path normalize_join(const std::filesystem::path& base, std::string_view text);

// Length per pixel and unit of a measuring block: the frame's calibration when the block is
// left at 1 px, else the block's "pixel_size" and "unit".
std::pair<double, std::string> measure_scale(const NodeParams& params, const Frame& frame);

// A measured number for people: no decimals from 100 up, two from 1 up, four below; the unit
// after a space.
std::string format_measure(double value, std::optional<std::string_view> unit = std::nullopt);

// "below {min}" / "above {max}" when the value is outside limits (0 = no limit); else none.
std::optional<std::string> limit_text(double value, double min, double max,
                                      std::optional<std::string_view> unit = std::nullopt);

struct PointF {
  float x = 0.f;
  float y = 0.f;
};

// Points "x,y;x,y;..." as fractions of the frame. Throws Error with the first problem.
std::vector<PointF> parse_points(std::string_view text, size_t minimum);

// A 32-bit float in its shortest plain decimal form ("1.2", "0.0000001", "3", "NaN", "inf").
std::string format_f32_plain(float value);

}  // namespace zorq::runtime

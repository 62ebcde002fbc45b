#pragma once
// The progress lines of detector training: one JSON object per line, tagged by "event".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.h"

namespace zorq::training {

struct Progress {
  struct Exported {
    std::vector<std::string> classes;
    uint64_t train = 0;
    uint64_t valid = 0;
    std::vector<uint64_t> boxes;
    uint64_t augmented = 0;
  };
  struct Installing {
    std::string message;
  };
  struct Loading {};
  struct Setup {
    std::vector<std::string> classes;
    std::string device;
  };
  struct EpochStart {
    uint32_t epoch = 0;
    uint32_t epochs = 0;
    uint32_t steps = 0;
  };
  struct Step {
    uint32_t epoch = 0;
    uint32_t epochs = 0;
    uint32_t step = 0;
    uint32_t steps = 0;
    std::optional<double> loss;
    double elapsed = 0;
  };
  struct Epoch {
    uint32_t epoch = 0;
    uint32_t epochs = 0;
    std::optional<double> map50;
    std::optional<double> map;
    std::optional<double> loss;
    double elapsed = 0;
  };
  struct Stopping {};
  struct Exporting {};
  struct Done {
    std::string out;
    std::vector<std::string> classes;
    uint32_t resolution = 0;
    bool stopped = false;
  };
  struct Error {
    std::string message;
  };
  using Variant = std::variant<Exported, Installing, Loading, Setup, EpochStart, Step, Epoch, Stopping, Exporting,
                               Done, Error>;
  Variant value;

  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }
};

// One line (already trimmed by the caller); throws JsonReadError when it is no event.
Progress parse_progress_line(std::string_view line);

// The "zorq://train-detector" payload: "event" first, then every field in declared order;
// absent or non-finite floats as null.
Json progress_to_json(const Progress& progress);

}  // namespace zorq::training

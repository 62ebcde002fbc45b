#pragma once
// The results folder of the Evaluate Results block: "results.json", "results.csv" and the
// "pictures" folder, the truth file that feeds it, and the counts built on its rows. Readers
// (the evaluation commands) may read the folder while the block rewrites it: "results.json"
// is always replaced whole.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace zorq::evaluation {

inline constexpr std::string_view RESULTS_FORMAT = "zorq-evaluation";

struct Judged {
  std::optional<float> score;
  std::optional<std::string> verdict;
  std::optional<std::string> class_name;  // "class" in the files
  std::optional<float> confidence;
  bool operator==(const Judged&) const = default;
};

struct Row {
  std::string part;
  std::string source;
  uint64_t frame = 0;
  std::optional<std::string> truth;
  std::optional<std::string> product;
  std::optional<std::string> recognised;
  std::optional<Judged> a;
  std::optional<Judged> b;
  std::optional<std::string> picture;
  bool operator==(const Row&) const = default;
};

struct Results {
  std::string format = std::string(RESULTS_FORMAT);
  std::string created;
  bool running = false;
  float border = 0.5f;
  std::string a_name;
  std::optional<std::string> b_name;
  std::string truth_from;
  std::vector<Row> rows;
  bool operator==(const Results&) const = default;
};

// Picture key -> "good" or "bad".
using TruthTable = std::map<std::string, std::string>;

struct VerdictCounts {
  uint64_t parts = 0;
  uint64_t failed = 0;
  uint64_t known = 0;
  uint64_t right = 0;
  uint64_t missed = 0;
  uint64_t false_rejects = 0;
  bool operator==(const VerdictCounts&) const = default;
};

enum class Side { A, B };
enum class Judgement { NotJudged, Pass, Fail };

// ---- truth ----
TruthTable read_truth_csv(const std::filesystem::path& path);
std::vector<std::string> split_truth_line(std::string_view line);
std::optional<std::string> parse_truth_word(std::string_view text);
std::string picture_key(std::string_view name);
// Whole-name wildcard match: "*" any run, "?" one character, ASCII letters without case.
bool glob_match(std::string_view pattern, std::string_view name);

// ---- counting ----
Judgement judged_fail(const std::optional<Judged>& judged, float border);
VerdictCounts verdict_counts_at_border(const std::vector<Row>& rows, float border, Side side);
// (classified, classified_right) over the first model's classes.
std::pair<uint64_t, uint64_t> classification_counts(const std::vector<Row>& rows);

// ---- the folder ----
void prepare_results_folder(const std::filesystem::path& folder);
// "results.json" whole (Error "cannot write {}"), then "results.csv" (its failure ignored).
void write_evaluation_results(const std::filesystem::path& folder, const Results& results);
// Stores pictures/NNNNN.jpg for the row and names it there; false (row unchanged) on failure.
bool save_results_picture(const std::filesystem::path& folder, Results& results, size_t index,
                          std::span<const uint8_t> jpeg);
Results read_evaluation_results(const std::filesystem::path& folder);
// The picture's path inside the folder; Error "`{}` is outside the results folder".
std::filesystem::path results_picture_path(const std::filesystem::path& folder, std::string_view name);

// "pictures/00007.jpg" for row 7.
std::string results_picture_name(size_t index);

// ---- forms ----
Json results_json(const Results& results);
std::string results_csv(const Results& results);
std::string results_csv_field(std::string_view text);
Results parse_results(std::string_view text);

}  // namespace zorq::evaluation

#pragma once
// The hold-out split: pictures get group keys (origin names without copy marks, video
// neighbours, look-alike thumbnails) and about a fifth of them is held back, group by group,
// in an order taken from the keys alone, so the same pictures always split the same way.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "datasets/dataset.h"
#include "media/pictures.h"

namespace zorq::datasets {

struct SplitGrouping {
  enum class Kind : uint8_t { Automatic, NameParts, EachPicture };
  Kind kind = Kind::Automatic;
  uint64_t parts = 0;  // NameParts only, from 1

  static SplitGrouping automatic() { return {}; }
  static SplitGrouping name_parts(uint64_t n) { return {Kind::NameParts, n}; }
  static SplitGrouping each_picture() { return {Kind::EachPicture, 0}; }
  // The `group` number of the editor and the commands: 0 automatic, N > 0 the first N name
  // parts, below 0 every picture on its own.
  static SplitGrouping from_group(int64_t group);
};

struct LookAlikePair {
  std::string check;
  std::string train;
  float similarity = 0;
};

struct SplitReport {
  uint64_t train = 0;
  uint64_t check = 0;
  uint64_t groups = 0;
  uint64_t check_groups = 0;
  std::vector<std::pair<std::string, uint64_t>> examples;
  uint64_t look_alikes = 0;
  std::vector<LookAlikePair> look_alike_examples;
  bool few_groups = false;
  uint64_t joined_look_alikes = 0;
};

struct SplitOutcome {
  std::set<std::string> held_ids;
  SplitReport report;
};

SplitOutcome hold_out_split(const std::filesystem::path& dir, const std::vector<DatasetEntry>& pictures,
                            SplitGrouping grouping, bool report);
// The pictures whose verdict is not "ng", with the look-alike report.
SplitReport split_good_pictures(const std::filesystem::path& dir, SplitGrouping grouping);
// The reviewed pictures, with the look-alike report.
SplitReport split_reviewed_pictures(const std::filesystem::path& dir, SplitGrouping grouping);

// {train, check, groups, check_groups, examples: [[key, n]], look_alikes,
//  look_alike_examples: [{check, train, similarity}], few_groups, joined_look_alikes}.
Json split_report_json(const SplitReport& report);

// ---- the pieces, exposed for their tests ----

std::optional<std::string> picture_origin_name(const dataset::Record& record);
std::string base_name_before_rf(std::string_view name);
std::optional<std::string> strip_copy_suffix(std::string_view text);
std::string leading_name_parts(std::string_view name, uint64_t n);
// One key per picture, before look-alike joining.
std::vector<std::string> group_pictures(const std::vector<DatasetEntry>& pictures, SplitGrouping grouping);

struct PictureHashes {
  uint64_t difference_hash = 0;
  std::vector<float> grey_profile;  // 32 x 32, zero mean and unit deviation, or all zeros
};
PictureHashes perceptual_hashes(const media::Picture8& picture);
// Similarity of a with b: the mean of the products over a's profile length.
float profile_similarity(const PictureHashes& a, const PictureHashes& b);
bool looks_alike(const PictureHashes& a, const PictureHashes& b);

uint64_t fnv1a_64(std::string_view bytes);
// One held-back flag per picture for keys given in picture order.
std::vector<bool> pick_held_out_groups(const std::vector<std::string>& keys, uint64_t n);

}  // namespace zorq::datasets

/*
 * Divides a dataset's pictures into a training part and a held-out check part, keeping pictures
 * that belong together on the same side where it can. hold_out_split drives it: group_pictures
 * gives each picture a text key, automatic grouping then merges the keys of look-alikes found by
 * thumbnail hashes, and whole groups are picked by the hash of their key. When groups are too few
 * or the share comes out lopsided, each fifth picture is held instead. Keys, hashes and held flags
 * are parallel vectors indexed like the picture list, so their order must stay in step. The report
 * is filled last, from the final keys and flags.
 */
#include "datasets/split.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <numeric>
#include <unordered_map>

#include "core/error.h"
#include "core/pool.h"
#include "core/text.h"
#include "datasets/collect.h"
#include "imaging/resample.h"
#include "imaging/row_kernels.h"

namespace zorq::datasets {

namespace fs = std::filesystem;

namespace {

constexpr size_t kProfileSide = 32;
constexpr size_t kProfileSize = kProfileSide * kProfileSide;
// Out of the 64 bits of a difference hash. This cheap test only selects candidates; the grey
// profile similarity decides.
constexpr int kMaxHashDistance = 12;
constexpr float kMinSimilarity = 0.97f;
constexpr size_t kMaxExamples = 6;

// Leading whitespace is kept: the trimmed view points into s, so its end offset there tells where
// to cut. An all-blank text returns early, before its data pointer is used.
std::string_view trim_end(std::string_view s) {
  const std::string_view t = trim_unicode(s);
  if (t.empty()) return {};
  return s.substr(0, size_t(t.data() - s.data()) + t.size());
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// ⌊v / 5⌋ as a signed 64-bit number; beyond the range saturates, NaN gives 0.
int64_t video_bucket(double video_s) {
  if (std::isnan(video_s)) return 0;
  const double b = std::floor(video_s / 5.0);
  // The bounds are 2^63 as doubles, since the largest int64 has no exact double. Converting a
  // value outside them would be undefined behaviour. Flooring also puts -0.5 s into bucket -1, not
  // in bucket 0 with 0.5 s.
  if (b >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (b <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(b);
}

std::vector<bool> every_fifth(size_t n) {
  std::vector<bool> held(n);
  // Holds indices 4, 9, 14 and so on: 12 pictures give two held, and fewer than five give none.
  for (size_t i = 0; i < n; ++i) held[i] = i % 5 == 4;
  return held;
}

std::string display_name(const DatasetEntry& e) { return picture_origin_name(e.record).value_or(e.id); }

// Hashes of a picture's thumbnail, or none when it cannot be had or decoded.
std::optional<PictureHashes> thumbnail_hashes(const fs::path& dir, const std::string& id) {
  try {
    const std::vector<uint8_t> bytes = dataset_thumbnail_bytes(dir, id);
    // Each thread decodes into its own buffer, kept from picture to picture.
    thread_local media::Picture8 picture;
    media::decode_picture_bytes(bytes, picture);
    return perceptual_hashes(picture);
  } catch (const Bug&) {
    // A Bug is passed on rather than turned into a missing hash.
    throw;
  } catch (const std::exception&) {
    // The picture still takes part in the split; it just cannot be matched with look-alikes.
    return std::nullopt;
  }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
// GCC builds the marked function twice and the version fitting the processor is chosen at load
// time.
#define ZORQ_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define ZORQ_POPCOUNT_CLONES
#endif

// Appends the indices k in [from, to) whose hash is within the Hamming limit of h. Also built
// with the processor's popcount instruction, which the baseline build lacks.
ZORQ_POPCOUNT_CLONES void close_hashes(uint64_t h, const uint64_t* hashes, size_t from, size_t to,
                                       std::vector<uint32_t>& out) {
  // Appends in ascending k without clearing out. join_look_alikes relies on that order, and
  // callers that reuse a buffer clear it themselves.
  for (size_t k = from; k < to; ++k)
    if (std::popcount(h ^ hashes[k]) <= kMaxHashDistance) out.push_back(uint32_t(k));
}

// Disjoint sets of key groups, weighted by how many pictures each holds. A size is current only at
// a set's root, so pass size() and join() results of find().
class UnionFind {
 public:
  explicit UnionFind(std::vector<uint64_t> sizes) : parent_(sizes.size()), size_(std::move(sizes)) {
    std::iota(parent_.begin(), parent_.end(), size_t(0));
  }
  size_t find(size_t x) {
    while (parent_[x] != x) {
      // Points each visited node at its grandparent, which shortens the chain for later calls:
      // with 3→2→1→0, find(3) leaves 3 pointing at 1.
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }
  uint64_t size(size_t root) const { return size_[root]; }
  // The smaller set joins the larger; on equal sizes `later` joins `earlier`.
  void join(size_t earlier, size_t later) {
    // Both arguments must be different roots; joining a root with itself would double its size.
    // The strict comparison leaves the earlier set as root on a tie.
    if (size_[later] > size_[earlier]) std::swap(earlier, later);
    parent_[later] = earlier;
    size_[earlier] += size_[later];
  }

 private:
  // Must stay declared before size_: members are initialised in this order, and the constructor
  // reads sizes.size() here before sizes is moved from.
  std::vector<size_t> parent_;
  std::vector<uint64_t> size_;
};

// Look-alike joining over the hashed pictures; returns how many keys changed.
uint64_t join_look_alikes(std::vector<std::string>& keys, const std::vector<std::optional<PictureHashes>>& hashes) {
  const size_t n = keys.size();
  std::unordered_map<std::string, size_t> group_of_key;
  std::vector<size_t> group(n);
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < n; ++i) {
    // Groups are numbered by first appearance. A fresh key takes the current length of sizes,
    // which the push below then makes a valid index.
    auto [it, fresh] = group_of_key.try_emplace(keys[i], sizes.size());
    if (fresh) sizes.push_back(0);
    group[i] = it->second;
    ++sizes[it->second];
  }
  // Largest picture count a joined set may reach, so that chains of look-alikes cannot swallow the
  // dataset: 45 pictures allow 4, 15 allow 2. A group already above it stays whole but joins
  // nothing.
  const uint64_t limit = std::max<uint64_t>(2, n / 10);

  // Maps the compact positions used in dhash and close back to picture indices, skipping pictures
  // without hashes.
  std::vector<size_t> hashed;
  std::vector<uint64_t> dhash;
  for (size_t i = 0; i < n; ++i) {
    if (!hashes[i]) continue;
    hashed.push_back(i);
    dhash.push_back(hashes[i]->difference_hash);
  }
  // The Hamming test is pure, so the close pairs are found in parallel first; the set tests
  // and joins then run in pair order, which is all the result depends on.
  std::vector<std::vector<uint32_t>> close(hashed.size());
  parallel_for(hashed.size(), 64, [&](size_t b, size_t e) {
    // Starting at a + 1 visits each pair once. Each row writes only its own close[a], so the
    // workers need no lock.
    for (size_t a = b; a < e; ++a) close_hashes(dhash[a], dhash.data(), a + 1, dhash.size(), close[a]);
  });

  UnionFind sets(std::move(sizes));
  std::vector<uint32_t> pending;
  std::vector<float> similarity;
  for (size_t a = 0; a < hashed.size(); ++a) {
    const size_t i = hashed[a];
    // Sets only merge and grow during a row, so the pairs that pass the set tests now include
    // every pair that will pass them in turn; their similarities are worked out side by side.
    pending.clear();
    for (const uint32_t c : close[a]) {
      const size_t ri = sets.find(group[i]), rk = sets.find(group[hashed[c]]);
      if (ri != rk && sets.size(ri) + sets.size(rk) <= limit) pending.push_back(c);
    }
    similarity.resize(pending.size());
    parallel_for(pending.size(), 16, [&](size_t b, size_t e) {
      for (size_t p = b; p < e; ++p) similarity[p] = profile_similarity(*hashes[i], *hashes[hashed[pending[p]]]);
    });
    // pending is a subsequence of close[a] in the same order, so one forward cursor finds each
    // similarity.
    size_t p = 0;
    for (const uint32_t c : close[a]) {
      const size_t k = hashed[c];
      // Roots and sizes are looked up again because earlier joins in this row change them. With a
      // limit of 4, sets of 2 and 2 join, and a further single picture is then refused since 4 + 1
      // exceeds it.
      const size_t ri = sets.find(group[i]);
      const size_t rk = sets.find(group[k]);
      if (ri == rk || sets.size(ri) + sets.size(rk) > limit) continue;
      while (p < pending.size() && pending[p] != c) ++p;
      if (p == pending.size()) throw Bug("a joinable pair was not weighed");
      if (similarity[p] < kMinSimilarity) continue;
      sets.join(ri, rk);
    }
  }

  std::unordered_map<size_t, std::string> representative;
  // try_emplace keeps the first key it gets, so a set is named after its lowest-indexed picture,
  // whichever group became the root.
  for (size_t i = 0; i < n; ++i) representative.try_emplace(sets.find(group[i]), keys[i]);
  uint64_t changed = 0;
  for (size_t i = 0; i < n; ++i) {
    const std::string& rep = representative.at(sets.find(group[i]));
    if (keys[i] != rep) {
      keys[i] = rep;
      // Counts pictures whose key was replaced, not joins made.
      ++changed;
    }
  }
  return changed;
}

void fill_look_alikes(SplitReport& report, const std::vector<DatasetEntry>& pictures, const std::vector<bool>& held,
                      const std::vector<std::optional<PictureHashes>>& hashes) {
  // checked and training hold picture indices; training_hash runs parallel to training, so a
  // position returned by close_hashes leads back to the picture.
  std::vector<size_t> training, checked;
  std::vector<uint64_t> training_hash;
  for (size_t i = 0; i < pictures.size(); ++i) {
    if (!hashes[i]) continue;
    if (held[i]) {
      checked.push_back(i);
    } else {
      training.push_back(i);
      training_hash.push_back(hashes[i]->difference_hash);
    }
  }
  // Each held picture's closest training picture depends on nothing else: found side by side,
  // then listed in picture order.
  struct Best {
    std::optional<size_t> at;
    float similarity = 0;
  };
  std::vector<Best> best(checked.size());
  parallel_for(checked.size(), 16, [&](size_t b, size_t e) {
    std::vector<uint32_t> near;
    for (size_t j = b; j < e; ++j) {
      const size_t i = checked[j];
      near.clear();
      close_hashes(hashes[i]->difference_hash, training_hash.data(), 0, training_hash.size(), near);
      for (const uint32_t k : near) {
        const size_t t = training[k];
        const float s = profile_similarity(*hashes[i], *hashes[t]);
        // Written as a negated >= so that a NaN similarity is rejected too.
        if (!(s >= kMinSimilarity)) continue;
        // Candidates come in ascending order and >= lets an equal score replace the last, so the
        // later training picture wins a tie.
        if (!best[j].at || s >= best[j].similarity) best[j] = {t, s};
      }
    }
  });
  std::vector<LookAlikePair> pairs;
  for (size_t j = 0; j < checked.size(); ++j) {
    if (!best[j].at) continue;
    // Rounding to three decimals comes before the sort, so 0.98741 and 0.98693 both count as 0.987
    // and are then ordered by name.
    pairs.push_back({display_name(pictures[checked[j]]), display_name(pictures[*best[j].at]),
                     std::round(best[j].similarity * 1000.0f) / 1000.0f});
  }
  // Taken before the list is cut, so it counts all held pictures with a match, not just the
  // examples shown.
  report.look_alikes = pairs.size();
  std::stable_sort(pairs.begin(), pairs.end(), [](const LookAlikePair& a, const LookAlikePair& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.check < b.check;
  });
  if (pairs.size() > kMaxExamples) pairs.resize(kMaxExamples);
  report.look_alike_examples = std::move(pairs);
}

SplitReport split_filtered(const fs::path& dir, SplitGrouping grouping, bool (*keep)(const dataset::Record&)) {
  const Dataset data = open_dataset(dir);
  std::vector<DatasetEntry> chosen;
  for (const DatasetEntry& e : data.entries)
    if (keep(e.record)) chosen.push_back(e);
  // Asks for the report, so thumbnails are hashed for every grouping. The held ids are dropped
  // here; only the figures go back.
  return hold_out_split(dir, chosen, grouping, true).report;
}

}  // namespace

// Maps one signed number to a grouping: 0 is automatic, 2 means the first two name parts, and -1
// or any other negative makes each picture its own group.
SplitGrouping SplitGrouping::from_group(int64_t group) {
  if (group == 0) return automatic();
  if (group > 0) return name_parts(uint64_t(group));
  return each_picture();
}

std::optional<std::string> picture_origin_name(const dataset::Record& record) {
  if (record.name) {
    // A name that is present but empty means no origin name at all; the source is not tried in its
    // place.
    if (record.name->empty()) return std::nullopt;
    return *record.name;
  }
  if (record.node == "import" && !record.source.empty()) return record.source;
  return std::nullopt;
}

// Cuts at the first ".rf." and then removes at most one ending, so "part_01_jpg.rf.abc" gives
// "part_01". The endings start with an underscore and match case exactly, so "photo.jpg" is
// unchanged.
std::string base_name_before_rf(std::string_view name) {
  const size_t rf = name.find(".rf.");
  if (rf != std::string_view::npos) name = name.substr(0, rf);
  for (const std::string_view ending : {"_jpg", "_jpeg", "_png", "_bmp", "_tif", "_tiff"}) {
    if (name.ends_with(ending)) {
      name.remove_suffix(ending.size());
      break;
    }
  }
  return std::string(name);
}

// Removes one copy marker, after ignoring trailing whitespace: "part (2)" and "part_2" both give
// "part". "part2" gives none, as its digits have no separator before them.
std::optional<std::string> strip_copy_suffix(std::string_view text) {
  const std::string_view s = trim_end(text);
  if (s.ends_with(')')) {
    const std::string_view before = s.substr(0, s.size() - 1);
    const size_t open = before.rfind('(');
    if (open != std::string_view::npos) {
      const std::string_view inside = before.substr(open + 1);
      if (!inside.empty() && std::all_of(inside.begin(), inside.end(), ascii_digit))
        return std::string(trim_end(before.substr(0, open)));
    }
  }
  size_t start = s.size();
  while (start > 0 && ascii_digit(s[start - 1])) --start;
  if (start == s.size()) return std::nullopt;
  // Needs at least one character before the separator, so "_2" gives none. Only one separator is
  // dropped with the digits.
  if (start >= 2 && (s[start - 1] == ' ' || s[start - 1] == '_' || s[start - 1] == '-'))
    return std::string(s.substr(0, start - 1));
  return std::nullopt;
}

// Cuts just before the n-th separator: "a_b_c" with 2 gives "a_b". Adjacent separators count
// separately, so "a__b" with 2 gives "a_". With fewer than n separators, or n of 0, the whole name
// is returned.
std::string leading_name_parts(std::string_view name, uint64_t n) {
  uint64_t seen = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c != ' ' && c != '-' && c != '.' && c != '_') continue;
    if (++seen == n) return std::string(name.substr(0, i));
  }
  return std::string(name);
}

std::vector<std::string> group_pictures(const std::vector<DatasetEntry>& pictures, SplitGrouping grouping) {
  std::vector<std::optional<std::string>> bases;
  // All base names are gathered before any key is made, because a copy suffix may be stripped only
  // when the shorter name belongs to some picture in the list.
  std::set<std::string, std::less<>> name_set;
  for (const DatasetEntry& e : pictures) {
    std::optional<std::string> base;
    if (auto origin = picture_origin_name(e.record)) base = base_name_before_rf(*origin);
    if (base) name_set.insert(*base);
    bases.push_back(std::move(base));
  }
  std::vector<std::string> keys;
  keys.reserve(pictures.size());
  for (size_t i = 0; i < pictures.size(); ++i) {
    const DatasetEntry& e = pictures[i];
    if (grouping.kind == SplitGrouping::Kind::EachPicture) {
      keys.push_back("#" + e.id);
    } else if (bases[i] && grouping.kind == SplitGrouping::Kind::NameParts) {
      keys.push_back(leading_name_parts(*bases[i], grouping.parts));
    } else if (bases[i]) {
      std::string current = *bases[i];
      // "part (1)" joins "part" if that picture exists, while "part_1" and "part_2" stay apart
      // without a "part". Each round shortens the name, so the loop ends, at the latest when
      // nothing can be stripped.
      while (auto candidate = strip_copy_suffix(current)) {
        if (!name_set.contains(*candidate)) break;
        current = std::move(*candidate);
      }
      keys.push_back(std::move(current));
    } else if (e.record.video_s) {
      // Frames without a name are grouped by source and five-second stretch: 12 s falls in bucket
      // 2, together with 10 s up to but not including 15 s.
      keys.push_back(fmt::format("{}@{}", e.record.source, video_bucket(*e.record.video_s)));
    } else {
      // Neither name nor video time: the id makes a group of its own.
      keys.push_back("#" + e.id);
    }
  }
  return keys;
}

// Reduces a picture to grey, then makes two fingerprints from it: a 64-bit hash of brightness
// steps for fast rejection, and a normalised 32 by 32 profile for the exact comparison.
PictureHashes perceptual_hashes(const media::Picture8& picture) {
  const unsigned channels = media::channel_count(picture.layout);
  // Kept by each thread: fresh memory for every picture costs page faults on all threads at once.
  thread_local imaging::Gray grey;
  grey.width = picture.width;
  grey.height = picture.height;
  const size_t n = size_t(picture.width) * picture.height;
  if (channels >= 3) {
    grey.pixels.resize(n);
    imaging::kernels::luma709(picture.samples.data(), n, channels, grey.pixels.data());
  } else if (channels == 1) {
    grey.pixels.assign(picture.samples.begin(), picture.samples.begin() + std::ptrdiff_t(n));
  } else {
    grey.pixels.resize(n);
    // Two channels: the first is taken as grey and the second is ignored.
    for (size_t i = 0; i < n; ++i) grey.pixels[i] = picture.samples[i * channels];
  }
  PictureHashes out;
  // Nine columns give eight neighbour comparisons per row, so eight rows fill exactly 64 bits.
  const imaging::Gray small = imaging::resize_triangle(grey, 9, 8);
  for (size_t y = 0; y < 8; ++y) {
    for (size_t x = 0; x < 8; ++x) {
      const uint8_t left = small.pixels[y * 9 + x];
      const uint8_t right = small.pixels[y * 9 + x + 1];
      out.difference_hash = (out.difference_hash << 1) | (left < right ? 1u : 0u);
    }
  }
  const imaging::Gray profile = imaging::resize_triangle(grey, kProfileSide, kProfileSide);
  std::vector<float> v(kProfileSize);
  for (size_t i = 0; i < kProfileSize; ++i) v[i] = float(profile.pixels[i]);
  float sum = 0;
  for (const float x : v) sum += x;
  const float mean = sum / float(kProfileSize);
  float sq = 0;
  for (const float x : v) sq += (x - mean) * (x - mean);
  const float dev = std::sqrt(sq / float(kProfileSize));
  // A nearly uniform picture has no usable pattern, and dividing by its tiny deviation would only
  // magnify noise. Its zero profile scores 0 against everything, so it matches nothing, not even
  // itself.
  if (dev < 1.0f) {
    std::fill(v.begin(), v.end(), 0.0f);
  } else {
    // Mean 0 and deviation 1 remove overall brightness and contrast, so the average product in
    // profile_similarity is a correlation.
    for (float& x : v) x = (x - mean) / dev;
  }
  out.grey_profile = std::move(v);
  return out;
}

// Gives about 1 for equal patterns and about -1 for inverted ones. It divides by the length of a's
// profile, so both profiles should have the same length, as those from perceptual_hashes do.
float profile_similarity(const PictureHashes& a, const PictureHashes& b) {
  const size_t n = std::min(a.grey_profile.size(), b.grey_profile.size());
  float sum = 0;
  for (size_t i = 0; i < n; ++i) sum += a.grey_profile[i] * b.grey_profile[i];
  return sum / float(a.grey_profile.size());
}

bool looks_alike(const PictureHashes& a, const PictureHashes& b) {
  if (std::popcount(a.difference_hash ^ b.difference_hash) > kMaxHashDistance) return false;
  return profile_similarity(a, b) >= kMinSimilarity;
}

// The value depends on the bytes alone, so the same keys give the same group order on each run,
// which std::hash does not promise.
uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) {
    // Without the cast, a byte from 0x80 up would be sign-extended where char is signed and would
    // change the upper bits as well.
    h ^= uint8_t(c);
    h *= 0x100000001b3ull;
  }
  return h;
}

// Walks the groups in hash order, which has no tie to names or picture order, and takes whole
// groups until about a fifth of n is held.
std::vector<bool> pick_held_out_groups(const std::vector<std::string>& keys, uint64_t n) {
  std::map<std::string, uint64_t> counts;
  for (const std::string& k : keys) ++counts[k];
  std::vector<std::pair<uint64_t, const std::string*>> order;
  // Points at keys inside counts, so counts must outlive order and held_keys. Map nodes do not
  // move.
  for (const auto& [key, count] : counts) order.emplace_back(fnv1a_64(key), &key);
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return *a.second < *b.second;
  });
  // For 23 pictures the target is 5 (4.6 rounded) and the limit 7.
  const uint64_t target = std::max<uint64_t>(1, uint64_t(std::llround(0.2 * double(n))));
  const uint64_t limit = target + target / 2;
  // Leaves out the last group in hash order so that something remains to train on. A lone group is
  // still examined, and so is held entirely.
  const size_t examined = std::min(order.size(), std::max<size_t>(order.size() > 0 ? order.size() - 1 : 0, 1));
  std::set<std::string_view> held_keys;
  uint64_t held = 0;
  for (size_t i = 0; i < examined && held < target; ++i) {
    const uint64_t size = counts.at(*order[i].second);
    // The first group is taken whatever its size. Later ones that overshoot are skipped in favour
    // of smaller ones: with target 5, limit 7 and 4 held, a group of 4 is passed over and one of 2
    // accepted.
    if (held != 0 && held + size > limit) continue;
    held_keys.insert(*order[i].second);
    held += size;
  }
  std::vector<bool> flags(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) flags[i] = held_keys.contains(keys[i]);
  return flags;
}

SplitOutcome hold_out_split(const fs::path& dir, const std::vector<DatasetEntry>& pictures, SplitGrouping grouping,
                            bool report) {
  using Kind = SplitGrouping::Kind;
  const size_t n = pictures.size();
  std::vector<std::string> keys = group_pictures(pictures, grouping);

  std::vector<std::optional<PictureHashes>> hashes(n);
  // Hashing decodes each thumbnail, so it is done only when joining or the report needs it.
  if (grouping.kind == Kind::Automatic || report) {
    // Each picture's hashes depend on its thumbnail alone, so they are made side by side.
    parallel_for(n, 4, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) hashes[i] = thumbnail_hashes(dir, pictures[i].id);
    });
  }
  SplitOutcome out;
  SplitReport& r = out.report;
  // Rewrites keys in place, so it must come before the groups are counted and picked.
  if (grouping.kind == Kind::Automatic) r.joined_look_alikes = join_look_alikes(keys, hashes);

  const uint64_t groups = std::set<std::string_view>(keys.begin(), keys.end()).size();
  bool fallback = false;
  std::vector<bool> held;
  // Under five groups, a whole one is too coarse a step towards a fifth. Lists of under five
  // pictures skip both fallbacks, since every_fifth would hold nothing.
  if (groups < 5 && n >= 5) {
    held = every_fifth(n);
    fallback = grouping.kind != Kind::EachPicture;
  } else if (grouping.kind == Kind::EachPicture) {
    held = every_fifth(n);
  } else {
    held = pick_held_out_groups(keys, n);
  }
  if (!fallback && n >= 5 && grouping.kind != Kind::EachPicture) {
    const double share = double(std::count(held.begin(), held.end(), true)) / double(n);
    // A first group taken whole can overshoot: if 6 of 10 pictures share a group and it is picked,
    // the share is 0.6 and the groups are given up.
    if (share < 0.05 || share > 0.4) {
      held = every_fifth(n);
      fallback = true;
    }
  }
  if (fallback) {
    // The groups no longer decide the split, so each picture gets its own key, and the group
    // counts below describe what was really done.
    for (size_t i = 0; i < n; ++i) keys[i] = "#" + pictures[i].id;
  }
  r.few_groups = fallback;

  std::map<std::string, uint64_t> sizes;
  // Holds views into keys, which must not change from here on.
  std::set<std::string_view> check_keys;
  for (size_t i = 0; i < n; ++i) {
    ++sizes[keys[i]];
    if (!held[i]) continue;
    out.held_ids.insert(pictures[i].id);
    check_keys.insert(keys[i]);
  }
  r.check = out.held_ids.size();
  r.train = n - r.check;
  r.groups = sizes.size();
  r.check_groups = check_keys.size();
  for (const auto& [key, count] : sizes)
    if (count >= 2) r.examples.emplace_back(key, count);
  // Largest groups first. The map delivered them in key order, and the stable sort keeps that
  // order among equal counts.
  std::stable_sort(r.examples.begin(), r.examples.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (r.examples.size() > kMaxExamples) r.examples.resize(kMaxExamples);
  if (report) fill_look_alikes(r, pictures, held, hashes);
  return out;
}

SplitReport split_good_pictures(const fs::path& dir, SplitGrouping grouping) {
  // Only the verdict "ng" excludes a picture; one with any other verdict counts as good here,
  // reviewed or not.
  return split_filtered(dir, grouping, [](const dataset::Record& r) { return r.verdict != "ng"; });
}

SplitReport split_reviewed_pictures(const fs::path& dir, SplitGrouping grouping) {
  return split_filtered(dir, grouping, [](const dataset::Record& r) { return r.reviewed; });
}

Json split_report_json(const SplitReport& r) {
  Json j = Json::object();
  j["check"] = r.check;
  j["train"] = r.train;
  j["groups"] = r.groups;
  j["check_groups"] = r.check_groups;
  Json examples = Json::array();
  // Each example becomes a two-element array of key and count, not an object like the look-alike
  // pairs below.
  for (const auto& [key, count] : r.examples) examples.push_back(Json::array({key, count}));
  j["examples"] = std::move(examples);
  j["look_alikes"] = r.look_alikes;
  Json pairs = Json::array();
  for (const LookAlikePair& p : r.look_alike_examples) {
    Json o = Json::object();
    o["check"] = p.check;
    o["train"] = p.train;
    o["similarity"] = json_f32(p.similarity);
    pairs.push_back(std::move(o));
  }
  j["look_alike_examples"] = std::move(pairs);
  j["few_groups"] = r.few_groups;
  j["joined_look_alikes"] = r.joined_look_alikes;
  return j;
}

}  // namespace zorq::datasets

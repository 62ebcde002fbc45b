#include "classifiers/classifier.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "anomaly/scoring.h"
#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"
#include "core/pool.h"
#include "imaging/lanes.h"
#include "imaging/simd_clones.h"
#include "infer/model_meta.h"

namespace zorq::classifier {
namespace fs = std::filesystem;

static_assert(std::endian::native == std::endian::little, "the classifier files are little-endian");

namespace {

// Embedding files grow with classes × 600 pictures × dims; far above any real one.
constexpr uint64_t kRawFileLimit = 1ull << 36;
constexpr float kLowest = -std::numeric_limits<float>::max();

using imaging::detail::F8;

// Rows read in place: row i of a run of rows `dims` apart.
struct StridedRows {
  const float* first;
  size_t dims;
  const float* operator()(size_t i) const { return first + i * dims; }
};

// Rows picked from anywhere: row i of a list, the list's last row standing in past its end.
struct PickedRows {
  const float* const* rows;
  size_t count;
  const float* operator()(size_t i) const { return rows[std::min(i, count - 1)]; }
};

// The sums of `B` blocks of eight rows (row(i) is row i): lane l of block b is row 8b + l's
// dot product with q, its terms added one by one in index order (products and sums rounded
// apart: the build never fuses them), as the plain loop adds them.
template <size_t B, class Rows>
[[gnu::always_inline]] inline void block_dots(const float* q, size_t width, const Rows& row, float* out) {
  F8 s[B] = {};
  size_t k = 0;
  for (; k + 8 <= width; k += 8)
    #pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b) {
      F8 r[8], c[8];
      // The rows are read from memory, not cache: ask for the next block's lines early.
      if (k % 16 == 0)
        #pragma GCC unroll 8
        for (size_t l = 0; l < 8; ++l) __builtin_prefetch(row(8 * (B + b) + l) + k);
      #pragma GCC unroll 8
      for (size_t l = 0; l < 8; ++l) imaging::detail::load8(r[l], row(8 * b + l) + k);
      imaging::detail::transpose8(r, c);  // c[j]: term k + j of the eight rows
      #pragma GCC unroll 8
      for (size_t j = 0; j < 8; ++j) s[b] = s[b] + q[k + j] * c[j];
    }
  for (; k < width; ++k)
    #pragma GCC unroll 8
    for (size_t b = 0; b < B; ++b) {
      F8 c;
      #pragma GCC unroll 8
      for (size_t l = 0; l < 8; ++l) c[l] = row(8 * b + l)[k];
      s[b] = s[b] + q[k] * c;
    }
  #pragma GCC unroll 8
  for (size_t b = 0; b < B; ++b) std::memcpy(out + 8 * b, &s[b], sizeof s[b]);
}

// out[i] for the rows i in [b, e): sixteen rows at a time keep two vector sums in flight.
ZORQ_SIMD_CLONES void row_similarities(const float* q, size_t width, const float* stored, size_t dims, size_t b,
                                       size_t e, float* out) {
  size_t i = b;
  for (; i + 16 <= e; i += 16) block_dots<2>(q, width, StridedRows{stored + i * dims, dims}, out + i);
  for (; i + 8 <= e; i += 8) block_dots<1>(q, width, StridedRows{stored + i * dims, dims}, out + i);
  for (; i < e; ++i) {
    const float* row = stored + i * dims;
    float s = 0.0f;
    for (size_t k = 0; k < width; ++k) s += q[k] * row[k];
    out[i] = s;
  }
}

// out[j], the similarity of row rows[j] for j < n, taken as row_similarities takes it: eight
// picked rows a step, the last step's spare lanes repeating its last row.
ZORQ_SIMD_CLONES void picked_similarities(const float* q, size_t width, const float* const* rows, size_t n,
                                          float* out) {
  for (size_t j = 0; j < n; j += 8) {
    float sums[8];
    block_dots<1>(q, width, PickedRows{rows + j, n - j}, sums);
    std::memcpy(out + j, sums, std::min<size_t>(8, n - j) * sizeof(float));
  }
}

// Rust-style total order key: negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
inline int32_t total_key(float v) {
  const auto i = std::bit_cast<int32_t>(v);
  return i ^ int32_t(uint32_t(i >> 31) >> 1);
}

constexpr size_t kVoters = 7;

struct Pair {
  float sim;
  uint16_t label;
};

// The weighted vote of the kVoters pairs of highest similarity (in total order; which of the
// pairs tied at the last place are chosen is not fixed). `pairs` is reordered.
std::vector<float> vote(std::vector<Pair>& pairs, size_t class_count) {
  std::vector<float> scores(class_count, 0.0f);
  const size_t k = std::min(pairs.size(), kVoters);
  std::nth_element(pairs.begin(), pairs.begin() + ptrdiff_t(k - 1), pairs.end(),
                   [](const Pair& a, const Pair& b) { return total_key(a.sim) > total_key(b.sim); });
  float best = kLowest;
  for (size_t i = 0; i < k; ++i)
    if (pairs[i].sim > best) best = pairs[i].sim;
  for (size_t i = 0; i < k; ++i) {
    const float d = (pairs[i].sim - best) * 20.0f;
    if (pairs[i].label < class_count) scores[pairs[i].label] += std::exp(d);
  }
  float total = 0.0f;
  for (float v : scores) total += v;
  const float divisor = total >= 1e-12f ? total : 1e-12f;  // NaN too
  for (float& v : scores) v /= divisor;
  return scores;
}

// The rows a vote reads: as many as there are labels and whole rows of `dims` values.
size_t vote_rows(size_t labels, size_t values, uint64_t dims) {
  return dims == 0 ? 0 : std::min<size_t>(labels, values / dims);
}

void make_screen(EmbeddingClassifier& e) {
  const KnnClassifier& c = e.knn;
  const size_t rows = vote_rows(c.labels.size(), c.embeddings.size(), c.info.dims);
  e.screen = make_knn_screen(c.embeddings, rows, c.info.dims);
}

std::optional<Validation> parse_validation(const JsonText& doc, const JsonNode& node) {
  if (node.type == JsonNode::Type::Null) return std::nullopt;
  Validation v;
  RecordReader r(doc, node, "struct Validation");
  r.read([&](const JsonMember& m) {
    if (m.key == "on") v.on = doc.string(m.value);
    else if (m.key == "pictures") v.pictures = doc.u64(m.value);
    else if (m.key == "accuracy") v.accuracy = doc.f32(m.value);
    else if (m.key == "confusion")
      v.confusion = read_list(doc, m.value, [](const JsonText& d, const JsonNode& row) { return d.u64s(row); });
    else return false;
    return true;
  });
  for (auto key : {"on", "pictures", "accuracy", "confusion"}) r.require(key);
  return v;
}

JsonText parse_document(std::string_view text) { return JsonText::parse(text, infer::model_json_options()); }

// The whole "model.json" as every model reader takes it; "no classifier in {} (missing
// model.json)" when there is none.
std::string read_model_json(const fs::path& folder) {
  std::optional<std::string> text = infer::read_model_json_text(folder);
  if (!text) throw Error(fmt::format("no classifier in {} (missing model.json)", display_path(folder)));
  return std::move(*text);
}

void write_whole(const fs::path& path, std::string_view bytes) { replace_file(path, partial_path(path), bytes); }

}  // namespace

const std::vector<std::string>& class_names(const LoadedClassifier& model) {
  if (const auto* n = std::get_if<NetworkClassifier>(&model)) return n->class_names;
  return std::get<EmbeddingClassifier>(model).knn.info.classes;
}

const std::optional<Validation>& validation_of(const LoadedClassifier& model) {
  if (const auto* n = std::get_if<NetworkClassifier>(&model)) return n->validation;
  return std::get<EmbeddingClassifier>(model).knn.info.validation;
}

Json validation_json(const Validation& v) {
  Json j = Json::object();
  j["on"] = v.on;
  j["pictures"] = v.pictures;
  j["accuracy"] = json_f32(v.accuracy);
  Json rows = Json::array();
  for (const auto& row : v.confusion) rows.push_back(Json(row));
  j["confusion"] = std::move(rows);
  return j;
}

std::string model_info_text(const ModelInfo& info) {
  Json j = Json::object();
  j["family"] = info.family;
  j["kind"] = info.kind;
  j["version"] = info.version;
  j["backbone"] = info.backbone;
  j["dims"] = info.dims;
  j["classes"] = info.classes;
  j["counts"] = info.counts;
  j["created"] = info.created;
  j["trained_on"] = info.trained_on;
  if (info.validation) j["validation"] = validation_json(*info.validation);
  return dump_json(j, 2);
}

ModelInfo parse_model_info(std::string_view text) {
  const JsonText doc = parse_document(text);
  ModelInfo info;
  RecordReader r(doc, doc.root(), "struct ModelInfo");
  r.read([&](const JsonMember& m) {
    const auto& k = m.key;
    const JsonNode& v = m.value;
    if (k == "family") info.family = doc.string(v);
    else if (k == "kind") info.kind = doc.string(v);
    else if (k == "version") info.version = doc.u32(v);
    else if (k == "backbone") info.backbone = doc.string(v);
    else if (k == "dims") info.dims = doc.u64(v);
    else if (k == "classes") info.classes = doc.strings(v);
    else if (k == "counts") info.counts = doc.u64s(v);
    else if (k == "created") info.created = doc.string(v);
    else if (k == "trained_on") info.trained_on = doc.string(v);
    else if (k == "validation") info.validation = parse_validation(doc, v);
    else return false;
    return true;
  });
  for (auto key : {"family", "kind", "version", "backbone", "dims", "classes", "counts", "created", "trained_on"})
    r.require(key);
  return info;
}

Header parse_header(std::string_view text) {
  const JsonText doc = parse_document(text);
  Header h;
  RecordReader r(doc, doc.root(), "struct Header");
  r.read([&](const JsonMember& m) {
    const auto& k = m.key;
    const JsonNode& v = m.value;
    if (k == "family") h.family = doc.string(v);
    else if (k == "kind") h.kind = doc.string(v);
    else if (k == "classes") h.classes = doc.strings(v);
    else if (k == "class_names") h.class_names = doc.strings(v);
    else if (k == "validation") h.validation = parse_validation(doc, v);
    else if (k == "variant") h.variant = doc.string(v);
    else return false;
    return true;
  });
  r.require("family");
  return h;
}

namespace {

// The header of `text`, the "model.json" of `folder`, when it is a classifier this block runs.
Header checked_header(const fs::path& folder, std::string_view text) {
  Header h = context_damaged(folder / "model.json", [&] { return parse_header(text); });
  if (h.family != "classifier" || (h.kind != "network" && h.kind != "embedding-knn"))
    throw Error(fmt::format("{} is not a classifier this block runs (family `{}`, kind `{}`)", display_path(folder),
                            h.family, h.kind));
  return h;
}

}  // namespace

Header read_classifier_meta(const fs::path& folder) { return checked_header(folder, read_model_json(folder)); }

KnnClassifier load_knn_classifier(const fs::path& folder) {
  const fs::path json_path = folder / "model.json";
  const std::string text = read_model_json(folder);
  KnnClassifier c;
  c.info = context_damaged(json_path, [&] { return parse_model_info(text); });
  if (c.info.family != "classifier" || c.info.kind != "embedding-knn")
    throw Error(fmt::format("{} is not a classifier this block runs (family `{}`)", display_path(folder), c.info.family));
  if (c.info.version > 1)
    throw Error(fmt::format("{} was made by a newer ZORQ; update ZORQ to use it", display_path(folder)));
  // A width of 0 would let every picture match nothing; refuse it like any broken record.
  if (c.info.dims == 0)
    throw Error(display_path(json_path) + " is damaged", Error("`dims` is 0; an embedding has at least one value"));

  const fs::path emb_path = folder / "embeddings.bin";
  const std::string emb = context_cannot_read(emb_path, [&] { return read_file_bytes(emb_path, kRawFileLimit); });
  const std::string lab = read_file_bytes(folder / "labels.bin", kRawFileLimit);
  const uint64_t floats = emb.size() / 4;
  const uint64_t labels = lab.size() / 2;
  const auto mismatch = [&] {
    return Error(fmt::format("{} is damaged (embeddings and labels don't match)", display_path(folder)));
  };
  if (labels != 0 && c.info.dims > floats / labels) throw mismatch();
  if (labels * c.info.dims != floats) throw mismatch();
  c.embeddings.resize(floats);
  if (floats) std::memcpy(c.embeddings.data(), emb.data(), floats * 4);
  c.labels.resize(labels);
  if (labels) std::memcpy(c.labels.data(), lab.data(), labels * 2);
  for (uint16_t l : c.labels)
    if (l >= c.info.classes.size()) throw mismatch();
  return c;
}

LoadedClassifier load_network_classifier(const fs::path& folder, infer::DeviceChoice device) {
  // One reading of "model.json" for the header and the session's description, so both take the
  // file by the same rules (UTF-8, leading byte-order marks skipped).
  const std::string text = read_model_json(folder);
  const Header header = checked_header(folder, text);
  infer::ModelMeta meta = infer::model_meta_from_text(folder / "model.json", text);
  NetworkClassifier n{infer::load_classifier(folder, device, std::move(meta)), header.names(), header.validation};
  if (n.class_names.size() != n.classifier.meta.class_names.size())
    throw Error(fmt::format("{} names {} classes in `classes` but {} in `class_names`",
                            display_path(folder / "model.json"), n.class_names.size(),
                            n.classifier.meta.class_names.size()));
  return n;
}

LoadedClassifier check_classifier_backbone(KnnClassifier classifier, const fs::path& backbone_folder,
                                           infer::DeviceChoice device) {
  infer::FeatureBackbone backbone = infer::load_backbone(backbone_folder, device);
  if (backbone.dims != classifier.info.dims)
    throw Error(fmt::format("the classifier was trained with a different backbone than {}; train it again",
                            display_path(backbone_folder)));
  EmbeddingClassifier e{std::move(backbone), std::move(classifier)};
  make_screen(e);
  return e;
}

std::vector<float> classify_picture(LoadedClassifier& model, const Frame& frame) {
  if (auto* n = std::get_if<NetworkClassifier>(&model)) return infer::classify_frames(n->classifier, frame);
  auto& e = std::get<EmbeddingClassifier>(model);
  const std::span<const float> features = infer::run_backbone(e.backbone, frame);
  const std::vector<float> query = anomaly::pooled_embedding(features, e.backbone.dims);
  if (!e.screen) make_screen(e);
  return knn_class_scores(query, e.knn.embeddings, e.knn.labels, e.knn.info.classes.size(), e.knn.info.dims,
                          *e.screen);
}

std::vector<float> knn_class_scores(std::span<const float> query, std::span<const float> stored,
                                    std::span<const uint16_t> labels, size_t class_count, uint64_t dims) {
  const size_t rows = vote_rows(labels.size(), stored.size(), dims);
  if (rows == 0) return std::vector<float>(class_count, 0.0f);
  const size_t width = std::min<size_t>(query.size(), dims);
  std::vector<float> sims(rows);
  // Rows in chunks over the compute pool; each row's sum runs in index order whatever the
  // chunking or the vector width, so the result depends on neither. A frame's vote is some
  // 0.1–0.4 ms: a thread per million stored values, since every worker it wakes then yields for
  // about as long again beside the backbone's session.
  constexpr size_t kValuesPerThread = size_t(1) << 20;
  const LoopThreads threads(chunk_count(rows * width, kValuesPerThread));
  parallel_for(rows, 256, [&](size_t b, size_t e) {
    row_similarities(query.data(), width, stored.data(), dims, b, e, sims.data());
  });
  std::vector<Pair> pairs(rows);
  for (size_t i = 0; i < rows; ++i) pairs[i] = {sims[i], labels[i]};
  return vote(pairs, class_count);
}

std::vector<float> knn_class_scores(std::span<const float> query, std::span<const float> stored,
                                    std::span<const uint16_t> labels, size_t class_count, uint64_t dims,
                                    const KnnScreen& screen) {
  const size_t rows = vote_rows(labels.size(), stored.size(), dims);
  const std::vector<uint32_t> picked =
      screen.rows == rows && screen.dims == dims ? knn_candidates(screen, query, kVoters) : std::vector<uint32_t>{};
  if (picked.empty()) return knn_class_scores(query, stored, labels, class_count, dims);
  // The picked rows' similarities, each as the full vote takes it; no other row can be chosen.
  std::vector<const float*> rows_of(picked.size());
  for (size_t j = 0; j < picked.size(); ++j) rows_of[j] = stored.data() + size_t(picked[j]) * dims;
  std::vector<float> sims(picked.size());
  picked_similarities(query.data(), dims, rows_of.data(), picked.size(), sims.data());
  std::vector<Pair> pairs(picked.size());
  for (size_t j = 0; j < picked.size(); ++j) pairs[j] = {sims[j], labels[picked[j]]};
  return vote(pairs, class_count);
}

void write_knn_classifier(const fs::path& folder, const ModelInfo& info, std::span<const float> rows,
                          std::span<const uint16_t> labels) {
  // Only the classifier's own files are replaced, as one whole; the folder's other files stay.
  FolderSwap swap(folder);
  write_whole(swap.work() / "embeddings.bin",
              std::string_view(reinterpret_cast<const char*>(rows.data()), rows.size() * sizeof(float)));
  write_whole(swap.work() / "labels.bin",
              std::string_view(reinterpret_cast<const char*>(labels.data()), labels.size() * sizeof(uint16_t)));
  write_whole(swap.work() / "model.json", model_info_text(info));
  swap.commit();
}

}  // namespace zorq::classifier

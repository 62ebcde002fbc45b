/*
 * Loads and saves one anomaly model as a folder of model.json plus raw float files. Loading parses
 * model.json first, because its sizes decide how long each raw file must be and its digests decide
 * whether the files belong together. Saving runs the other way: the raw files are written and
 * hashed first, so that model.json, written last, can carry their digests. The text and parse
 * functions mirror each other, so a field added to one must be added to the other.
 */
#include "anomaly/model_folder.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"
#include "core/json.h"
#include "infer/model_meta.h"

namespace zorq::anomaly {
namespace fs = std::filesystem;

namespace {

// Upper bound in bytes for one raw file, 2^40. It also keeps the count * 4 in read_f32_file far
// away from overflow.
constexpr uint64_t kRawFileLimit = uint64_t(1) << 40;

// Gives the memory image of the floats, which is both what the raw files hold and what
// content_check hashes. The static_assert stops a build for a big-endian machine, where that image
// would not match the little-endian file format.
std::string f32_bytes(const std::vector<float>& values) {
  static_assert(std::endian::native == std::endian::little);
  std::string bytes(values.size() * 4, '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

Json scores_json(const std::vector<float>& values) {
  Json a = Json::array();
  for (float v : values) a.push_back(json_f32(v));
  return a;
}

TrainedOn parse_trained_on(const JsonText& doc, const JsonNode& node) {
  TrainedOn t;
  RecordReader r(doc, node, "struct TrainedOn");
  r.read([&](const JsonMember& m) {
    const auto& k = m.key;
    if (k == "dataset") t.dataset = doc.string(m.value);
    else if (k == "images") t.images = doc.u64(m.value);
    else if (k == "held_out") t.held_out = doc.u64(m.value);
    else if (k == "held_out_scores") t.held_out_scores = doc.f32s(m.value);
    else if (k == "augment") t.augment = doc.string(m.value);
    else if (k == "augmented") t.augmented = doc.u64(m.value);
    else return false;
    return true;
  });
  // augment and augmented are not required, because model_info_text leaves them out when they are
  // empty or 0; a missing key keeps the default from TrainedOn.
  for (auto key : {"dataset", "images", "held_out", "held_out_scores"}) r.require(key);
  return t;
}

Fingerprints parse_fingerprints(const JsonText& doc, const JsonNode& node) {
  Fingerprints f;
  RecordReader r(doc, node, "struct Fingerprints");
  r.read([&](const JsonMember& m) {
    if (m.key == "count") f.count = doc.u64(m.value);
    else if (m.key == "radius") f.radius = doc.f32(m.value);
    else return false;
    return true;
  });
  // Neither value has a usable default: count decides the expected length of fingerprints.bin when
  // the folder is loaded.
  r.require("count");
  r.require("radius");
  return f;
}

// A raw file must match the digest model.json holds for it, when it holds one.
void check_belongs(const fs::path& file, const fs::path& folder, const std::vector<float>& values,
                   const std::optional<std::string>& check) {
  // Hashes the loaded floats again. Two trainings with the same sizes give files of equal length,
  // so the size check in read_f32_file can't tell them apart and only the digest can.
  if (check && content_check(f32_bytes(values)) != *check)
    throw Error(fmt::format("{} does not belong to {}; the folder holds files of two different trainings, train it again",
                            display_path(file), display_path(folder / "model.json")));
}

}  // namespace

// The length is mixed into the start value, and the result is padded with zeros to 16 digits.
// Stored digests are compared as text, so a change to any constant, step or the format would make
// folders that carry a digest fail to load.
std::string content_check(std::string_view bytes) {
  // Word-wise multiply-xorshift: fast enough for banks of hundreds of MiB.
  uint64_t h = 0x9e3779b97f4a7c15ull ^ bytes.size();
  size_t i = 0;
  // Takes 8 bytes at a time, then the rest one by one: 20 bytes are two words and four single
  // bytes. memcpy is used because the bytes need not be aligned for a uint64_t.
  for (; i + 8 <= bytes.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  for (; i < bytes.size(); ++i) h = (h ^ uint8_t(bytes[i])) * 0x100000001b3ull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return fmt::format("{:016x}", h);
}

ModelInfo parse_model_info(std::string_view text) {
  const JsonText doc = JsonText::parse(text, infer::model_json_options());
  ModelInfo info;
  RecordReader r(doc, doc.root(), "struct ModelInfo");
  r.read([&](const JsonMember& m) {
    const auto& k = m.key;
    const JsonNode& v = m.value;
    if (k == "family") info.family = doc.string(v);
    else if (k == "version") info.version = doc.u32(v);
    else if (k == "backbone") info.backbone = doc.string(v);
    else if (k == "dims") info.dims = doc.u64(v);
    else if (k == "grid") {
      // The size is checked before items[0] and items[1] are read, so a shorter array is reported
      // as an invalid value and not read past its end.
      const auto& items = doc.sequence(v);
      if (items.size() != 2) doc.invalid_value(v, "an array of two sides");
      info.grid = {doc.u64(items[0]), doc.u64(items[1])};
    } else if (k == "bank_size") info.bank_size = doc.u64(v);
    else if (k == "threshold") info.threshold = doc.f32(v);
    else if (k == "created") info.created = doc.string(v);
    else if (k == "trained_on") info.trained_on = parse_trained_on(doc, v);
    else if (k == "fingerprints") {
      if (v.type == JsonNode::Type::Null) info.fingerprints.reset();
      else info.fingerprints = parse_fingerprints(doc, v);
    } else if (k == "bank_check") info.bank_check = doc.opt_string(v);
    else if (k == "fingerprints_check") info.fingerprints_check = doc.opt_string(v);
    else return false;
    return true;
  });
  // fingerprints and both digests may be missing: model_info_text writes them only when set, and
  // check_belongs skips a file without a digest.
  for (auto key : {"family", "version", "backbone", "dims", "grid", "bank_size", "threshold", "created", "trained_on"})
    r.require(key);
  return info;
}

std::string model_info_text(const ModelInfo& info) {
  Json t = Json::object();
  t["dataset"] = info.trained_on.dataset;
  t["images"] = info.trained_on.images;
  t["held_out"] = info.trained_on.held_out;
  t["held_out_scores"] = scores_json(info.trained_on.held_out_scores);
  // Values left at their defaults are omitted here and come back as the same defaults in
  // parse_trained_on.
  if (!info.trained_on.augment.empty()) t["augment"] = info.trained_on.augment;
  if (info.trained_on.augmented != 0) t["augmented"] = info.trained_on.augmented;
  Json j = Json::object();
  j["family"] = info.family;
  j["version"] = info.version;
  j["backbone"] = info.backbone;
  j["dims"] = info.dims;
  j["grid"] = Json::array({info.grid[0], info.grid[1]});
  j["bank_size"] = info.bank_size;
  j["threshold"] = json_f32(info.threshold);
  j["created"] = info.created;
  j["trained_on"] = std::move(t);
  if (info.fingerprints) j["fingerprints"] = Json{{"count", info.fingerprints->count}, {"radius", json_f32(info.fingerprints->radius)}};
  if (info.bank_check) j["bank_check"] = *info.bank_check;
  if (info.fingerprints_check) j["fingerprints_check"] = *info.fingerprints_check;
  return dump_json(j, 2);
}

std::vector<float> read_f32_file(const fs::path& path, uint64_t count) {
  const std::string bytes = context_cannot_read(path, [&] { return read_file_bytes(path, kRawFileLimit); });
  // The first test must come first: with count at most 2^38, count * 4 stays within 2^40 and can't
  // wrap round to match a small file. For example, 15360 values need exactly 61440 bytes, and a
  // count of 0 needs an empty file.
  if (count > kRawFileLimit / 4 || bytes.size() != count * 4)
    throw Error(fmt::format("{} has the wrong size for {} values", display_path(path), count));
  std::vector<float> values(count);
  if (count) std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

AnomalyModel load_anomaly_model(const fs::path& folder) {
  const fs::path json_path = folder / "model.json";
  const std::optional<std::string> text = infer::read_model_json_text(folder);
  if (!text) throw Error(fmt::format("no anomaly model in {} (missing model.json)", display_path(folder)));
  AnomalyModel model;
  model.info = context_damaged(json_path, [&] { return parse_model_info(*text); });
  const ModelInfo& info = model.info;
  if (info.family != "patchcore")
    throw Error(fmt::format("{} is not an anomaly model (family `{}`); train one from a dataset first",
                            display_path(folder), info.family));
  if (info.version > 1)
    throw Error(fmt::format("{} was made by a newer ZORQ; update ZORQ to use it", display_path(folder)));
  // Multiplies with an overflow check, since the sizes come from a file. With a = 1536 and b =
  // 2^60, b exceeds UINT64_MAX / a and the load stops; a wrapped product could otherwise match a
  // wrong file size. The a != 0 test guards the division.
  auto product = [&](uint64_t a, uint64_t b) {
    if (a != 0 && b > UINT64_MAX / a) throw Error(fmt::format("{} is damaged: the sizes are too large", display_path(json_path)));
    return a * b;
  };
  model.bank = read_f32_file(folder / "bank.bin", product(info.dims, info.bank_size));
  check_belongs(folder / "bank.bin", folder, model.bank, info.bank_check);
  if (info.fingerprints) {
    model.fingerprints = read_f32_file(folder / "fingerprints.bin", product(info.fingerprints->count, info.dims));
    check_belongs(folder / "fingerprints.bin", folder, model.fingerprints, info.fingerprints_check);
  }
  return model;
}

// The vectors must have the lengths that model.info states, because loading derives the expected
// file sizes from info.
void save_anomaly_model(const AnomalyModel& model, const fs::path& folder) {
  context_cannot_create(folder, [&] { fs::create_directories(folder); });
  // Built beside the folder and swapped in whole: a save cut short leaves the earlier model
  // complete, and the folder's other files stay.
  FolderSwap swap(folder);
  // Each file gets its own staging name in the work folder, such as bank.partial for bank.bin.
  // Errors name the final path in the model folder, which is the one the user knows.
  const auto write = [&](const char* name, std::string_view bytes) {
    fs::path staging = swap.work() / name;
    staging.replace_extension("partial");
    context_cannot_write(folder / name, [&] { replace_file(swap.work() / name, staging, bytes); });
  };
  // A copy, so the caller's model keeps its own digests; those in the copy are recomputed from the
  // vectors being saved.
  ModelInfo info = model.info;
  const std::string bank = f32_bytes(model.bank);
  info.bank_check = content_check(bank);
  write("bank.bin", bank);
  // Clears a digest carried over from an earlier load, so that a model without fingerprints is not
  // saved with one.
  info.fingerprints_check.reset();
  if (info.fingerprints) {
    const std::string prints = f32_bytes(model.fingerprints);
    info.fingerprints_check = content_check(prints);
    write("fingerprints.bin", prints);
  }
  write("model.json", model_info_text(info));
  swap.commit();
}

}  // namespace zorq::anomaly

/*
 * Turns an ONNX image classifier into a model folder that holds the weights, a model.json and an
 * install record. import_onnx_classifier runs the steps in order: it checks the request, opens the
 * model and compares its inputs and outputs with the request, then fills a working folder and
 * opens the copy before swapping it in. Each refusal is thrown as an Error with a sentence for the
 * user. The request parser checks only the form of the fields; ranges and names are judged by the
 * import itself.
 */
#include "models/onnx_import.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"
#include "core/text.h"
#include "core/util.h"
#include "models/installed.h"
#include "models/json_fields.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

std::string shape_text(const std::vector<int64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// Gives a name and shape pair such as ["input", [-1, 3, 224, 224]].
Json pair_json(const infer::TensorInfo& t) {
  Json j = Json::array();
  j.push_back(t.name);
  j.push_back(t.shape);
  return j;
}

Json floats_json(const std::array<float, 3>& v) {
  Json j = Json::array();
  for (float f : v) j.push_back(json_f32_wide(f));
  return j;
}

// Files inside the working folder need no temporary names of their own: the folder is swapped
// in whole. A failed write carries the system's reason alone.
void write_whole(const fs::path& path, const std::string& text) { replace_file(path, partial_path(path), text); }

// Looks at the link itself, so a dangling link still counts as a taken name.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// The message says what failed; the system's reason travels as its cause.
[[noreturn]] void fail_with_system(std::string message, const std::error_code& ec) {
  throw Error(std::move(message), Error(fmt::format("{} (os error {})", ec.message(), ec.value())));
}

}  // namespace

// Fields are read in this order, so the first bad one is the one reported. Only the license may be
// absent or null, and it then becomes empty.
ImportRequest import_request_from_json(const Json& v) {
  if (!v.is_object()) fields::invalid_type(v, "struct ImportRequest");
  ImportRequest r;
  r.id = fields::text(fields::required(v, "id"));
  r.title = fields::text(fields::required(v, "title"));
  r.block = fields::text(fields::required(v, "block"));
  r.classes = fields::texts(fields::required(v, "classes"));
  r.resolution = fields::u32(fields::required(v, "resolution"));
  r.mean = fields::three_floats(fields::required(v, "mean"));
  r.std = fields::three_floats(fields::required(v, "std"));
  r.license = fields::opt_text(v, "license").value_or("");
  return r;
}

// For "net.onnx" these are "net.onnx_data" and "net.onnx.data".
std::array<std::string, 2> external_data_names(std::string_view name) {
  return {std::string(name) + "_data", std::string(name) + ".data"};
}

// The id is joined to the models folder as a single path part, so separators must not pass.
// Refusing a leading dot also rules out "." and "..", and keeps ids apart from the hidden folders
// list_local_models skips.
bool is_model_folder_name(std::string_view name) {
  if (name.empty() || name.size() > 80 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// Throws on a mismatch; the result only tells whether the batch size is free, which is a negative
// first dimension.
bool check_classifier_io(const infer::OnnxIo& io, size_t class_count, uint32_t resolution) {
  if (io.inputs.size() != 1) {
    throw Error(fmt::format("the model has {} inputs; an image classifier takes one picture", io.inputs.size()));
  }
  const auto& in = io.inputs[0];
  if (!in.is_float || in.shape.size() != 4 || !(in.shape[1] == 3 || in.shape[1] == -1)) {
    throw Error(fmt::format("its input `{}` is {}; ZORQ feeds pictures as float N×3×H×W", in.name, shape_text(in.shape)));
  }
  // A side of 0 or below is not fixed by the model and accepts the chosen size. A height of 224
  // against a resolution of 256 is refused with the advice to set 224.
  const std::pair<int64_t, const char*> sides[] = {{in.shape[2], "height"}, {in.shape[3], "width"}};
  for (const auto& [side, what] : sides) {
    if (side > 0 && side != int64_t(resolution)) {
      throw Error(fmt::format("the model takes pictures {} px in {}; set the picture size to {}", side, what, side));
    }
  }
  if (io.outputs.empty()) throw Error("the model has no output");
  const auto& out = io.outputs[0];
  if (out.shape.size() < 2 || !out.is_float) {
    throw Error(fmt::format("its output `{}` is {}; a classifier gives N×classes scores", out.name, shape_text(out.shape)));
  }
  // Multiplies the dimensions after the batch: [1, 10] and [-1, 10, 1, 1] both give 10 scores. One
  // dimension below 1 leaves the count unknown, and the comparison with the class names is
  // skipped. Dividing the cap by `scores` before multiplying avoids overflow and can't divide by
  // zero, as `scores` starts at 1 and never shrinks below it.
  int64_t scores = 1;
  bool fixed = true;
  for (size_t i = 1; i < out.shape.size(); ++i) {
    if (out.shape[i] < 1) {
      fixed = false;
      break;
    }
    // Past any class count a person types: a product this large cannot match.
    scores = out.shape[i] > (int64_t(1) << 40) / scores ? (int64_t(1) << 40) : scores * out.shape[i];
  }
  if (fixed && uint64_t(scores) != class_count) {
    throw Error(fmt::format("the model gives {} scores per picture but {} class names are set; they must match", scores,
                            class_count));
  }
  return in.shape[0] < 0;
}

// `work` must already exist, since copy_file creates no parent folders.
void write_import_folder(const fs::path& onnx_file, const fs::path& work, const infer::OnnxIo& io,
                         const ImportRequest& request, bool dynamic_batch, const Json& source) {
  std::error_code ec;
  fs::copy_file(onnx_file, work / "model.onnx", fs::copy_options::overwrite_existing, ec);
  if (ec) fail_with_system("cannot copy " + display_path(onnx_file), ec);
  const std::string name = onnx_file.filename().string();
  // The data files keep their names although the model becomes model.onnx, because an ONNX file
  // refers to its external data by the stored name. An absent one is skipped here; the caller's
  // second check shows whether it was needed.
  for (const auto& data_name : external_data_names(name)) {
    const fs::path data = onnx_file.parent_path() / data_name;
    if (!fs::is_regular_file(data, ec)) continue;
    fs::copy_file(data, work / data_name, fs::copy_options::overwrite_existing, ec);
    if (ec) fail_with_system("cannot copy " + display_path(data), ec);
  }

  Json meta = Json::object();
  meta["family"] = "classifier";
  meta["kind"] = "network";
  meta["version"] = 1;
  meta["variant"] = request.title;
  meta["resolution"] = request.resolution;
  meta["mean"] = floats_json(request.mean);
  meta["std"] = floats_json(request.std);
  meta["class_names"] = request.classes;
  meta["classes"] = request.classes;
  meta["batch"] = dynamic_batch ? Json("dynamic") : Json(1);
  Json shapes = Json::object();
  // check_classifier_io has already made sure there is exactly one input.
  shapes["inputs"] = Json::array({pair_json(io.inputs.at(0))});
  shapes["outputs"] = Json::array();
  for (const auto& out : io.outputs) shapes["outputs"].push_back(pair_json(out));
  meta["io"] = shapes;
  meta["created"] = utc_timestamp(std::chrono::system_clock::now());
  meta["trained_on"] = "imported";
  write_whole(work / "model.json", dump_json(meta, 2));

  Installed record;
  record.id = request.id;
  record.version = "imported";
  record.title = request.title;
  record.installed = rfc3339_utc(std::chrono::system_clock::now());
  // The source is what makes describe_local_model list this folder as imported.
  record.source = source;
  const std::string_view license = trim_unicode(request.license);
  if (!license.empty()) record.license = std::string(license);
  write_whole(work / "zorq-model.json", installed_record_bytes(record));
}

// The checks on the request come before the model is opened, and all checks on the original come
// before the working folder is made.
fs::path import_onnx_classifier(const fs::path& onnx_file, const ImportRequest& request, const Json& source,
                                const fs::path& models_dir) {
  if (!is_model_folder_name(request.id)) {
    throw Error(fmt::format("`{}` can't be a model folder name: use letters, digits, - _ and .", request.id));
  }
  if (request.block != "ai.classify") {
    throw Error(fmt::format("importing models for {} isn't supported yet; image classifiers (Classify) are", request.block));
  }
  const bool names_ok = request.classes.size() >= 2 &&
                        std::none_of(request.classes.begin(), request.classes.end(),
                                     [](const std::string& c) { return trim_unicode(c).empty(); });
  if (!names_ok) throw Error("a classifier needs at least two class names, none empty");
  if (request.resolution < 16 || request.resolution > 2048) {
    throw Error(fmt::format("picture size {} px is out of range (16–2048)", request.resolution));
  }
  // Normalising divides by std, so a zero there is refused along with NaN and infinity.
  const bool norm_ok = std::all_of(request.mean.begin(), request.mean.end(), [](float v) { return std::isfinite(v); }) &&
                       std::all_of(request.std.begin(), request.std.end(), [](float v) { return std::isfinite(v) && v != 0.f; });
  if (!norm_ok) throw Error("the normalisation (mean and std) isn't valid");

  const infer::OnnxIo io = infer::check_onnx_model(onnx_file);
  const bool dynamic_batch = check_classifier_io(io, request.classes.size(), request.resolution);

  const fs::path folder = models_dir / request.id;
  // A folder with a valid record may be replaced, so importing again under the same id works.
  // Without such a record the content is taken as the user's own and the import stops.
  if (exists_no_follow(folder) && !read_installed_record(models_dir, request.id)) {
    throw Error(fmt::format("{} already holds a model you made or copied there; choose another name", display_path(folder)));
  }
  // Written into the marked ".{id}.partial"; the old folder goes as a whole only once the copy opens.
  FolderSwap swap(folder, SwapKind::Whole);
  const fs::path& work = swap.work();
  write_import_folder(onnx_file, work, io, request, dynamic_batch, source);
  // A model that keeps its weights under other names than the two copied would arrive
  // without them: the copy must open on its own before it replaces anything.
  try {
    infer::check_onnx_model(work / "model.onnx");
  } catch (const std::exception& e) {
    const std::string name = onnx_file.filename().string();
    throw Error(fmt::format("{} keeps data in files the import can't bring along (only {}_data and {}.data beside "
                            "it are copied); save the model with its data inside it or in one of those",
                            display_path(onnx_file), name, name),
                e);
  }
  // Must stay the last step that can change the target: an error thrown above leaves the function
  // before the commit.
  swap.commit();
  return folder;
}

}  // namespace zorq::models

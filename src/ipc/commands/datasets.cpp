// The dataset view's commands: opening a dataset, its pictures and thumbnails, picture folders
// under a folder parameter, and the label, verdict, class and removal edits.
#include <algorithm>
#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "datasets/collect.h"
#include "datasets/dataset.h"
#include "datasets/labels.h"
#include "imaging/preview.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/commands/thumbnails.h"
#include "ipc/data_url.h"
#include "media/picture_writer.h"
#include "media/pictures.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// Dataset pictures are camera frames; anything larger is no picture of a dataset.
constexpr uint64_t PICTURE_LIMIT = 1ull << 30;

// A view without a copy: the string behind it must outlive the span.
std::span<const uint8_t> as_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The three bytes of "Man" with the type image/png give "data:image/png;base64,TWFu".
std::string data_url(std::string_view mime, std::span<const uint8_t> bytes) {
  return fmt::format("data:{};base64,{}", mime, base64_encode(bytes));
}

// `id` followed by the label record's fields, as the record's own file writes them.
Json entry_json(std::string_view id, const datasets::dataset::Record& record) {
  // The fields come from parsing the text that record_text writes, so a field added there shows up
  // in replies without a change here. "id" is set first, which means a record field of that name
  // would replace it.
  Json j = Json::object();
  j["id"] = std::string(id);
  Json fields = Json::parse(datasets::record_text(record));
  for (auto& [key, value] : fields.items()) j[key] = std::move(value);
  return j;
}

// Only the six ASCII whitespace characters are cut, and only at the ends: " a b\n" becomes "a b",
// and a text of nothing but whitespace becomes empty.
std::string trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// ---- browsing ----

Json dataset_open(const Args& args, CommandContext& ctx) {
  const std::string folder = args.text("folder");
  const auto project_path = args.opt_text("projectPath");
  const fs::path dir = ctx.state.project_roots(project_path).project / folder;
  std::error_code ec;
  // The overload with an error code does not throw for a failed query, so an unreadable path and a
  // missing folder both end in the message below.
  const auto status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) {
    throw Error(fmt::format("{} doesn't exist yet; run the graph to start collecting, or import labelled pictures",
                            display_path(dir)));
  }
  const auto manifest = datasets::read_dataset_manifest(dir);
  const auto opened = datasets::open_dataset(dir);
  Json j = Json::object();
  j["dir"] = path_json(dir);
  j["created"] = manifest.created;
  j["classes"] = manifest.classes;
  Json entries = Json::array();
  for (const auto& e : opened.entries) entries.push_back(entry_json(e.id, e.record));
  j["entries"] = std::move(entries);
  j["damaged"] = opened.damaged;
  return j;
}

// Here `dir` is used as sent, without joining it to a project. The "dir" in the reply of
// dataset_open is already joined, so that is the value to pass to this command and to the others
// that take `dir`.
Json dataset_thumbnail(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const std::string id = args.text("id");
  return jpeg_data_url(datasets::dataset_thumbnail_bytes(dir, id));
}

Json dataset_image(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const std::string id = args.text("id");
  const fs::path file = datasets::dataset_picture_path(dir, id);
  std::string bytes;
  try {
    bytes = read_file_bytes(file, PICTURE_LIMIT);
  } catch (const std::exception& e) {
    // Rethrown with the file's path in front, so the message says which picture failed.
    throw Error(fmt::format("cannot read {}: {}", display_path(file), error_text(e)));
  }
  const auto b = as_bytes(bytes);
  // The leading bytes choose the type, not the file's extension. The length is tested before any
  // byte is indexed, so a file of fewer bytes falls through. PNG and JPEG files go out byte for
  // byte, without a decode.
  if (b.size() >= 4 && b[0] == 137 && b[1] == 80 && b[2] == 78 && b[3] == 71) return data_url("image/png", b);
  if (b.size() >= 2 && b[0] == 255 && b[1] == 216) return data_url("image/jpeg", b);
  // Every other format is decoded from the file again and sent as PNG, at the picture's own width
  // and height.
  const media::Picture8 pic = media::read_picture(file);
  if (pic.width == 0 || pic.height == 0) throw Error(fmt::format("cannot read {}: the picture is empty", display_path(file)));
  return data_url("image/png", media::encode_png(fit_rgb(pic, pic.width, pic.height)));
}

Json folder_pictures(const Args& args, CommandContext& ctx) {
  const std::string folder = args.text("folder");
  const auto project_path = args.opt_text("projectPath");
  const auto thumbs_arg = args.opt_u64("thumbs");
  // Without the trim, a stray space at the end of the parameter would become part of the folder's
  // name.
  const fs::path dir = ctx.state.project_roots(project_path).project / trim(folder);
  const media::PictureListing listing = media::list_picture_files(dir, 5);
  // Four thumbnails when no number is given, eight at the most: 20 gives 8, and 0 gives none. The
  // minimum is taken in 64 bits before narrowing, so a huge number cannot wrap to a small one.
  const size_t n = thumbs_arg ? size_t(std::min<uint64_t>(*thumbs_arg, 8)) : 4;
  Json j = Json::object();
  j["exists"] = listing.exists;
  j["pictures"] = listing.pictures;
  Json first = Json::array();
  for (const auto& p : listing.first) first.push_back(path_json(p));
  j["first"] = std::move(first);
  j["other_files"] = listing.other_files;
  // Always written; it names subfolders only when the folder holds no pictures itself.
  Json below = Json::array();
  if (listing.pictures == 0)
    for (const auto& [rel, count] : listing.below) below.push_back(Json::array({rel, count}));
  j["below"] = std::move(below);
  Json thumbs = Json::array();
  // The listing may name fewer pictures than were asked for. Pictures that are empty or fail to
  // load are skipped without a replacement, so "thumbs" can be shorter than "first" and its
  // positions need not match.
  for (size_t i = 0; i < std::min(n, listing.first.size()); ++i) {
    try {
      const media::Picture8 pic = media::read_picture(listing.first[i]);
      if (pic.width == 0 || pic.height == 0) continue;
      thumbs.push_back(jpeg_data_url(imaging::encode_jpeg(fit_rgb(pic, 160, 120), 80)));
    } catch (const Bug&) {
      // This handler has to stand before the broader one, which would otherwise swallow a Bug as
      // if it were an unreadable picture.
      throw;
    } catch (const std::exception&) {
      // A picture that cannot be shown is left out of the preview.
    }
  }
  j["thumbs"] = std::move(thumbs);
  return j;
}

// ---- labelling ----

// One box object of "boxes": label and corners required, class_id and score optional.
datasets::LabelBox read_box(const Json& v) {
  // Errors here are raised with an empty argument name, because a single box does not know which
  // argument it came from. boxes_arg catches them and adds the key.
  if (!v.is_object()) throw ArgError("", fmt::format("invalid type: {}, expected struct LabelBox", describe_json(v)));
  datasets::LabelBox box;
  // A missing key fails here, while a key holding null is passed on for the reader of its type to
  // judge.
  const auto member = [&](const char* key) -> const Json& {
    auto it = v.find(key);
    if (it == v.end()) throw ArgError("", fmt::format("missing field `{}`", key));
    return *it;
  };
  // Null counts as absent, so {"score": null} leaves the box's score at its default, just as
  // leaving the key out does.
  const auto optional = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() || it->is_null() ? nullptr : &*it;
  };
  box.label = read::text(member("label"));
  if (const Json* c = optional("class_id")) box.class_id = read::u32(*c);
  if (const Json* s = optional("score")) box.score = float(read::number(*s));
  box.x1 = float(read::number(member("x1")));
  box.y1 = float(read::number(member("y1")));
  box.x2 = float(read::number(member("x2")));
  box.y2 = float(read::number(member("y2")));
  return box;
}

// One bad box fails the whole argument, so a caller gets either all the boxes or an error, not a
// shortened list.
std::vector<datasets::LabelBox> boxes_arg(const Args& args, std::string_view key) {
  const Json* v = args.find(key);
  // `fail` has to leave the function by throwing, since `v` is dereferenced right after.
  if (!v) args.fail(key, fmt::format("command {} missing required key {}", args.command(), key));
  try {
    if (!v->is_array()) throw ArgError("", fmt::format("invalid type: {}, expected a sequence", describe_json(*v)));
    std::vector<datasets::LabelBox> out;
    out.reserve(v->size());
    for (const auto& item : *v) out.push_back(read_box(item));
    return out;
  } catch (const ArgError& e) {
    args.fail(key, e.reason());
  }
}

Json dataset_save_labels(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const std::string id = args.text("id");
  // The arguments are all read before the save below, so a malformed box or flag leaves the
  // dataset's files untouched.
  const auto boxes = boxes_arg(args, "boxes");
  const auto verdict = args.opt_text("verdict");
  const bool reviewed = args.boolean("reviewed");
  const auto record = datasets::save_picture_labels(dir, id, boxes, verdict, reviewed);
  // Read after the save, so the classes in the reply are those the manifest holds once the labels
  // are written.
  const auto manifest = datasets::read_dataset_manifest(dir);
  Json j = Json::object();
  j["entry"] = entry_json(id, record);
  j["classes"] = manifest.classes;
  return j;
}

// An absent verdict is passed on as no value rather than as empty text. The reply holds the
// entries the edit returned, in its order, in the same form as those of dataset_open.
Json dataset_set_verdicts(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const auto ids = args.texts("ids");
  const auto verdict = args.opt_text("verdict");
  Json out = Json::array();
  for (const auto& e : datasets::set_picture_verdicts(dir, ids, verdict)) out.push_back(entry_json(e.id, e.record));
  return out;
}

Json dataset_remove(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const auto ids = args.texts("ids");
  return datasets::remove_dataset_pictures(dir, ids);
}

Json dataset_set_classes(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const auto classes = args.texts("classes");
  return datasets::set_dataset_classes(dir, classes);
}

Json dataset_rename_class(const Args& args, CommandContext&) {
  const fs::path dir(args.text("dir"));
  const std::string from = args.text("from");
  const std::string to = args.text("to");
  // Only the `changed` member of the result is replied.
  return datasets::rename_dataset_class(dir, from, to).changed;
}

}  // namespace

// The names are what callers send, so renaming one here breaks them even though the code still
// builds.
void add_dataset_commands(CommandTable& table) {
  table.add("dataset_open", RunsOn::Task, dataset_open);
  table.add("dataset_thumbnail", RunsOn::Task, dataset_thumbnail);
  table.add("dataset_image", RunsOn::Task, dataset_image);
  table.add("folder_pictures", RunsOn::Task, folder_pictures);
  table.add("dataset_save_labels", RunsOn::Task, dataset_save_labels);
  table.add("dataset_set_verdicts", RunsOn::Task, dataset_set_verdicts);
  table.add("dataset_remove", RunsOn::Task, dataset_remove);
  table.add("dataset_set_classes", RunsOn::Task, dataset_set_classes);
  table.add("dataset_rename_class", RunsOn::Task, dataset_rename_class);
}

}  // namespace zorq::ipc

// Read-only commands of the training views: the augmentation preview strip.
#include <algorithm>

#include <fmt/format.h>

#include "core/error.h"
#include "imaging/augment.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/data_url.h"
#include "training/augment_preview.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// The editor asks for a handful; more than this would only make the reply large.
constexpr uint64_t MOST_PREVIEW_TILES = 24;
constexpr uint32_t PREVIEW_TILE_SIZE = 260;

// Strips six ASCII blanks from both ends and keeps those inside: " my set\n" becomes "my set". The
// view just shrinks, so a text of blanks ends up empty and one copy is made at the end.
std::string trim_blanks(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

Json augment_preview(const Args& args, CommandContext& ctx) {
  const std::string source = args.text("source");
  const std::string spec_text = args.text("spec");
  const uint64_t count = args.u64("count");
  const uint64_t seed = args.u64("seed");
  const auto project_path = args.opt_text("projectPath");
  const fs::path project = ctx.state.project_roots(project_path).project;
  // Parsed before the picture's path is built, so a bad spec is refused without opening a picture.
  const imaging::AugmentSpec spec = imaging::parse_augment_spec(spec_text);
  // An absolute source replaces the project folder; an empty one leaves the project folder itself.
  const fs::path path = project / trim_blanks(source);
  // The count is capped, not refused: 100 gives 24, and 5 stays 5. The reply below is built from
  // the tiles that come back, so it does not rely on their number.
  const training::AugmentPreviewPictures made = training::augment_preview_pictures(
      path, spec, std::min(count, MOST_PREVIEW_TILES), seed, PREVIEW_TILE_SIZE);
  Json tiles = Json::array();
  for (const auto& t : made.tiles) {
    Json tile = Json::object();
    tile["image"] = jpeg_data_url(t.image);
    tile["note"] = t.note;
    tiles.push_back(std::move(tile));
  }
  Json j = Json::object();
  // Throws for a path that is not UTF-8, which run_command answers as a "JSON error" rejection.
  j["picture"] = path_json(made.picture);
  j["tiles"] = std::move(tiles);
  return j;
}

}  // namespace

void add_training_view_commands(CommandTable& table) { table.add("augment_preview", RunsOn::Task, augment_preview); }

}  // namespace zorq::ipc

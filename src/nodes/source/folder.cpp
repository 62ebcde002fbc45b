/*
 * Turns the block's parameters into an ImageFolderState and passes it, with a clock, to the
 * playback loop. The factory parses the text parameters first, then fills the picture list from
 * one of two places: the picked names or a listing of the folder. Picking and watching exclude
 * each other. For a watched folder the state also carries the set of pictures already there at the
 * start, so the order of listing, marking as seen and moving matters. Bad settings are thrown as
 * Error while the block is built, before a picture is played.
 */
#include "nodes/source/folder.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "core/error.h"

namespace zorq::nodes {

namespace fs = std::filesystem;

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts at commas, trims each piece, drops leading dots and lowercases, so "jpg, .PNG" gives "jpg"
// and "png". Empty pieces are kept: "jpg,,png" gives three entries, and an empty text gives one
// empty entry, so the result has at least one element.
std::vector<std::string> parse_extensions(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view piece = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    while (!piece.empty() && piece.front() == '.') piece.remove_prefix(1);
    out.push_back(lower_unicode(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Takes one name per line; blank lines are skipped and trim removes the "\r" of Windows line ends.
// Each name is joined to the folder, but by the rules of std::filesystem an absolute name replaces
// the folder. An empty result means that nothing was picked, which the factory takes as "list the
// folder".
std::vector<fs::path> parse_picked(std::string_view text, const fs::path& folder) {
  std::vector<fs::path> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line = trim(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty()) out.push_back(folder / fs::path(std::string(line)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// "auto" and anything that is not a number from 0 to 255 give none.
std::optional<uint8_t> parse_bits(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be used up by the number: "12" gives 12, "12 bit" stops early and gives
  // none, and "300" parses but is over the limit, so the cast to uint8_t can't wrap.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 255) return std::nullopt;
  return uint8_t(value);
}

}  // namespace

// The factory compares the Watch choices as literal text and feeds the "bits" choices to
// parse_bits, so a choice renamed here has to be renamed there too.
NodeSpec source_folder_spec() {
  const std::vector<std::string> picture_types{"jpg", "jpeg", "png", "bmp", "tif", "tiff"};
  return NodeSpec::make("source.folder", NodeCategory::Source, "Image Folder",
                        "Images from a folder, in name order, or new ones as they arrive")
      .output(PortSpec::optional("frames", PortKind::Frame))
      .param(ParamSpec::path("folder", "Folder", "data/images", true))
      .param(ParamSpec::files("files", "Only these images", picture_types)
                 .help("Pick single images (Shift- or Ctrl-click in the dialog); empty = every image in the folder. "
                       "Names are relative to the folder"))
      .param(ParamSpec::text("extensions", "File types", "jpg, jpeg, png, bmp, tif, tiff"))
      .param(ParamSpec::select("watch", "Watch", "off", {"off", "new_files", "all_files"})
                 .help("off: read the folder once. new_files: wait for pictures that arrive while running (a camera "
                       "saving one per part). all_files: the ones already there, then new ones"))
      .param(ParamSpec::boolean("loop", "Loop", false).hot().help("Start again after the last image (watch off)"))
      .param(ParamSpec::number("fps", "Frames per second", 0.0, 0.0, 120.0, 1.0)
                 .hot()
                 .help("0 = as fast as the graph can process"))
      .param(ParamSpec::boolean("full_depth", "Keep 16-bit values", false)
                 .help("16-bit and floating-point pictures (scientific and machine-vision cameras, thermal, depth) "
                       "keep their full values, as gray: Threshold, ROI Statistics, Intensity Profile, Crop and Value "
                       "Window read them exactly; other blocks get them as 8-bit. Off: every picture becomes 8-bit "
                       "here"))
      .param(ParamSpec::select("bits", "Bits used", "auto", {"auto", "10", "12", "14", "16"})
                 .help("How many of the 16 bits the camera fills; sets white when shown as 8-bit. auto: the depth "
                       "each picture's brightest pixel needs"))
      .param(ParamSpec::number("value_gain", "Value = raw \u00d7", 1.0, -1e9, 1e9, 0.0001)
                 .help("Turns raw values into readings, e.g. 0.01 for a thermal camera in centi-kelvin"))
      .param(ParamSpec::number("value_offset", "\u2026 + offset", 0.0, -1e9, 1e9, 0.01)
                 .help("e.g. \u2212273.15 to read kelvin as \u00b0C"))
      .param(ParamSpec::text("value_unit", "Value unit", "").help("e.g. \u00b0C or mm; empty for plain brightness"));
}

runtime::NodeKind source_folder_kind() { return source_folder_kind(media::steady_clock()); }

runtime::NodeKind source_folder_kind(media::Clock& clock) {
  // The lambda holds the clock by reference and reads the folder anew at each build.
  return runtime::NodeKind::make(source_folder_spec(), [&clock](runtime::BuildContext& ctx) {
    return folder_player(source_folder_factory(ctx), clock);
  });
}

ImageFolderState source_folder_factory(const runtime::BuildContext& ctx) {
  const runtime::ParamView& view = ctx.view();
  ImageFolderState state;
  state.folder = ctx.path_param("folder");
  state.extensions = parse_extensions(view.text("extensions"));
  const std::string& watch = view.text("watch");
  const std::vector<fs::path> picked = parse_picked(view.text("files"), state.folder);

  // Picked pictures keep the order and the repeats of the list, and the file types parameter isn't
  // applied to them.
  if (!picked.empty()) {
    if (watch != "off")
      throw Error("\"Only these images\" and Watch can't be combined: clear the picked images or set Watch to off");
    std::vector<std::string> missing;
    for (const fs::path& p : picked) {
      std::error_code ec;
      // The error_code overload doesn't throw, so a path that can't be examined counts as missing
      // and the loop goes on to gather the full list for one message.
      if (!fs::is_regular_file(p, ec)) missing.push_back(display_path(p));
    }
    if (!missing.empty())
      throw Error(fmt::format("{} of the picked images no longer {}: {}", missing.size(),
                              missing.size() == 1 ? "exists" : "exist", fmt::join(missing, ", ")));
    state.pictures = picked;
  } else {
    // A watched folder may not exist before its first picture arrives, so it is created before the
    // listing. With watch off nothing is created, and an empty listing is an error.
    if (watch != "off") {
      context_cannot_create(state.folder, [&] {
        std::error_code ec;
        fs::create_directories(state.folder, ec);
        if (ec) throw Error(ec.message());
      });
    }
    std::vector<fs::path> listing = list_folder_pictures(state.folder, state.extensions);
    if (watch == "off" && listing.empty())
      throw Error(fmt::format("no {} images in {}", fmt::join(state.extensions, "/"), display_path(state.folder)));
    if (watch == "new_files") {
      // Only marked as seen: the picture list stays empty, so what is already there isn't queued
      // for playing.
      state.seen.emplace(listing.begin(), listing.end());
    } else if (watch == "all_files") {
      // The paths are copied into the seen set before the next line moves the listing away; the
      // other way round the set would be filled from a moved-from vector.
      state.seen.emplace(listing.begin(), listing.end());
      state.pictures = std::move(listing);
    } else {
      state.pictures = std::move(listing);
    }
  }

  // Bits, gain, offset and unit are read only when full depth is on; otherwise the depth settings
  // stay as the state was constructed.
  if (view.boolean("full_depth")) {
    DepthSettings depth;
    depth.bits = parse_bits(view.text("bits"));
    depth.gain = view.number("value_gain");
    depth.offset = view.number("value_offset");
    depth.unit = share_text(std::string(trim(view.text("value_unit"))));
    state.depth = std::move(depth);
  }
  // Loop and fps are declared hot and aren't read here; the parameters travel with the state
  // instead.
  state.params = ctx.params;
  return state;
}

}  // namespace zorq::nodes

/*
 * Works out how a folder of pictures is arranged and lists each picture with its label, split and
 * product. scan_dataset steps down through wrapper folders, then tries a VisA split file, the
 * MVTec AD folder shape and finally a walk that judges pictures by the names of their folders. The
 * three readers fill the same DatasetScan, and a Fence built on the root keeps links from leading
 * them outside it. The summary and selection functions work from that scan alone and do not go
 * back to the disk.
 */
#include "datasets/layouts.h"

#include <algorithm>
#include <cstdint>
#include <map>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"
#include "media/pictures.h"

namespace zorq::datasets {

namespace fs = std::filesystem;

namespace {

// How many wrapper folders descend may step through.
constexpr size_t kMaxDescents = 3;
// How many folder names may lie between the root and a picture in the folder walk.
constexpr size_t kMaxFolderDepth = 8;

std::string file_name_text(const fs::path& p) { return lossy_utf8(p.filename().string()); }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Case is ignored for ASCII letters alone; other characters must agree byte for byte.
bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// Code points of UTF-8 text; each invalid byte reads as U+FFFD.
std::vector<uint32_t> code_points(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b = uint8_t(s[i]);
    // The lead byte's high bits give the sequence length; 0 marks a byte that cannot start one,
    // such as a stray continuation byte.
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // The length is checked against the end of the text before the sequence is read. Moving on by
    // one byte after a failure lets decoding resume at the next valid character.
    if (len == 0 || i + len > s.size() || !valid_utf8(s.substr(i, len))) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // The lead byte gives its low bits and each following byte six more: E2 82 AC starts as 0x2,
    // becomes 0x82 and ends as 0x20AC.
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (uint8_t(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

uint32_t fold_ascii(uint32_t c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

// Greedy with a return to the last "*": the same answer as trying every remainder, without
// the exponential time a pattern of many stars would take.
bool matches(const std::vector<uint32_t>& p, const std::vector<uint32_t>& n) {
  // `star` is the position of the last "*" seen and `mark` the place in the name where the text
  // after that star is being tried. For "*ab" against "aab", the first try fails at the second
  // "a"; `mark` moves to 1, the pattern goes back to just after the star, and "ab" fits.
  size_t pi = 0, ni = 0, star = SIZE_MAX, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // A star starts out matching nothing; each later mismatch makes it take one more character.
      star = pi++;
      mark = ni;
    } else if (pi < p.size() && (p[pi] == '?' || fold_ascii(p[pi]) == fold_ascii(n[ni]))) {
      ++pi;
      ++ni;
    } else if (star != SIZE_MAX) {
      pi = star + 1;
      ni = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // The name is used up, so what is left of the pattern must have been stars. An empty pattern
  // matches just the empty name.
  return pi == p.size();
}

// Returns at least one piece, and empty pieces are kept: "a,,b" gives three. read_visa depends on
// that, because cells are found by position.
std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// The fallback steps in when the whole text is blank. Text such as "," is not blank, so it gives
// an empty list, which matches no folder. Patterns are lower-cased here, so names must be
// lower-cased before they are compared with them.
std::vector<std::string> pattern_list(std::string_view text, std::string_view fallback) {
  if (trim_unicode(text).empty()) text = fallback;
  std::vector<std::string> out;
  for (const std::string& piece : split_commas(text)) {
    std::string p = lower_unicode(trim_unicode(piece));
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

// The entries of a folder in listing order; unreadable entries left out. Error when the
// folder itself cannot be listed.
std::vector<fs::directory_entry> entries_of(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::directory_entry> out;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      ec.clear();
      break;
    }
    out.push_back(*it);
  }
  return out;
}

// Follows links, and reads an error as "not a folder".
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool is_link(const fs::directory_entry& e) {
  std::error_code ec;
  return e.is_symlink(ec);
}

// Whether `inner` is `outer` or lies below it; both canonical.
bool within(const fs::path& outer, const fs::path& inner) {
  // Compares whole components, so "/data/set2" does not count as lying in "/data/set", as a plain
  // prefix test would have it.
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

// The dataset's folder as the file system resolves it: a symbolic link may only lead to a
// place inside it, so a link to "/" or to a folder above never widens what a scan lists.
class Fence {
 public:
  // The root is resolved once. If that fails, root_ stays empty and every path that has to be
  // resolved is refused.
  explicit Fence(const fs::path& root) {
    std::error_code ec;
    root_ = fs::canonical(root, ec);
    if (ec) root_.clear();
  }
  // Resolves every link on the way; a path that cannot be resolved is outside.
  bool holds(const fs::path& p) const {
    if (root_.empty()) return false;
    std::error_code ec;
    const fs::path real = fs::canonical(p, ec);
    return !ec && within(root_, real);
  }
  // Entries of an already fenced folder: only a link can lead out.
  bool holds(const fs::directory_entry& e) const { return !is_link(e) || holds(e.path()); }

 private:
  // Canonical, as `within` requires; empty when the root could not be resolved.
  fs::path root_;
};

// A file (links followed) that `is_picture_file` accepts.
bool is_picture_entry(const fs::directory_entry& e) {
  std::error_code ec;
  return media::is_picture_file(e.path()) && e.is_regular_file(ec);
}

// Sorting makes the result independent of the order in which the file system lists entries. An
// unreadable folder gives an empty list.
std::vector<fs::path> sorted_pictures(const fs::path& folder, const Fence& fence) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : entries_of(folder, ec))
    if (is_picture_entry(e) && fence.holds(e)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Skips folders that merely wrap the dataset: if "set" holds only "set_v1", which holds "train"
// and "test", the result is "set/set_v1". Other files, such as a readme, do not stop the descent;
// a picture or a second folder does.
fs::path descend(const fs::path& folder) {
  // Built on the starting folder and not on each step's, so a link met further down still has to
  // stay inside what the caller named.
  const Fence fence(folder);
  fs::path root = folder;
  for (size_t step = 0; step < kMaxDescents; ++step) {
    std::error_code ec;
    const auto entries = entries_of(root, ec);
    if (ec) break;
    std::optional<fs::directory_entry> only;
    size_t folders = 0;
    bool picture = false;
    for (const auto& e : entries) {
      std::error_code dec;
      if (e.is_directory(dec)) {
        ++folders;
        only = e;
      } else if (is_picture_entry(e)) {
        picture = true;
      }
    }
    // The folder count is tested before `only` is dereferenced, as it is empty when no folder was
    // found.
    if (picture || folders != 1 || !fence.holds(*only)) break;
    root = only->path();
  }
  return root;
}

// ---- VisA ----

std::optional<fs::path> visa_split_file(const fs::path& root) {
  // "1cls.csv" wins; otherwise the first ".csv" by path is taken, so the choice does not depend on
  // listing order. Without a "split_csv" folder there is nothing to list and the result is none.
  const fs::path dir = root / "split_csv";
  std::error_code ec;
  if (fs::is_regular_file(dir / "1cls.csv", ec)) return dir / "1cls.csv";
  ec.clear();
  std::vector<fs::path> csvs;
  for (const auto& e : entries_of(dir, ec))
    if (e.path().extension().string() == ".csv") csvs.push_back(e.path());
  if (csvs.empty()) return std::nullopt;
  return *std::min_element(csvs.begin(), csvs.end());
}

std::vector<std::string> cells_of(std::string_view line) {
  std::vector<std::string> out;
  for (const std::string& c : split_commas(line)) out.emplace_back(trim_unicode(c));
  return out;
}

// The image cell as a path under `root`: pieces cut at "/" and "\", none of them "." or ".."
// and none that a platform would read as a root or drive. None for anything else.
std::optional<fs::path> image_under(const fs::path& root, std::string_view cell) {
  // Empty pieces are skipped, so a leading "/" does not make the path absolute: "/a/b.jpg" becomes
  // "a/b.jpg" below `root`. The result is only text; read_visa still checks the file and where its
  // links lead.
  fs::path out = root;
  size_t start = 0;
  bool any = false;
  while (start <= cell.size()) {
    const size_t cut = cell.find_first_of("/\\", start);
    const std::string_view piece = cell.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (!piece.empty()) {
      if (piece == "." || piece == ".." || piece.find(':') != std::string_view::npos) return std::nullopt;
      const fs::path p{std::string(piece)};
      // Appending a path that has a root would replace `out` instead of extending it.
      if (p.has_root_path()) return std::nullopt;
      out /= p;
      any = true;
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  // A cell of separators alone would otherwise stand for the root folder.
  if (!any) return std::nullopt;
  return out;
}

// Columns are found by their header names, so their order is free. Rows without a usable picture
// are skipped, and an Error follows if that leaves none.
DatasetScan read_visa(const fs::path& root, const fs::path& split_file) {
  const std::string bytes = read_text_file(split_file);
  const std::string_view text = skip_bom(bytes);
  if (!valid_utf8(text))
    throw Error("cannot read " + display_path(split_file), Error("stream did not contain valid UTF-8"));

  std::vector<std::string_view> lines;
  size_t start = 0;
  // The "<=" gives an empty text one empty line, so lines.front() below exists.
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }

  std::vector<std::string> header = cells_of(lines.front());
  // column() compares exactly, so lower-casing the header is what lets "Object" or "IMAGE" be
  // found.
  for (auto& h : header) h = lower_unicode(h);
  const auto column = [&](std::string_view name) -> std::optional<size_t> {
    const auto it = std::find(header.begin(), header.end(), name);
    if (it == header.end()) return std::nullopt;
    return size_t(it - header.begin());
  };
  const auto object = column("object"), split = column("split"), label = column("label"), image = column("image");
  if (!object || !split || !label || !image)
    throw Error(fmt::format("{} doesn't have VisA's columns (object, split, label, image)", display_path(split_file)));

  const Fence fence(root);
  DatasetScan scan;
  scan.root = root;
  scan.layout = DatasetLayout::VisA;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> row = cells_of(lines[i]);
    // A row may be shorter than the header; a missing cell is a null pointer, not a read past the
    // end.
    const auto cell = [&](size_t col) -> const std::string* { return col < row.size() ? &row[col] : nullptr; };
    const std::string* img = cell(*image);
    // Blank lines end here too, as they hold no image cell or an empty one.
    if (!img || img->empty()) continue;
    const std::optional<fs::path> path = image_under(root, *img);
    std::error_code ec;
    // The path must exist before it is dereferenced. is_regular_file follows links, so the fence
    // then makes sure that the real file lies in the dataset.
    if (!path || !fs::is_regular_file(*path, ec) || !fence.holds(*path)) continue;
    DatasetPicture pic;
    pic.path = *path;
    if (const std::string* o = cell(*object)) pic.product = *o;
    const std::string* l = cell(*label);
    // Anything but "normal" is Bad, including a missing or empty label cell.
    pic.label = l && equals_ascii_nocase(*l, "normal") ? PictureLabel::Good : PictureLabel::Bad;
    const std::string s = cell(*split) ? lower_unicode(*cell(*split)) : std::string();
    // "val" is counted as Test; an absent or unknown value leaves the picture Unsplit.
    pic.split = s == "train" ? PictureSplit::Train : (s == "test" || s == "val") ? PictureSplit::Test : PictureSplit::Unsplit;
    scan.pictures.push_back(std::move(pic));
  }
  if (scan.pictures.empty())
    throw Error(fmt::format("{} lists no pictures that exist under {}", display_path(split_file), display_path(root)));
  // Kept relative to the root with "/" separators, for example "split_csv/1cls.csv".
  std::string from = lossy_utf8(split_file.lexically_relative(root).string());
  std::replace(from.begin(), from.end(), '\\', '/');
  scan.split_from = std::move(from);
  return scan;
}

// ---- MVTec AD ----

bool is_mvtec_object(const fs::path& p, const Fence& fence) {
  // Both "train/good" and "test" must exist and stay within the fence. Folders such as
  // "ground_truth" are not required.
  return is_dir(p / "train" / "good") && is_dir(p / "test") && fence.holds(p / "train" / "good") &&
         fence.holds(p / "test");
}

void read_mvtec_object(const fs::path& object, const std::string& product, const Fence& fence,
                       std::vector<DatasetPicture>& out) {
  // Under "train" just "good" is read, so other folders there add no pictures.
  for (fs::path& p : sorted_pictures(object / "train" / "good", fence))
    out.push_back({std::move(p), product, PictureLabel::Good, PictureSplit::Train});
  // Each folder below "test" is a kind: "good" in any case is Good, and any other name, say
  // "scratch", is taken as a defect and makes its pictures Bad.
  for (const fs::path& kind : list_dir_sorted(object / "test")) {
    if (!is_dir(kind) || !fence.holds(kind)) continue;
    const PictureLabel label = equals_ascii_nocase(file_name_text(kind), "good") ? PictureLabel::Good : PictureLabel::Bad;
    for (fs::path& p : sorted_pictures(kind, fence)) out.push_back({std::move(p), product, label, PictureSplit::Test});
  }
}

std::optional<DatasetScan> read_mvtec(const fs::path& root) {
  const Fence fence(root);
  std::vector<std::pair<fs::path, std::string>> objects;
  // The root may be a single object, whose product name stays empty; otherwise each child folder
  // of the right shape is a product named after itself.
  if (is_mvtec_object(root, fence)) {
    objects.emplace_back(root, std::string());
  } else {
    for (const fs::path& p : list_dir_sorted(root))
      if (is_mvtec_object(p, fence) && fence.holds(p)) objects.emplace_back(p, file_name_text(p));
  }
  // None tells scan_dataset to go on to the folder walk.
  if (objects.empty()) return std::nullopt;
  DatasetScan scan;
  scan.root = root;
  scan.layout = DatasetLayout::MvtecAd;
  scan.split_from = "train/test folders";
  for (const auto& [path, product] : objects) read_mvtec_object(path, product, fence, scan.pictures);
  return scan;
}

// ---- folders named good / bad ----

bool matches_any(const std::vector<std::string>& patterns, std::string_view name) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return wildcard_match(p, name); });
}

// Leaves out hidden folders and those that by name hold annotations instead of photographs. "mask"
// counts anywhere in the name, so "Masks_v2" is skipped as well.
bool skipped_folder(const std::string& name) {
  if (name.starts_with('.')) return true;
  const std::string lower = lower_unicode(name);
  return lower == "gt" || lower == "labels" || lower == "groundtruth" || lower == "ground_truth" ||
         lower == "annotations" || lower.find("mask") != std::string::npos;
}

// `names` runs from the root's child down to the picture's own folder. With "good" among the good
// patterns, bottle/train/good gives product "bottle", split Train and label Good. A part that no
// folder settles keeps its initial value.
DatasetPicture folder_picture(fs::path path, const std::vector<std::string>& names, const FolderNames& patterns) {
  DatasetPicture pic;
  pic.path = std::move(path);
  std::vector<std::string> lower;
  for (const auto& n : names) lower.push_back(lower_unicode(n));
  // Goes from the innermost folder outwards, so the name nearest the picture decides. Within one
  // folder the good patterns are tried before the bad ones.
  for (size_t i = names.size(); i-- > 0;) {
    if (matches_any(patterns.good, lower[i])) {
      pic.label = PictureLabel::Good;
      break;
    }
    if (matches_any(patterns.bad, lower[i])) {
      pic.label = PictureLabel::Bad;
      break;
    }
  }
  for (size_t i = names.size(); i-- > 0;) {
    const PictureSplit s = split_of_folder(names[i]);
    if (s != PictureSplit::Unsplit) {
      pic.split = s;
      break;
    }
  }
  // Goes the other way: the outermost folder that names neither a label nor a split is the
  // product.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!matches_any(patterns.good, lower[i]) && !matches_any(patterns.bad, lower[i]) &&
        split_of_folder(names[i]) == PictureSplit::Unsplit) {
      pic.product = names[i];
      break;
    }
  }
  return pic;
}

// One folder waiting to be read. `names` leaves the root out and `chain` includes it, so `chain`
// is longer by one.
struct WalkFolder {
  fs::path path;
  std::vector<std::string> names;
  std::vector<fs::path> chain;  // the folders walked from the root down to this one
  bool via_link = false;        // a symbolic link was crossed on the way
};

// Whether `folder`, about to be entered, is one of the folders already on its way down.
bool closes_cycle(const fs::path& folder, const std::vector<fs::path>& chain) {
  // Compares the folders themselves and not their paths, so one reached through a link under
  // another name is recognised. A failed comparison counts as different.
  return std::any_of(chain.begin(), chain.end(), [&](const fs::path& f) {
    std::error_code ec;
    return fs::equivalent(folder, f, ec) && !ec;
  });
}

DatasetScan read_folders(const fs::path& root, const FolderNames& patterns) {
  const Fence fence(root);
  DatasetScan scan;
  scan.root = root;
  scan.layout = DatasetLayout::Folders;
  // Pending folders wait on a stack instead of in recursive calls. The order of the walk has no
  // meaning, as the pictures are sorted at the end.
  std::vector<WalkFolder> stack{{root, {}, {root}, false}};
  while (!stack.empty()) {
    WalkFolder folder = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    for (const auto& e : entries_of(folder.path, ec)) {
      const std::string name = file_name_text(e.path());
      std::error_code dec;
      if (e.is_directory(dec)) {
        // The root has no names, so a folder eight levels down is still read while its sub-folders
        // are not.
        if (folder.names.size() >= kMaxFolderDepth || skipped_folder(name) || is_dataset_thumbnail_folder(e.path()))
          continue;
        const bool link = is_link(e);
        if (link && !fence.holds(e.path())) continue;
        // Without links a folder cannot contain itself, so the check is spared until one is
        // crossed. After that, plain folders need it too: if "m" links to "d/p" and "d/p/l" links
        // to "d", the walk goes m, m/l, then the plain folder m/l/p, which is "m" again.
        if ((link || folder.via_link) && closes_cycle(e.path(), folder.chain)) continue;
        WalkFolder next{e.path(), folder.names, folder.chain, folder.via_link || link};
        next.names.push_back(name);
        next.chain.push_back(e.path());
        stack.push_back(std::move(next));
      } else if (media::is_picture_file(e.path()) && fence.holds(e)) {
        scan.pictures.push_back(folder_picture(e.path(), folder.names, patterns));
      }
    }
  }
  if (scan.pictures.empty())
    throw Error(fmt::format("no pictures in {} or the folders below it", display_path(root)));
  std::sort(scan.pictures.begin(), scan.pictures.end(),
            [](const DatasetPicture& a, const DatasetPicture& b) { return a.path < b.path; });
  // A product shared by all pictures tells nothing apart, so it is cleared; a wrapper folder
  // "photos" does not turn into a product name.
  const std::string& first = scan.pictures.front().product;
  if (std::all_of(scan.pictures.begin(), scan.pictures.end(), [&](const auto& p) { return p.product == first; }))
    for (auto& p : scan.pictures) p.product.clear();
  if (std::any_of(scan.pictures.begin(), scan.pictures.end(),
                  [](const auto& p) { return p.split != PictureSplit::Unsplit; }))
    scan.split_from = "train/test folders";
  return scan;
}

}  // namespace

std::string_view layout_kind(DatasetLayout layout) noexcept {
  switch (layout) {
    case DatasetLayout::VisA: return "visa";
    case DatasetLayout::MvtecAd: return "mvtec";
    case DatasetLayout::Folders: break;
  }
  return "folders";
}

std::string_view layout_label(DatasetLayout layout) noexcept {
  switch (layout) {
    case DatasetLayout::VisA: return "VisA";
    case DatasetLayout::MvtecAd: return "MVTec AD";
    case DatasetLayout::Folders: break;
  }
  return "folders";
}

// Each list falls back by itself, so a caller can give good names and leave the bad ones blank.
FolderNames folder_names(std::string_view good, std::string_view bad) {
  return {pattern_list(good, DEFAULT_GOOD_NAMES), pattern_list(bad, DEFAULT_BAD_NAMES)};
}

FolderNames default_folder_names() { return folder_names("", ""); }

// Works on code points, so "?" stands for one whole character such as "é" and not one byte. Case
// is folded for ASCII alone; callers lower-case other letters beforehand.
bool wildcard_match(std::string_view pattern, std::string_view name) {
  return matches(code_points(pattern), code_points(name));
}

// The whole name has to match: "Training" is Train, but "train_images" is Unsplit.
PictureSplit split_of_folder(std::string_view name) {
  const std::string n = lower_unicode(name);
  if (n == "train" || n == "training") return PictureSplit::Train;
  if (n == "val" || n == "valid" || n == "validation" || n == "test" || n == "testing") return PictureSplit::Test;
  return PictureSplit::Unsplit;
}

// A folder that cannot be listed gives an empty list, the same as an empty one.
std::vector<fs::path> list_dir_sorted(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> out;
  for (const auto& e : entries_of(folder, ec)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// The name alone is not enough: "thumbs" counts when "dataset.json" lies beside it, so a folder of
// that name elsewhere is still scanned.
bool is_dataset_thumbnail_folder(const fs::path& folder) {
  std::error_code ec;
  return folder.filename() == "thumbs" && fs::is_regular_file(folder.parent_path() / "dataset.json", ec);
}

// Layouts are tried from the most specific to the most general. `names` matters to the last reader
// alone; the other two take labels from the split file or from fixed folder names.
DatasetScan scan_dataset(const fs::path& folder, const FolderNames& names) {
  if (!is_dir(folder)) throw Error(fmt::format("{} is not a folder", display_path(folder)));
  const fs::path root = descend(folder);
  // A split file that leads out of the dataset is taken as no split file.
  if (const auto split_file = visa_split_file(root); split_file && Fence(root).holds(*split_file))
    return read_visa(root, *split_file);
  if (auto mvtec = read_mvtec(root)) return std::move(*mvtec);
  // Accepts any arrangement, and throws when it finds no picture at all.
  return read_folders(root, names);
}

DatasetSummary summarize_dataset(const DatasetScan& scan) {
  // The map creates a product's counters on first use and keeps the products sorted by name.
  std::map<std::string, ProductCounts> by_name;
  for (const DatasetPicture& p : scan.pictures) {
    ProductCounts& c = by_name[p.product];
    const bool good = p.label == PictureLabel::Good, bad = p.label == PictureLabel::Bad;
    switch (p.split) {
      // The conditional picks the counter itself, and ++ then raises it. Each picture raises
      // exactly one of the nine counters, so together they add up to `pictures`.
      case PictureSplit::Train: ++(good ? c.train_good : bad ? c.train_bad : c.train_unlabelled); break;
      case PictureSplit::Test: ++(good ? c.test_good : bad ? c.test_bad : c.test_unlabelled); break;
      case PictureSplit::Unsplit: ++(good ? c.good : bad ? c.bad : c.unlabelled); break;
    }
  }
  DatasetSummary s;
  s.kind = layout_kind(scan.layout);
  s.label = layout_label(scan.layout);
  s.root = display_path(scan.root);
  s.split_from = scan.split_from;
  s.pictures = scan.pictures.size();
  for (auto& [name, counts] : by_name) {
    counts.name = name;
    s.products.push_back(std::move(counts));
  }
  return s;
}

Json summary_json(const DatasetSummary& summary) {
  Json products = Json::array();
  for (const ProductCounts& c : summary.products)
    products.push_back({{"name", c.name}, {"train_good", c.train_good}, {"train_bad", c.train_bad},
                        {"test_good", c.test_good}, {"test_bad", c.test_bad}, {"good", c.good}, {"bad", c.bad},
                        {"unlabelled", c.unlabelled}, {"train_unlabelled", c.train_unlabelled},
                        {"test_unlabelled", c.test_unlabelled}});
  // The key "split_from" is written even without a split, with null as its value.
  return Json{{"kind", summary.kind},
              {"label", summary.label},
              {"root", summary.root},
              {"split_from", summary.split_from ? Json(*summary.split_from) : Json(nullptr)},
              {"pictures", summary.pictures},
              {"products", std::move(products)}};
}

// An empty optional or an empty product list means no filter on that point. The result points into
// `pictures`, so that vector has to outlive it and stay unchanged.
std::vector<const DatasetPicture*> matching_pictures(const std::vector<DatasetPicture>& pictures,
                                                     std::optional<PictureSplit> split,
                                                     std::optional<PictureLabel> label,
                                                     const std::vector<std::string>& products) {
  std::vector<const DatasetPicture*> out;
  for (const DatasetPicture& p : pictures) {
    if (split && p.split != *split) continue;
    if (label && p.label != *label) continue;
    if (!products.empty() && std::none_of(products.begin(), products.end(),
                                          [&](const std::string& n) { return equals_ascii_nocase(n, p.product); }))
      continue;
    out.push_back(&p);
  }
  return out;
}

std::vector<std::pair<std::string, std::vector<fs::path>>> pictures_by_product(const DatasetScan& scan,
                                                                               const std::vector<std::string>& products) {
  // Decided over the whole scan, before products are filtered. Once any picture is in Train, just
  // the good Train pictures are grouped; with no Train at all, the good pictures of every split
  // are.
  const bool has_train = std::any_of(scan.pictures.begin(), scan.pictures.end(),
                                     [](const auto& p) { return p.split == PictureSplit::Train; });
  std::map<std::string, std::vector<fs::path>> groups;
  for (const DatasetPicture* p : matching_pictures(
           scan.pictures, has_train ? std::optional(PictureSplit::Train) : std::nullopt, PictureLabel::Good, products))
    groups[p->product].push_back(p->path);
  // Moves the path lists out of the map and keeps its order by product name. A product without a
  // matching picture has no group.
  return {std::make_move_iterator(groups.begin()), std::make_move_iterator(groups.end())};
}

}  // namespace zorq::datasets

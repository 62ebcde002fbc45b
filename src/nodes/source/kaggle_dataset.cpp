/*
 * Fetches a dataset when the block runs, chooses pictures from it and plays them with the same
 * loop as a picture folder. Building only turns parameters into a KaggleSource; the download, the
 * directory walk and the choice happen later in the node's run. There the files are narrowed by
 * type and name first, then matched against a scan for good/bad labels. With labels the shared
 * dataset picking decides what plays, without them the narrowed list plays as it is. Progress and
 * the licence go to the log, and a choice that leaves nothing throws Error.
 */
#include "nodes/source/kaggle_dataset.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"
#include "datasets/kaggle_download.h"
#include "datasets/layouts.h"
#include "nodes/source/dataset_folder.h"
#include "nodes/source/playback.h"

namespace zorq::nodes {
namespace fs = std::filesystem;

namespace {

struct KaggleSource {
  std::string owner, dataset;
  std::string subfolder;
  std::string pattern;
  std::vector<std::string> extensions;
  fs::path datasets_dir;
  // 0 means that no version is pinned.
  uint64_t version = 0;
  uint64_t max_bytes = 0;
  std::optional<runtime::KaggleAuth> credentials;
  std::string split, pictures, products;
  datasets::FolderNames folder_names;
  runtime::NodeParams params;

  std::string name() const { return owner + "/" + dataset; }
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
  return out;
}

// The "Folder inside it" text as a folder below the dataset, with "\" read as "/". Joined to
// the dataset folder, a root ("/x", "//srv", "\\srv") or a drive ("C:\x") would replace it
// instead of going into it, and ".." would climb out of it.
std::string dataset_subfolder(std::string_view text) {
  std::string sub(trim_unicode(text));
  std::replace(sub.begin(), sub.end(), '\\', '/');
  // One letter and a colon are enough, so "C:x" is refused as well as "C:/x", while a folder
  // called "ab:c" passes.
  const bool drive = sub.size() >= 2 && sub[1] == ':' && std::isalpha(static_cast<unsigned char>(sub[0]));
  if (sub.starts_with('/') || drive)
    throw Error(fmt::format("the folder inside the dataset must be a folder inside it, not '{}'", trim_unicode(text)));
  // Each part between slashes is compared whole: "a/../b" is refused, but "a..b" and "..." are
  // ordinary names. After a trailing slash the start equals the size, which substr still accepts,
  // and the last part is empty.
  for (size_t start = 0;;) {
    const size_t slash = sub.find('/', start);
    if (sub.substr(start, slash == std::string::npos ? std::string::npos : slash - start) == "..")
      throw Error("the folder inside the dataset can't go up (..)");
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return sub;
}

// Parses the parameters and keeps the results by value, so the source doesn't depend on the build
// context once this returns. The download itself is left to source_kaggle_run.
KaggleSource source_kaggle_factory(const runtime::BuildContext& ctx) {
  const runtime::ParamView& view = ctx.view();
  KaggleSource s;
  const datasets::KaggleRef ref = datasets::parse_kaggle_ref(view.text("dataset"));
  s.owner = ref.owner;
  s.dataset = ref.dataset;
  s.subfolder = dataset_subfolder(view.text("subfolder"));
  // A datasets folder set in the options wins; otherwise it is "datasets" below the project.
  s.datasets_dir = ctx.options().datasets ? *ctx.options().datasets : ctx.options().project / "datasets";
  const int64_t version = view.integer("version");
  // Tested before the cast, since a negative number made unsigned would become a huge version.
  s.version = version < 1 ? 0 : uint64_t(version);
  s.pattern = std::string(trim_unicode(view.text("files")));
  const std::string exts = view.text("extensions");
  for (size_t start = 0;;) {
    const size_t comma = exts.find(',', start);
    std::string_view piece = trim_unicode(std::string_view(exts).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    while (piece.starts_with('.')) piece.remove_prefix(1);
    // Empty pieces are dropped here, so a stray comma adds no empty type and a name ending in a
    // dot, whose extension is empty, can't match.
    if (!piece.empty()) s.extensions.push_back(lower_unicode(piece));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // One GB counts as 1073741824 bytes, so the default of 2.0 gives 2147483648.
  const double bytes = std::floor(view.number("max_gb") * 1073741824.0);
  // The negated test also sends NaN to 0. The upper test comes before the cast because converting
  // a double beyond the range of uint64_t is undefined behaviour; such values become UINT64_MAX.
  s.max_bytes = !(bytes > 0) ? 0 : bytes >= 18446744073709551615.0 ? UINT64_MAX : uint64_t(bytes);
  s.credentials = ctx.options().kaggle_auth;
  s.split = view.text("split");
  s.pictures = view.text("pictures");
  s.products = view.text("products");
  s.folder_names = datasets::folder_names(view.text("good_names"), view.text("bad_names"));
  s.params = ctx.params;
  return s;
}

// Gives the text after the last dot, lowercased and without the dot: "a.tar.GZ" gives "gz". Unlike
// std::filesystem's extension(), ".png" gives "png" rather than nothing. File names needn't be
// valid UTF-8, hence lossy_utf8 before lowercasing.
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return lower_unicode(lossy_utf8(std::string_view(name).substr(dot + 1)));
}

// Sums up file types for the message shown when nothing matches: a.jpg, b.JPG and README give "2
// .jpg, 1 no extension". The map sorts by type, not by count.
std::string census(const std::vector<fs::path>& files) {
  if (files.empty()) return "no files";
  std::map<std::string, size_t> counts;
  for (const fs::path& f : files) {
    const std::string name = f.filename().string();
    counts[name.find('.') == std::string::npos ? "no extension" : "." + extension_of(f)]++;
  }
  std::vector<std::string> parts;
  for (const auto& [ext, n] : counts) parts.push_back(fmt::format("{} {}", n, ext));
  return join(parts, ", ");
}

// Looks for the marks anywhere in the lowercased text, so "CC BY-NC-SA 4.0" is found through
// "by-nc". The answer only adds a note to the log line; it doesn't stop playback.
bool non_commercial(const std::string& licence) {
  const std::string l = lower_unicode(licence);
  for (std::string_view w : {"by-nc", "by nc", "noncommercial", "non-commercial", "-nc"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// Adds the files below one folder to `out`, going down recursively. `seen` has to be the same set
// through the whole walk, as it is what ends a cycle of links.
void walk_into(const fs::path& folder, std::vector<fs::path>& out, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st{};
  // stat follows links, so a folder and a link to it give the same device and inode pair. The pair
  // is stored before going down, so a link back to a parent is turned away. A folder that can't be
  // examined is skipped without an error.
  if (::stat(folder.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory order is unspecified, so the entries are gathered and sorted before going down.
  // Files and folders sort together: a.jpg, b and c.jpg come out as a.jpg, b/1.jpg, c.jpg.
  std::sort(entries.begin(), entries.end());
  for (const fs::path& p : entries) {
    std::error_code e2;
    // is_directory follows links too, so linked folders are walked. Whatever isn't a directory is
    // added, and the caller filters by name.
    if (fs::is_directory(p, e2)) walk_into(p, out, seen);
    else out.push_back(p);
  }
}

void source_kaggle_run(KaggleSource& s, runtime::NodeContext& ctx, media::Clock& clock) {
  const std::string name = s.name();
  ctx.log_info(fmt::format("Opening {}\u2026", name));
  const auto client = datasets::kaggle_client_with_base(datasets::kaggle_api_root(), s.credentials);
  const auto start = std::chrono::steady_clock::now();
  // Blocks until the dataset folder is there. The stop flag goes along so that a stopped run can
  // end the download, and the callback writes progress to the log.
  const auto [folder, info] = datasets::download_kaggle_dataset(
      client, s.owner, s.dataset, s.version, s.datasets_dir, s.max_bytes,
      [&](uint64_t done, std::optional<uint64_t> total) {
        ctx.log_info(download_progress_text(name, start, done, total));
      },
      ctx.shared->stop);

  fs::path play = folder;
  // Joined only when set, because appending an empty path would add a trailing separator.
  if (!s.subfolder.empty()) play = folder / s.subfolder;
  std::error_code ec;
  if (!fs::is_directory(play, ec)) {
    std::vector<std::string> names;
    for (const fs::path& p : datasets::list_dir_entries(folder)) names.push_back(p.filename().string());
    std::sort(names.begin(), names.end());
    throw Error(fmt::format("{} has no folder '{}' (its folders: {})", name, s.subfolder,
                            names.empty() ? "none" : join(names, ", ")));
  }
  std::vector<fs::path> all = walk_files(play);
  // The marker file belongs to the downloader; it is removed before the counts in the error
  // message below are made.
  std::erase_if(all, [](const fs::path& p) { return p.filename() == datasets::kKaggleMarker; });
  const std::string pattern = s.pattern.empty() ? "*" : s.pattern;
  std::vector<fs::path> kept;
  // A file has to pass both the type list and the pattern. The pattern is tested on the file name
  // alone, so folders are chosen with the subfolder parameter. The kept files stay in walk order.
  for (const fs::path& p : all) {
    const std::string ext = extension_of(p);
    if (p.filename().string().find('.') == std::string::npos) continue;
    if (std::find(s.extensions.begin(), s.extensions.end(), ext) == s.extensions.end()) continue;
    if (!datasets::wildcard_match(pattern, p.filename().string())) continue;
    kept.push_back(p);
  }
  if (kept.empty())
    throw Error(fmt::format("no {} pictures matching '{}' in {}{} (it has {})", join(s.extensions, "/"), pattern, name,
                            s.subfolder.empty() ? "" : "/" + s.subfolder, census(all)));

  const std::string licence =
      info.license ? *info.license : fmt::format("licence not stated \u2014 check it on {}", datasets::kKaggleDomain);
  const std::string note = non_commercial(licence) ? " (non-commercial: research and testing only)" : "";
  // True when at least one choice needs labels. It matters only if none are found: playing
  // everything would then ignore what was asked, so the run fails instead.
  const bool filters = s.split != "all" || s.pictures != "all" || !trim_unicode(s.products).empty();

  std::optional<datasets::DatasetScan> scan;
  // A failed scan is treated like a dataset without labels, so its pictures can still play as a
  // plain list if no filter is set.
  try {
    scan = datasets::scan_dataset(play, s.folder_names);
  } catch (const std::exception&) {
    scan.reset();
  }
  // One labelled picture is enough. This is decided on the whole scan, before the type and name
  // filters are applied to it.
  const bool labelled = scan && std::any_of(scan->pictures.begin(), scan->pictures.end(), [](const auto& p) {
                          return p.label != datasets::PictureLabel::Unlabelled;
                        });
  ImageFolderState state;
  if (labelled) {
    // The scan knows nothing of the type list or the pattern, so its pictures are cut down to
    // those kept above. Paths are compared as written, without asking the disk, so the walk and
    // the scan both have to start from `play`.
    const std::set<fs::path> keep(kept.begin(), kept.end());
    std::erase_if(scan->pictures, [&](const datasets::DatasetPicture& p) { return !keep.count(p.path); });
    auto [picked, status] = select_dataset_pictures(*scan, s.split, s.pictures, s.products, s.params);
    ctx.log_info(fmt::format("{}: {} \u00b7 {}{}", name, status, licence, note));
    state = std::move(picked);
  } else {
    if (filters)
      throw Error(fmt::format("{} has no good/bad labels ZORQ recognises, so Split, Pictures and Products can't "
                              "choose; set them back to all, or name the good and bad folders",
                              name));
    ctx.log_info(fmt::format("{}: {} \u00b7 {}{}", name, count_text(kept.size(), "picture", "pictures"), licence, note));
    // Both are the dataset's top folder even when a subfolder is played.
    state.folder = folder;
    state.name_root = folder;
    state.pictures = std::move(kept);
    state.params = s.params;
  }
  source_folder_run(state, ctx, clock);
}

// Holds the source by value and the clock by reference, so the clock has to outlive the node.
class KaggleNode final : public runtime::Node {
 public:
  KaggleNode(KaggleSource source, media::Clock& clock) : source_(std::move(source)), clock_(clock) {}
  void run(runtime::NodeContext& ctx) override { source_kaggle_run(source_, ctx, clock_); }

 private:
  KaggleSource source_;
  media::Clock& clock_;
};

}  // namespace

NodeSpec source_kaggle_spec() {
  NodeSpec spec =
      NodeSpec::make("source.kaggle", NodeCategory::Source, "Kaggle Dataset",
                     "Pictures from a Kaggle dataset, downloaded once and kept")
          .output(PortSpec::optional("frames", PortKind::Frame))
          .param(ParamSpec::text("dataset", "Dataset", "")
                     .placeholder("owner/dataset or https://www.kaggle.com/datasets/owner/dataset")
                     .help("Public datasets need no account; for private ones or ones with rules to accept, add your "
                           "Kaggle API token in \u2699 Settings \u2192 Kaggle"))
          .param(ParamSpec::integer("version", "Version (0 = current)", 0, 0, 100000)
                     .help("0 uses the copy already downloaded (offline), or downloads the current one. Pin a number "
                           "so the pictures never change under you, or to get a newer version"))
          .param(ParamSpec::text("subfolder", "Folder inside it", "")
                     .placeholder("train/images")
                     .help("Only pictures under this folder; empty = the whole dataset"))
          .param(ParamSpec::text("files", "File names", "*").help("Which files, e.g. *_mask.png (* = anything)"))
          .param(ParamSpec::text("extensions", "File types", "jpg, jpeg, png, bmp, tif, tiff"))
          .param(ParamSpec::number("max_gb", "Download at most (GB)", 2.0, 0.01, 500.0, 0.5)
                     .help("Larger datasets are refused rather than filling the disk"));
  // The factory reads split, pictures, products, good_names and bad_names, which this call adds;
  // without it those lookups would have no parameter behind them.
  return dataset_layout_params(std::move(spec))
      .param(ParamSpec::boolean("loop", "Loop", false).hot().help("Start again after the last picture"))
      .param(ParamSpec::number("fps", "Frames per second", 0.0, 0.0, 120.0, 1.0)
                 .hot()
                 .help("0 = as fast as the graph can process"));
}

runtime::NodeKind source_kaggle_kind() { return source_kaggle_kind(media::steady_clock()); }

runtime::NodeKind source_kaggle_kind(media::Clock& clock) {
  return runtime::NodeKind::make(source_kaggle_spec(), [&clock](runtime::BuildContext& ctx) {
    return std::make_unique<KaggleNode>(source_kaggle_factory(ctx), clock);
  });
}

std::string download_progress_text(std::string_view name, std::chrono::steady_clock::time_point start, uint64_t done,
                                   std::optional<uint64_t> total) {
  // With an unknown total there is no share to show, and the elapsed time is left out as well.
  if (!total) return fmt::format("Downloading {}: {}", name, datasets::size_text(done));
  // Real elapsed time, taken from the standard steady clock and not from the clock that paces the
  // node. It is printed in whole seconds.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return fmt::format("Downloading {}: {} of {} ({:.0f} s)", name, datasets::size_text(done),
                     datasets::size_text(*total), secs);
}

// The set starts empty for each call and the top folder enters it first, so a link back to the top
// ends there. A top folder that can't be read gives an empty list.
std::vector<fs::path> walk_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::set<std::pair<dev_t, ino_t>> seen;
  walk_into(folder, out, seen);
  return out;
}

}  // namespace zorq::nodes

/*
 * Turns a labelled dataset folder into a list of pictures to play, each with its product name and
 * its good or bad label. The factory scans the folder, select_dataset_pictures narrows the scan by
 * split, label and product, and the resulting state goes to the folder player together with a
 * clock. Choices that cannot be met throw while the block is built, so an empty list is not handed
 * on. The selection also yields a status line, which the factory logs.
 */
#include "nodes/source/dataset_folder.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"

namespace zorq::nodes {

namespace fs = std::filesystem;
using datasets::DatasetPicture;
using datasets::PictureLabel;
using datasets::PictureSplit;

namespace {

// Folds only A to Z; all other bytes, such as those of accented letters in UTF-8, must match
// exactly. The size test comes first because the comparison would otherwise read past a shorter b.
bool same_ascii_nocase(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The products text cut at commas, pieces trimmed, empty ones dropped, case kept.
std::vector<std::string> chosen_products(std::string_view text) {
  // "Candle, ,cashew," gives "Candle" and "cashew". Text of only blanks and commas gives an empty
  // list, the same as no choice.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

// Adds the choices that select_dataset_pictures understands. The option texts are compared there
// word for word, so a renamed option must change in both places.
NodeSpec dataset_layout_params(NodeSpec spec) {
  return std::move(spec)
      .param(ParamSpec::select("split", "Split", "all", {"all", "test", "train"})
                 .help("The dataset's own split (VisA's split file, MVTec's and other train/test folders). Test = "
                       "pictures a model trained on the training split never saw"))
      .param(ParamSpec::select("pictures", "Pictures", "all", {"all", "good", "bad"})
                 .help("Only good parts, only defective ones, or both"))
      .param(ParamSpec::text("products", "Products", "")
                 .placeholder("all")
                 .help("Comma-separated product names (candle, cashew); empty = every product"))
      .param(ParamSpec::text("good_names", "Good folders are named", std::string(datasets::DEFAULT_GOOD_NAMES))
                 .help("For datasets without a known layout: folder names meaning good parts (* = anything)"))
      .param(ParamSpec::text("bad_names", "Bad folders are named", std::string(datasets::DEFAULT_BAD_NAMES))
                 .help("Folder names meaning defective parts (* = anything)"));
}

NodeSpec source_dataset_spec() {
  NodeSpec spec = NodeSpec::make("source.dataset", NodeCategory::Source, "Dataset Folder",
                                 "Every picture of a labelled dataset, with its product and good/bad: VisA, MVTec AD, "
                                 "or folders named good / bad")
                      .output(PortSpec::optional("frames", PortKind::Frame))
                      .param(ParamSpec::path("folder", "Folder", "datasets/my-dataset", true)
                                 .help("The dataset's folder; its layout is recognised by itself"));
  return dataset_layout_params(std::move(spec))
      .param(ParamSpec::boolean("loop", "Loop", false).hot().help("Start again after the last picture"))
      .param(ParamSpec::number("fps", "Frames per second", 0.0, 0.0, 120.0, 1.0)
                 .hot()
                 .help("0 = as fast as the graph can process"));
}

runtime::NodeKind source_dataset_kind() { return source_dataset_kind(media::steady_clock()); }

// The clock is captured by reference, so it must outlive the returned kind and the players built
// from it.
runtime::NodeKind source_dataset_kind(media::Clock& clock) {
  return runtime::NodeKind::make(source_dataset_spec(), [&clock](runtime::BuildContext& ctx) {
    return folder_player(source_dataset_factory(ctx), clock);
  });
}

// Scanning and selecting both run during the build, so a bad folder or choice fails before any
// frame is sent.
ImageFolderState source_dataset_factory(const runtime::BuildContext& ctx) {
  const runtime::ParamView& view = ctx.view();
  const fs::path folder = ctx.path_param("folder");
  const datasets::FolderNames names = datasets::folder_names(view.text("good_names"), view.text("bad_names"));
  const datasets::DatasetScan scan = datasets::scan_dataset(folder, names);
  auto [state, status] =
      select_dataset_pictures(scan, view.text("split"), view.text("pictures"), view.text("products"), ctx.params);
  ctx.log(runtime::LogLevel::Info, status);
  // The move is written out because a structured binding is not moved from implicitly on return.
  return std::move(state);
}

// Checks the choices in order (split, products, then whether anything is left), so the error names
// the first cause and not just an empty result.
std::pair<ImageFolderState, std::string> select_dataset_pictures(const datasets::DatasetScan& scan,
                                                                 std::string_view split, std::string_view pictures,
                                                                 std::string_view products,
                                                                 runtime::NodeParams params) {
  // Stays empty for "all", and for any text other than the two below, which means no filter.
  std::optional<PictureSplit> split_filter;
  if (split == "test") split_filter = PictureSplit::Test;
  if (split == "train") split_filter = PictureSplit::Train;
  // Asking for a split the dataset does not have is an error of its own. Past this point a set
  // filter also means that split_from has a value, which the status line relies on.
  if (split_filter && !scan.split_from)
    throw Error("this dataset has no train/test split (no split file or train/test folders); set Split to all");

  std::optional<PictureLabel> label_filter;
  if (pictures == "good") label_filter = PictureLabel::Good;
  if (pictures == "bad") label_filter = PictureLabel::Bad;
  const std::vector<std::string> chosen = chosen_products(products);

  const datasets::DatasetSummary summary = datasets::summarize_dataset(scan);
  // Collects every unknown name before throwing, so one message lists them all next to the
  // products that exist.
  std::vector<std::string> missing;
  for (const std::string& name : chosen) {
    // Letter case is ignored, so "Candle" finds a product called "candle".
    if (std::none_of(summary.products.begin(), summary.products.end(),
                     [&](const datasets::ProductCounts& c) { return same_ascii_nocase(c.name, name); }))
      missing.push_back(name);
  }
  if (!missing.empty()) {
    std::vector<std::string> known;
    for (const auto& c : summary.products) known.push_back(c.name);
    throw Error(fmt::format("no product {} in this dataset (it has: {})", fmt::join(missing, ", "), fmt::join(known, ", ")));
  }

  // The result points into scan.pictures, so the scan must stay alive and unchanged until the loop
  // below is done.
  const std::vector<const DatasetPicture*> picked =
      datasets::matching_pictures(scan.pictures, split_filter, label_filter, chosen);
  if (picked.empty())
    throw Error(fmt::format("no pictures match (split {}, {} pictures{})", split, pictures,
                            chosen.empty() ? std::string() : fmt::format(", products {}", fmt::join(chosen, ", "))));

  size_t good = 0, bad = 0, unlabelled = 0;
  // Views into the scan's own names, used only for the count in the status line.
  std::set<std::string_view> product_names;
  ImageFolderState state;
  state.folder = scan.root;
  state.name_root = scan.root;
  state.params = std::move(params);
  // One shared text per distinct value: every frame of a product points at the same one.
  const SharedText good_text = share_text("good"), bad_text = share_text("bad");
  std::map<std::string, SharedText, std::less<>> product_texts;
  for (const DatasetPicture* p : picked) {
    product_names.insert(p->product);
    // Stays unset for a picture without a product, so its frame does not carry an empty name.
    SharedText product;
    if (!p->product.empty()) {
      auto it = product_texts.find(p->product);
      // The text is made when a product is first met and reused afterwards: three candle pictures
      // and one cashew picture make two texts.
      if (it == product_texts.end()) it = product_texts.emplace(p->product, share_text(p->product)).first;
      product = it->second;
    }
    // Stays unset for an unlabelled picture, which is neither good nor bad.
    SharedText truth;
    switch (p->label) {
      case PictureLabel::Good: ++good; truth = good_text; break;
      case PictureLabel::Bad: ++bad; truth = bad_text; break;
      case PictureLabel::Unlabelled: ++unlabelled; break;
    }
    // The two lists run in parallel: attachment i belongs to picture i, so each pass must add
    // exactly one entry to both.
    state.pictures.push_back(p->path);
    state.attachments.emplace_back(std::move(product), std::move(truth));
  }

  std::string status = fmt::format("{} layout \u00b7 {}: {} good, {} bad", datasets::layout_label(scan.layout),
                                   count_text(picked.size(), "picture", "pictures"), good, bad);
  // Added only when there are such pictures, so that the counts sum to the total: 15 pictures may
  // read 10 good, 2 bad, 3 unlabelled.
  if (unlabelled) status += fmt::format(", {} unlabelled", unlabelled);
  if (product_names.size() > 1) status += fmt::format(" \u00b7 {} products", product_names.size());
  if (split_filter) status += fmt::format(" \u00b7 {} split from {}", split, *scan.split_from);
  return {std::move(state), std::move(status)};
}

}  // namespace zorq::nodes

/*
 * Collects the good pictures for anomaly training and runs it, from a labelled dataset or from
 * folders the user ticked. Folder training either pools the pictures into one model or groups them
 * by top-level folder, trains one model per product below the output folder and joins them into a
 * product set. The checks on names and the picture lists come before the first training, because
 * training is the long step. Progress from each training is passed on together with the product it
 * belongs to.
 */
#include "anomaly/product_training.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "anomaly/folder_scan.h"
#include "anomaly/product_set.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"
#include "datasets/dataset.h"
#include "media/pictures.h"

namespace zorq::anomaly {
namespace fs = std::filesystem;

Json ProductProgress::to_json() const {
  Json j = Json::object();
  j["product"] = product;
  j["products"] = products;
  j["name"] = name;
  // Kept in a variable because begin and end must come from the same object. The stage's fields
  // are placed beside the product fields, not nested, and a field with the same key would replace
  // the one set above.
  const Json fields = stage.to_json();
  for (auto it = fields.begin(); it != fields.end(); ++it) j[it.key()] = it.value();
  return j;
}

// Trains on the dataset entries whose verdict is not "ng"; an entry without a verdict counts as
// good.
AnomalyTrainSummary train_anomaly_from_dataset(const fs::path& dataset_dir, const fs::path& backbone_folder,
                                               const std::string& backbone_name, const fs::path& out,
                                               const AnomalyTrainSettings& settings, const AnomalyProgressFn& progress,
                                               const std::atomic<bool>& cancel) {
  const datasets::Dataset ds = datasets::open_dataset(dataset_dir);
  uint64_t skipped_ng = 0;
  std::vector<datasets::DatasetEntry> good;
  for (const auto& e : ds.entries) {
    if (e.record.verdict && *e.record.verdict == "ng")
      ++skipped_ng;
    else
      good.push_back(e);
  }
  // The split is drawn over all good entries, before those without a usable picture path drop out
  // below.
  const std::set<std::string> held = datasets::hold_out_split(dataset_dir, good, settings.split, false).held_ids;
  std::vector<fs::path> paths;
  std::vector<bool> flags;
  for (const auto& e : good) {
    try {
      // The path lookup may throw, and it comes before both push_back calls, so a skipped entry
      // adds to neither list. paths and flags must stay in step, as flags[i] says whether paths[i]
      // is held out.
      paths.push_back(datasets::dataset_picture_path(dataset_dir, e.id));
      flags.push_back(held.count(e.id) > 0);
    } catch (const std::exception& err) {
      logger("zorq_runtime::anomaly")->warn("skipping {}: {}", e.id, err.what());
    }
  }
  if (paths.size() < kMinTrainPictures)
    throw Error(fmt::format("the dataset has {}; at least {} are needed (100–300 work well)",
                            count_text(paths.size(), "good picture", "good pictures"), kMinTrainPictures));
  AnomalyTrainSummary s = train_anomaly_model(paths, flags, display_path(dataset_dir), backbone_folder, backbone_name,
                                              out, settings, progress, cancel);
  s.skipped_ng = skipped_ng;
  // Adds the good entries whose path lookup failed to the count the training returned. With 120
  // entries, 10 of them "ng" and 105 paths, that is 5 more.
  s.unreadable += ds.entries.size() - skipped_ng - paths.size();
  return s;
}

// Lists the pictures directly in each ticked folder, without going into subfolders, in the order
// of the ticks. An empty text stands for the root itself, since it has no parts to append.
std::vector<fs::path> pictures_of_ticked_folders(const fs::path& root, const std::vector<std::string>& ticked) {
  std::vector<fs::path> out;
  for (const std::string& text : ticked) {
    const auto outside = [&] { return Error(fmt::format("{} is not a folder inside {}", text, display_path(root))); };
    const fs::path rel(text);
    // Appending a path with a root name or root directory could replace the root folder instead of
    // extending it, so such texts are refused before the walk.
    if (rel.has_root_name() || rel.has_root_directory()) throw outside();
    fs::path folder = root;
    bool first = true;
    std::error_code ec;
    for (const fs::path& part : rel) {
      const std::string name = part.string();
      // "bolt/./good" leads to bolt/good, while "bolt/../nut" is refused even though it would stay
      // inside the root. A trailing slash yields an empty part, which is skipped.
      if (name == ".." || (first && name == ".")) throw outside();
      first = false;
      if (name.empty() || name == ".") continue;
      folder /= part;
      // A link would lead the scan anywhere on the disk.
      if (fs::is_symlink(fs::symlink_status(folder, ec))) throw outside();
    }
    // A folder that doesn't exist passes the link test above and is reported here.
    fs::directory_iterator it(folder, ec);
    if (ec) throw Error(fmt::format("cannot read {}", display_path(folder)));
    std::vector<fs::path> kept;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A separate error code, so an entry whose type can't be read is skipped without disturbing
      // the code that controls the walk.
      std::error_code entry_ec;
      if (it->is_regular_file(entry_ec) && media::is_picture_file(it->path().filename())) kept.push_back(it->path());
    }
    // Directory order is unspecified, so sorting gives the training the same picture order on each
    // run. Names are compared by character value, which puts "10.png" before "2.png".
    std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
      return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                          [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
    });
    out.insert(out.end(), kept.begin(), kept.end());
  }
  return out;
}

ProductTrainResult train_product_set(const std::vector<ProductPictures>& products, const std::string& source,
                                     const fs::path& backbone_folder, const std::string& backbone_name, const fs::path& out,
                                     const AnomalyTrainSettings& settings, const ProductProgressFn& progress,
                                     const std::atomic<bool>& cancel) {
  if (products.empty()) throw Error("choose at least one product");
  const uint64_t n = products.size();
  const auto relay = [&](uint64_t i, const std::string& name) {
    // The index and the name are captured by value because they are parameters of relay and would
    // be gone when the training calls back. progress is held by reference and outlives each
    // training call.
    return [&progress, i, n, name](const AnomalyProgress& p) { progress({i, n, name, p}); };
  };
  ProductTrainResult result;
  if (n == 1) {
    const ProductPictures& p = products[0];
    AnomalyTrainSummary s = train_anomaly_model(p.pictures, std::nullopt, source, backbone_folder, backbone_name, out,
                                                settings, relay(0, p.name), cancel);
    // read_product_set looks for products.json first, so a list left from an earlier set would
    // hide the new model. A failed training throws before this line and leaves the list alone.
    remove_products_file(out);
    result.products.push_back({p.name, std::move(s)});
    return result;
  }
  // Names are checked up front because each becomes a folder below out, and a bad one should not
  // surface after hours of training.
  for (const ProductPictures& p : products) check_product_name(p.name);
  std::vector<std::pair<std::string, fs::path>> pairs;
  for (uint64_t i = 0; i < n; ++i) {
    const ProductPictures& p = products[i];
    // Stops between two products as well. Models finished so far stay in their subfolders, but
    // this run has not yet written a products.json that lists them.
    if (cancel.load()) throw Error("training stopped");
    const fs::path folder = out / p.name;
    AnomalyTrainSummary s = with_context([&] { return "product " + p.name; }, [&] {
      return train_anomaly_model(p.pictures, std::nullopt, source + "/" + p.name, backbone_folder, backbone_name,
                                 folder, settings, relay(i, p.name), cancel);
    });
    result.products.push_back({p.name, std::move(s)});
    pairs.emplace_back(p.name, folder);
  }
  // The models already lie below out, so they are listed by their relative folder names and not
  // copied. This step also removes the files of a single model that out held before.
  combine_product_set(out, pairs);
  result.set = true;
  return result;
}

ProductTrainResult train_products_from_folders(const fs::path& root, const std::vector<std::string>& ticked,
                                               bool per_product, const fs::path& backbone_folder,
                                               const std::string& backbone_name, const fs::path& out,
                                               const AnomalyTrainSettings& settings, const ProductProgressFn& progress,
                                               const std::atomic<bool>& cancel) {
  if (ticked.empty()) throw Error("tick at least one folder of good pictures");
  const std::string source = display_path(root);
  // All ticked folders feed one unnamed model here, so it doesn't matter which product a folder
  // belongs to.
  if (!per_product) {
    const auto pictures = pictures_of_ticked_folders(root, ticked);
    AnomalyTrainSummary s = train_anomaly_model(
        pictures, std::nullopt, source, backbone_folder, backbone_name, out, settings,
        [&](const AnomalyProgress& p) { progress({0, 1, "", p}); }, cancel);
    remove_products_file(out);
    ProductTrainResult result;
    result.products.push_back({"", std::move(s)});
    return result;
  }
  // The product is the first folder below the root: "bolt/good" and "bolt" both belong to "bolt".
  // The texts must use "/" between names. An empty text, the root itself, gives an empty name and
  // is refused below.
  const auto first_segment = [](const std::string& t) { return t.substr(0, t.find('/')); };
  std::vector<std::string> names;
  for (const std::string& t : ticked) {
    const std::string name = first_segment(t);
    if (name.empty())
      throw Error(fmt::format(
          "pictures directly in {} belong to no product: put each product's pictures in its own subfolder", source));
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  // names has at least one element here, because ticked is not empty and each text either added a
  // name, matched one or threw.
  if (names.size() < 2)
    throw Error(fmt::format(
        "only one product ({}) is ticked: train it as a single model, or tick folders of other products too", names[0]));
  std::vector<ProductPictures> products;
  // Ticks of "bolt/a", "nut" and "bolt/b" give bolt the pictures of both its folders and nut those
  // of one. The lists for all products are gathered before any training starts, so an unreadable
  // folder is noticed early.
  for (const std::string& name : names) {
    std::vector<std::string> own;
    for (const std::string& t : ticked)
      if (first_segment(t) == name) own.push_back(t);
    products.push_back({name, pictures_of_ticked_folders(root, own)});
  }
  return train_product_set(products, source, backbone_folder, backbone_name, out, settings, progress, cancel);
}

}  // namespace zorq::anomaly

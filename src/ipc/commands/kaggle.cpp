// kaggle_status, kaggle_save, kaggle_remove, downloaded_datasets, delete_downloaded_dataset.
#include "ipc/commands/kaggle.h"

#include <fmt/format.h>

#include "core/error.h"
#include "datasets/kaggle_auth.h"
#include "datasets/kaggle_client.h"
#include "datasets/kaggle_store.h"
#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "platform/credentials.h"

namespace zorq::ipc {
namespace fs = std::filesystem;
namespace {

// Keeps one Kaggle account in the system's credential store, and lists and deletes downloaded
// datasets. Reading, saving and removing the account must use this same service and user pair, or
// they would address different entries. Saving and removing both finish by loading the entry
// again, so their reply tells what the store holds and not what was asked for. The dataset
// commands work on the "datasets" folder of the data directory, and deleting replies with the list
// read afresh.
constexpr std::string_view kService = "ZORQ";
constexpr std::string_view kUser = "kaggle";

// No credentials give {"connected": false, "description": null}; both keys are present either way.
Json status_json(const std::optional<runtime::KaggleAuth>& auth) {
  Json j = Json::object();
  j["connected"] = auth.has_value();
  j["description"] = auth ? Json(datasets::describe_kaggle_credentials(*auth)) : Json(nullptr);
  return j;
}

Json list_json(const std::vector<datasets::DownloadedDataset>& list) {
  Json out = Json::array();
  for (const auto& d : list) {
    Json j = datasets::downloaded_dataset_json(d);
    // Set after the dataset's own fields, so this form of the path is the one sent.
    j["path"] = path_json(d.path);
    out.push_back(std::move(j));
  }
  return out;
}

Json kaggle_status(const Args&, CommandContext&) { return kaggle_status_json(); }
Json kaggle_save(const Args& args, CommandContext&) { return kaggle_save_text(args.text("text")); }
Json kaggle_remove(const Args&, CommandContext&) { return kaggle_remove_entry(); }

Json downloaded_datasets(const Args&, CommandContext& ctx) {
  return list_json(datasets::downloaded_kaggle_datasets(ctx.state.data_dir() / "datasets"));
}

Json delete_downloaded_dataset(const Args& args, CommandContext& ctx) {
  const std::string dataset = args.text("dataset");
  const std::string folder = args.text("folder");
  // Tested once, before anything is deleted.
  if (ctx.state.run.running_run()) throw Error("Stop the running graph first: it may be reading this dataset.");
  const fs::path dir = ctx.state.data_dir() / "datasets";
  datasets::delete_kaggle_dataset(dir, dataset, folder);
  return list_json(datasets::downloaded_kaggle_datasets(dir));
}

}  // namespace

// A failed read and a text that does not parse both end as no credentials, so kaggle_status_json
// reports such an entry as not connected. The graph start passes this function on as its loader.
std::optional<runtime::KaggleAuth> load_kaggle_credentials() {
  const platform::CredentialResult r = platform::credential_get(kService, kUser);
  if (!r.ok()) return std::nullopt;
  try {
    return datasets::parse_kaggle_credentials(r.text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Json kaggle_status_json() { return status_json(load_kaggle_credentials()); }

// The order matters: parsing and the account check come before the store is touched, so a text
// that fails either leaves an earlier entry as it was.
Json kaggle_save_text(std::string_view text) {
  runtime::KaggleAuth auth;
  try {
    auth = datasets::parse_kaggle_credentials(text);
  } catch (const Error& e) {
    // Passes on the message alone, in a new Error.
    throw Error(e.message());
  }
  datasets::kaggle_account_check(datasets::kaggle_client(auth));
  // Opened on its own first, so that an unavailable store gets a different message from a failed
  // write.
  const platform::CredentialResult open = platform::credential_open(kService, kUser);
  if (!open.ok()) throw Error(fmt::format("the system credential store isn't available: {}", open.text));
  // Stores text made from the parsed credentials, not the user's own text.
  const platform::CredentialResult set =
      platform::credential_set(kService, kUser, datasets::store_kaggle_credentials_text(auth));
  if (!set.ok()) throw Error(fmt::format("cannot save it in the credential store: {}", set.text));
  return kaggle_status_json();
}

Json kaggle_remove_entry() {
  const platform::CredentialResult open = platform::credential_open(kService, kUser);
  if (!open.ok()) throw Error(fmt::format("the system credential store isn't available: {}", open.text));
  const platform::CredentialResult r = platform::credential_delete(kService, kUser);
  // NoEntry counts as success, so removing twice is no error.
  if (!r.ok() && r.status != platform::CredentialStatus::NoEntry)
    throw Error(fmt::format("cannot remove it from the credential store: {}", r.text));
  return kaggle_status_json();
}

void add_kaggle_commands(CommandTable& table) {
  table.add("kaggle_status", RunsOn::Handler, kaggle_status);
  // Saving asks the hub about the account, so it runs as a Task.
  table.add("kaggle_save", RunsOn::Task, kaggle_save);
  table.add("kaggle_remove", RunsOn::Handler, kaggle_remove);
  table.add("downloaded_datasets", RunsOn::Task, downloaded_datasets);
  table.add("delete_downloaded_dataset", RunsOn::Task, delete_downloaded_dataset);
}

}  // namespace zorq::ipc

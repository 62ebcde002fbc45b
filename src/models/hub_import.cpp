/*
 * Fetches one ONNX file of a looked-up hub model, with its external data, into a download folder
 * and passes it to the classifier import. import_hub_model checks the request, leases the folder,
 * waits for its turn, and then downloads and verifies each file unless a complete copy is already
 * there. The leases live in one process-wide registry, which counts the users of each folder and
 * lets one of them work at a time. A failure leaves the folder for the next attempt; a success
 * asks for its removal.
 */
#include "models/hub_import.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>

#include "core/error.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

// Imports of one repository and commit share a download folder. They take turns with it, and
// only the last one to finish removes it, so no import deletes files another is using.
class DownloadFolders {
 public:
  // A lease counts as a user from its construction, before it has the turn, so an import that is
  // still waiting already keeps the folder from being removed.
  class Lease {
   public:
    Lease(DownloadFolders& owner, fs::path folder) : owner_(owner), folder_(std::move(folder)) {
      std::lock_guard lock(owner_.mutex_);
      ++owner_.folders_[folder_].users;
    }
    // An import that leaves by an exception ends its lease here and keeps the folder, so a later
    // attempt can resume.
    ~Lease() { release(false); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    // Waits for this folder's turn; false when the cancel flag is raised first.
    bool take_turn(const std::atomic<bool>& cancel) {
      std::unique_lock lock(owner_.mutex_);
      // The reference stays valid while the lock is dropped in the wait: map entries don't move,
      // and this lease's own count keeps the entry from being erased.
      auto& state = owner_.folders_[folder_];
      while (state.busy) {
        if (cancel.load()) return false;
        // Raising the cancel flag doesn't wake this wait, so it wakes by itself every 100 ms to
        // look at the flag.
        owner_.turn_.wait_for(lock, std::chrono::milliseconds(100));
      }
      state.busy = true;
      has_turn_ = true;
      return true;
    }

    // Ends the lease; with `remove`, the folder goes too when nobody else holds it.
    void release(bool remove) {
      if (released_) return;
      released_ = true;
      std::lock_guard lock(owner_.mutex_);
      auto it = owner_.folders_.find(folder_);
      // A lease that gave up waiting never had the turn and must not end the one another import is
      // holding.
      if (has_turn_) it->second.busy = false;
      if (--it->second.users == 0) {
        owner_.folders_.erase(it);
        // The deletion runs under the lock, so a new lease on this folder can't be made until it
        // is over. Errors are dropped; leftover files don't turn a finished import into a failure.
        if (remove) {
          std::error_code ec;
          fs::remove_all(folder_, ec);
        }
      }
      owner_.turn_.notify_all();
    }

   private:
    DownloadFolders& owner_;
    fs::path folder_;
    bool has_turn_ = false;
    bool released_ = false;
  };

 int users(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    const auto it = folders_.find(folder);
    return it == folders_.end() ? 0 : it->second.users;
  }

 private:
  struct State {
    int users = 0;
    bool busy = false;
  };
  std::mutex mutex_;
  std::condition_variable turn_;
  std::map<fs::path, State> folders_;
};

// One registry for the whole process; imports see each other's leases only because they all go
// through it.
DownloadFolders& download_folders() {
  static DownloadFolders folders;
  return folders;
}

// Keeps the last part only, so "onnx/model.onnx" is stored as "model.onnx" directly in the
// download folder. A path ending in "/" has no last part and throws, as do "." and "..".
std::string local_name(const std::string& repo_path) {
  const std::string name = fs::path(repo_path).filename().string();
  if (name.empty() || name == "." || name == "..") throw Error("file name");
  return name;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

std::string hub_download_name(std::string_view repo) {
  const size_t cut = repo.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? repo : repo.substr(cut + 1);
  // Runs before lower-casing and matches lower case only: "x.onnx" becomes "x", while "x.ONNX"
  // becomes "x.onnx".
  if (last.ends_with(".onnx")) last.remove_suffix(5);
  std::string name;
  for (size_t i = 0; i < last.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(last[i]);
    if (c >= 0x80) {
      // One "-" per character, not per byte.
      uint32_t cp = 0;
      const size_t len = utf8_sequence(last, i, cp);
      // Together with the loop's own step this moves past the whole character, so a two-byte "é"
      // gives a single "-".
      if (len > 1) i += len - 1;
      name.push_back('-');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_') {
      name.push_back(char(c));
    } else if (c >= 'A' && c <= 'Z') {
      name.push_back(char(c - 'A' + 'a'));
    } else {
      name.push_back('-');
    }
  }
  // Dashes and dots at both ends are cut, so "..Foo--" gives "foo" and the result can't be "." or
  // "..".
  const size_t first = name.find_first_not_of("-.");
  if (first == std::string::npos) return "imported-model";
  const size_t end = name.find_last_not_of("-.");
  return name.substr(first, end - first + 1);
}

int hub_download_folder_users(const fs::path& folder) { return download_folders().users(folder); }

fs::path hub_download_folder(const fs::path& models_dir, const HubModel& model) {
  return models_dir / ".downloads" / ("hf-" + hub_download_name(model.repo)) / model.revision.substr(0, 12);
}

bool hub_file_complete(const HubFile& file, const fs::path& copy, const DownloadJob& job, const ProgressFn& progress,
                       const std::atomic<bool>& cancel) {
  std::error_code ec;
  // Size 0 stands for a size the hub didn't give, so there is nothing to compare. A wrong length
  // is found here without the cost of hashing.
  if (file.size != 0) {
    const uint64_t length = fs::file_size(copy, ec);
    if (ec || length != file.size) return false;
  }
  if (!file.sha256) return is_file(copy);
  if (!is_file(copy)) return false;
  const std::string digest = verify_sha256(copy, job, progress, cancel);
  // Returning false instead would make import_hub_model download over, or delete, a copy that
  // merely couldn't be read.
  if (digest.empty()) throw Error("cannot read " + display_path(copy));
  return digest == *file.sha256;
}

fs::path import_hub_model(const HubModel& model, const std::string& file, const ImportRequest& request,
                          const std::optional<std::string>& token, const fs::path& models_dir,
                          const ProgressFn& progress, const std::atomic<bool>& cancel) {
  // Calling an empty std::function throws, so a function that does nothing takes its place.
  const ProgressFn report = progress ? progress : [](const InstallProgress&) {};
  if (model.problem) throw Error(*model.problem);
  const HubFile* chosen = nullptr;
  for (const auto& f : model.files) {
    if (f.path == file) {
      chosen = &f;
      break;
    }
  }
  if (!chosen) throw Error(fmt::format("{} has no file {}", model.repo, file));
  // The revision comes back from the editor and names a folder: only a commit id may.
  if (!is_commit_id(model.revision)) {
    throw Error(fmt::format("{} {} isn't a commit Hugging Face names; look the model up again", model.repo,
                            quote_text(model.revision)));
  }

  const fs::path folder = hub_download_folder(models_dir, model);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    throw Error("cannot create " + display_path(folder), Error(fmt::format("{} (os error {})", ec.message(), ec.value())));
  }
  DownloadFolders::Lease lease(download_folders(), folder);
  if (!lease.take_turn(cancel)) throw Error("stopped; installing again resumes the download");

  // The pointers refer into `model`, which the caller keeps alive during the call. The ONNX file
  // comes first, its external data after it.
  std::vector<const HubFile*> fetch{chosen};
  for (const auto& d : chosen->data) fetch.push_back(&d);
  fs::path onnx_copy;
  for (const HubFile* f : fetch) {
    const fs::path copy = folder / local_name(f->path);
    if (f == chosen) onnx_copy = copy;
    const std::string url = hub_file_url(model.repo, model.revision, f->path);
    DownloadJob job;
    job.url = url;
    job.id = request.id;
    job.name = f->path;
    job.size = f->size;
    if (token) job.token = *token;
    // A copy left complete by an earlier attempt is used without downloading it again.
    if (hub_file_complete(*f, copy, job, report, cancel)) continue;
    download_resumable(job, copy, report, cancel);
    if (!hub_file_complete(*f, copy, job, report, cancel)) {
      // The damaged copy has to go, or the next attempt would try to resume from its bytes.
      fs::remove(copy, ec);
      throw Error(fmt::format(
          "{} arrived damaged (its checksum doesn't match the one Hugging Face publishes); try again", f->path));
    }
  }

  Json source = Json::object();
  source["huggingface"] = model.repo;
  source["revision"] = model.revision;
  source["file"] = chosen->path;
  source["sha256"] = chosen->sha256 ? Json(*chosen->sha256) : Json(nullptr);
  fs::path result = import_onnx_classifier(onnx_copy, request, source, models_dir);
  // Only now has the import finished with the copy. If it throws, this line isn't reached and the
  // destructor keeps the folder; after a success the destructor's own release does nothing.
  lease.release(true);
  report(InstallProgress{request.id, "done", 1, 1});
  return result;
}

}  // namespace zorq::models

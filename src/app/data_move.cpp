/*
 * Moves the entries of an old data folder into the current one in two stages. A listing pairs each
 * entry the data folder lacks with its target, going down into folders that both sides have.
 * data_move_plan tries plain renames and lists again; if something remains, data_move_run copies
 * it item by item, reporting bytes as it goes. No list of pending work is saved: an entry is still
 * to move as long as the listing finds it, and a marker file in the data folder ends the listing
 * for good.
 */
#include "app/data_move.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/error.h"
#include "core/fileio.h"

namespace zorq::app {
namespace fs = std::filesystem;
namespace {

// Only the presence of this file in the data folder is tested; the old path written into it is not
// read back here.
constexpr std::string_view MARKER = ".moved-from-user-folder";
constexpr std::string_view NOTE_FILE = "moved-data.txt";

// fs::equivalent needs both folders to exist, so the text of the paths decides otherwise.
// Appending an empty element makes "/x/data" and "/x/data/" compare equal.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal().native() == b.lexically_normal().native() ||
         (a / "").lexically_normal() == (b / "").lexically_normal();
}

// Looks at the entry itself, so a dangling link still counts as present and its name as taken.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_real_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(p, ec));
}

// Lists what `to` lacks. With blobs/a and blobs/b in the old folder and only blobs/a in the new
// one, the single item is blobs/b; without a blobs folder in the new one, it is blobs as a whole.
void collect(const fs::path& from, const fs::path& to, bool top, std::vector<MoveItem>& out) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path source = it->path();
    const std::string name = source.filename().string();
    if (top && name.rfind("gstreamer-registry-", 0) == 0) {
      std::error_code ignored;
      fs::remove_all(source, ignored);
      continue;
    }
    const fs::path target = to / source.filename();
    // Any other clash, such as a file on both sides, is not listed: the data folder keeps its own
    // entry, the old one stays where it is, and it does not hold back the marker.
    if (!exists_no_follow(target)) {
      out.push_back({source, target});
    } else if (is_real_dir(source) && is_real_dir(target)) {
      // Both have this folder: what the data folder lacks still comes over.
      collect(source, target, false, out);
    }
  }
}

std::string names_of(const std::vector<std::string>& names, std::string_view sep) {
  std::string s;
  for (const auto& n : names) {
    if (!s.empty()) s += sep;
    s += n;
  }
  return s;
}

std::string display(const fs::path& p) { return p.string(); }

[[noreturn]] void throw_errno(int err, const fs::path& p) {
  throw Error(fmt::format("{}: {}", p.string(), std::strerror(err)));
}

// Copies one regular file and throws on the first error. The Fd guards close both descriptors on
// every throw; a half-written target is left for the caller to delete.
void copy_file_keep(const fs::path& source, const fs::path& target, const std::function<void(uint64_t)>& on_bytes) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw_errno(errno, source);
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } in_fd{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) throw_errno(errno, source);
  // O_EXCL makes an existing target an error instead of overwriting it.
  const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) throw_errno(errno, target);
  Fd out_fd{out};
  // The kernel copies without a trip through user space where it can.
  constexpr size_t CHUNK = 4u << 20;
  bool fallback = false;
  while (!fallback) {
    // Null offsets make the call use and advance both files' own positions, so the read loop below
    // can take over exactly where this one stopped.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, CHUNK, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) {
        fallback = true;
        break;
      }
      throw_errno(errno, target);
    }
    if (on_bytes) on_bytes(uint64_t(n));
  }
  if (fallback) {
    thread_local std::vector<char> buf(1u << 20);
    while (true) {
      const ssize_t got = ::read(in, buf.data(), buf.size());
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        throw_errno(errno, source);
      }
      const char* p = buf.data();
      size_t left = size_t(got);
      // write may accept fewer bytes than asked, so the rest is offered again until the buffer is
      // used up.
      while (left > 0) {
        const ssize_t w = ::write(out, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw_errno(errno, target);
        }
        p += w;
        left -= size_t(w);
      }
      if (on_bytes) on_bytes(uint64_t(got));
    }
  }
  // Set after the last write, since writing would change the modification time again.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out, times);
  // Disarms the guard first, so the descriptor is not closed twice when close reports an error,
  // which may be a delayed write failure.
  out_fd.fd = -1;
  if (::close(out) != 0) throw_errno(errno, target);
}

// Moves one item: a rename, else a copy under ".{name}.partial" renamed into place, then the
// source removed. Returns the error text, or none.
std::optional<std::string> move_item(const MoveItem& item, uint64_t size, const std::function<void(uint64_t)>& on_bytes,
                                     uint64_t& done) {
  std::error_code ec;
  // A rename reports no bytes, so the item's whole size is added at once; a copy adds to `done`
  // through on_bytes instead.
  fs::rename(item.source, item.target, ec);
  if (!ec) {
    done += size;
    return std::nullopt;
  }
  // For /data/models this is /data/.models.partial. Being in the target's own folder, the final
  // rename needs no second copy. A leftover from an interrupted run is removed first, as the copy
  // refuses existing files and links.
  const fs::path partial = item.target.parent_path() / ("." + item.target.filename().string() + ".partial");
  fs::remove_all(partial, ec);
  try {
    copy_tree(item.source, partial, on_bytes);
  } catch (const std::exception& e) {
    fs::remove_all(partial, ec);
    return std::string(e.what());
  }
  // The listing saw this name free, but the copy may have taken long, and a rename would silently
  // replace a file that appeared since.
  if (exists_no_follow(item.target)) {
    fs::remove_all(partial, ec);
    return std::string("an entry of that name appeared in the data folder meanwhile");
  }
  fs::rename(partial, item.target, ec);
  if (ec) {
    const std::string text = ec.message();
    fs::remove_all(partial, ec);
    return text;
  }
  // Read before the removal, because afterwards the source may no longer be there to ask.
  const bool folder = is_real_dir(item.source);
  fs::remove_all(item.source, ec);
  if (ec) {
    const std::string text = ec.message();
    // A file's source is still whole: drop the copy. A folder may be partly gone already:
    // keep the copy, so nothing is lost; the next start merges the rest child by child.
    if (!folder) {
      std::error_code ignored;
      fs::remove(item.target, ignored);
    }
    return text;
  }
  return std::nullopt;
}

// Folders both sides had are left empty in the old folder once their children moved.
void prune_merged(const fs::path& old_dir, const std::vector<MoveItem>& items) {
  for (const auto& item : items) {
    // Climbs from each item's parent towards the old folder and stops at the first folder that
    // cannot be removed. The length test ends the climb when the old folder is spelled with a
    // trailing slash: "/old" never equals "/old/", but is shorter.
    for (fs::path p = item.source.parent_path(); p != old_dir && p.native().size() > old_dir.native().size();
         p = p.parent_path()) {
      std::error_code ec;
      if (!fs::remove(p, ec)) break;  // not empty (or gone)
    }
  }
}

}  // namespace

Json MoveState::to_json() const {
  Json j = Json::object();
  j["from"] = from;
  j["to"] = to;
  j["done"] = done;
  j["total"] = total;
  j["current"] = current;
  j["note"] = note ? Json(*note) : Json(nullptr);
  j["failed"] = failed;
  return j;
}

std::vector<MoveItem> data_move_items(const fs::path& old_dir, const fs::path& data_dir) {
  std::vector<MoveItem> out;
  std::error_code ec;
  if (same_folder(old_dir, data_dir) || fs::exists(data_dir / MARKER, ec)) return out;
  collect(old_dir, data_dir, true, out);
  // Directory order is unspecified; sorting gives the moves and the names in the note a stable
  // order.
  std::sort(out.begin(), out.end(), [](const MoveItem& a, const MoveItem& b) { return a.source < b.source; });
  return out;
}

// Call it after the moves, as it lists again to decide on the marker. Once that is written, later
// listings come back empty even if new entries show up in the old folder.
void data_move_note(const fs::path& old_dir, const fs::path& data_dir, const std::string& note) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  // "Done" only when nothing movable is left, so a later start never skips data.
  if (data_move_items(old_dir, data_dir).empty()) {
    try {
      write_file_atomic(data_dir / MARKER, old_dir.string());
    } catch (const std::exception&) {
    }
  }
  try {
    write_file_atomic(data_dir / NOTE_FILE, note);
  } catch (const std::exception&) {
  }
  fs::remove(old_dir, ec);  // only when empty
}

bool data_move_plan(const fs::path& old_dir, const fs::path& data_dir) {
  auto items = data_move_items(old_dir, data_dir);
  std::error_code ec;
  if (!items.empty()) {
    fs::create_directories(data_dir, ec);
    // Errors are ignored one by one: an entry that could not be renamed, for example because it
    // would cross file systems, turns up again in the listing below.
    for (const auto& item : items) fs::rename(item.source, item.target, ec);
    prune_merged(old_dir, items);
    if (!data_move_items(old_dir, data_dir).empty()) return true;
    data_move_note(old_dir, data_dir, fmt::format("moved ZORQ's data from {} to {}", display(old_dir), display(data_dir)));
    return false;
  }
  // Without anything to move the marker is still written, so later starts skip the listing. A
  // missing old folder gets neither marker nor note.
  if (!same_folder(old_dir, data_dir) && fs::is_directory(old_dir, ec) && !fs::exists(data_dir / MARKER, ec)) {
    data_move_note(old_dir, data_dir, fmt::format("nothing to move from {}", display(old_dir)));
  }
  return false;
}

// An estimate for the progress total: what cannot be read counts as 0. Links are not followed, so
// a link to a parent folder cannot cause an endless walk.
uint64_t dir_size(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec) return 0;
  if (fs::is_symlink(st)) {
    struct stat s {};
    return ::lstat(path.c_str(), &s) == 0 ? uint64_t(s.st_size) : 0;
  }
  if (fs::is_directory(st)) {
    uint64_t sum = 0;
    fs::directory_iterator it(path, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      sum += dir_size(it->path());
    }
    return sum;
  }
  const auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

void copy_tree(const fs::path& source, const fs::path& target, const std::function<void(uint64_t)>& on_bytes) {
  const auto st = fs::symlink_status(source);
  if (fs::is_symlink(st)) {
    fs::copy_symlink(source, target);
  } else if (fs::is_directory(st)) {
    fs::create_directory(target);
    for (const auto& entry : fs::directory_iterator(source)) {
      copy_tree(entry.path(), target / entry.path().filename(), on_bytes);
    }
    // Set last, because a read-only folder could not take its children.
    fs::permissions(target, st.permissions());
  } else if (fs::is_regular_file(st)) {
    copy_file_keep(source, target, on_bytes);
  } else {
    throw Error(fmt::format("{}: not a file, folder or link", source.string()));
  }
}

// Works through a fresh listing, so entries already renamed by data_move_plan are not seen again.
// A failed item does not stop the others; it leaves the marker unwritten, which is what makes the
// next start try again.
MoveState data_move_run(const fs::path& old_dir, const fs::path& data_dir,
                        const std::function<void(const MoveState&)>& progress) {
  const auto items = data_move_items(old_dir, data_dir);
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  MoveState state;
  state.from = old_dir.string();
  state.to = data_dir.string();
  std::vector<uint64_t> sizes;
  for (const auto& item : items) {
    sizes.push_back(dir_size(item.source));
    state.total += sizes.back();
  }
  std::vector<std::string> moved, failures;
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    const std::string name = item.source.lexically_relative(old_dir).string();
    state.current = name;
    progress(state);
    const uint64_t before = state.done;
    const auto failure = move_item(item, sizes[i],
                                   [&](uint64_t n) {
                                     state.done += n;
                                     progress(state);
                                   },
                                   state.done);
    if (failure) {
      failures.push_back(fmt::format("{} ({})", name, *failure));
    } else {
      // Snaps to the planned size, since copied links report no bytes and a file may have changed
      // since it was measured. With sizes 30 and 70, two successes end at 30 and then 100.
      state.done = before + sizes[i];
      moved.push_back(name);
    }
    progress(state);
  }
  prune_merged(old_dir, items);
  if (!failures.empty()) {
    const std::string note =
        fmt::format("moved {} of ZORQ's data from {} to {}; will try again next start: {}", names_of(moved, ", "),
                    display(old_dir), display(data_dir), names_of(failures, "; "));
    try {
      write_file_atomic(data_dir / NOTE_FILE, note);
    } catch (const std::exception&) {
    }
    state.note = note;
    state.failed = true;
  } else {
    const std::string note = fmt::format("moved ZORQ's data from {} to {} ({})", display(old_dir), display(data_dir),
                                         names_of(moved, ", "));
    data_move_note(old_dir, data_dir, note);
    state.note = note;
  }
  progress(state);
  return state;
}

}  // namespace zorq::app

/*
 * Turns a catalog entry into a model folder on disk and takes such folders away again.
 * install_catalog_model drives the main path: an archive checked by hash in ".downloads", a
 * FolderSwap work folder that unpack_model_archive fills, the installed record, then the commit.
 * Names inside an archive are not trusted, so names_hold_nul reads the raw directory first and
 * safe_archive_path judges each entry before anything is written for it. The installed record ties
 * install and uninstall together: an existing folder is replaced or uninstalled only when
 * read_installed_record accepts it.
 */
#include "models/install.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/fileio.h"
#include "core/folder_swap.h"
#include "core/json.h"
#include "models/installed.h"
#include "models/removal.h"

namespace zorq::models {
namespace fs = std::filesystem;
namespace {

constexpr size_t kUnpackBuffer = 256 * 1024;
constexpr std::string_view kUnsafe = "the model archive has an unsafe path; not unpacking it";

// Folds ASCII letters only and leaves other bytes alone, so UTF-8 sequences pass through whole and
// the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Compares only what stands before the first dot or colon, because Windows reserves a device name
// with any extension: "NUL.txt" gives the stem "nul", and "Com1 .bin" gives "com1" once the
// trailing space is trimmed.
bool is_device_name(std::string_view part) {
  std::string_view stem = part.substr(0, part.find_first_of(".:"));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.remove_suffix(1);
  const std::string s = lower_ascii(stem);
  if (s == "con" || s == "prn" || s == "aux" || s == "nul" || s == "conin$" || s == "conout$" || s == "clock$") {
    return true;
  }
  if (s.size() >= 4 && (s.compare(0, 3, "com") == 0 || s.compare(0, 3, "lpt") == 0)) {
    const std::string_view rest = std::string_view(s).substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // The superscript digits one, two and three also make reserved port names; each is two bytes
    // in UTF-8, so the single-character test above cannot catch them.
    if (rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3") return true;
  }
  return false;
}

// Code points from 0x10000 up take a surrogate pair and count as two. When utf8_sequence gives no
// length the result is SIZE_MAX, which fails the limit in safe_part, so such a name is refused
// along with the overlong ones.
size_t utf16_units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    const size_t len = utf8_sequence(s, i, cp);
    if (len == 0) return SIZE_MAX;
    n += cp >= 0x10000 ? 2 : 1;
    i += len;
  }
  return n;
}

// Judges one component between separators. The part must not be empty, since back() is read below;
// safe_archive_path skips empty parts before calling.
bool safe_part(std::string_view part) {
  if (utf16_units(part) >= 256) return false;
  for (char ch : part) {
    const auto c = static_cast<unsigned char>(ch);
    // Control characters have to go first: strchr also matches the terminating NUL of its list, so
    // a NUL byte must not reach it as an ordinary character.
    if (c < 32 || c == 127) return false;
    if (std::strchr(":<>\"/\\|?*", ch)) return false;
  }
  if (part.back() == ' ' || part.back() == '.') return false;
  return !is_device_name(part);
}

struct ZipCloser {
  // zip_discard closes the archive without writing anything back, which suits a handle opened for
  // reading.
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

// errno is copied before anything else runs, because formatting the path and message may overwrite
// it. Call this straight after the failing system call.
[[noreturn]] void throw_errno(const fs::path& path) {
  const int e = errno;
  throw Error(fmt::format("cannot write {}", display_path(path)),
              Error(fmt::format("{} (os error {})", std::strerror(e), e)));
}

// Looks at the link itself, so a dangling symlink still counts as something occupying the name. A
// status that cannot be read counts as absent.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Reads n bytes, at most 8, as a little-endian number: the bytes 34 12 with n = 2 give 0x1234.
// Working byte by byte avoids any alignment or host byte order requirement.
uint64_t le(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Whether any name in the central directory holds a NUL byte. The zip library hands names out
// as C strings, cut at the first NUL, so "a\0../x" would pass for "a"; the directory is read
// here to see the whole names. A directory that cannot be walked counts as holding one.
bool names_hold_nul(const fs::path& archive) {
  std::FILE* f = std::fopen(archive.c_str(), "rb");
  if (!f) return true;
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};
  if (std::fseek(f, 0, SEEK_END) != 0) return true;
  const long size = std::ftell(f);
  // The end record is 22 bytes plus a comment of at most 65535, so it must start within this tail.
  // The scan runs backwards from the last place it could fit; a file shorter than 22 bytes never
  // enters the loop and is reported as holding a NUL.
  const long tail = std::min<long>(size, 65535 + 22);
  std::vector<unsigned char> buf(static_cast<size_t>(tail));
  if (std::fseek(f, size - tail, SEEK_SET) != 0 || std::fread(buf.data(), 1, buf.size(), f) != buf.size()) return true;
  long eocd = -1;
  for (long i = tail - 22; i >= 0; --i) {
    if (le(&buf[size_t(i)], 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd < 0) return true;
  const unsigned char* e = &buf[size_t(eocd)];
  uint64_t entries = le(e + 10, 2), cd_size = le(e + 12, 4), cd_offset = le(e + 16, 4);
  // A field filled with ones means the real value is in the zip64 end record. Its 20-byte locator
  // sits directly before the ordinary end record and holds the record's file offset at byte 8.
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    if (eocd < 20 || le(&buf[size_t(eocd - 20)], 4) != 0x07064b50) return true;
    unsigned char z64[56];
    if (std::fseek(f, long(le(&buf[size_t(eocd - 20) + 8], 8)), SEEK_SET) != 0 || std::fread(z64, 1, 56, f) != 56 ||
        le(z64, 4) != 0x06064b50) {
      return true;
    }
    entries = le(z64 + 32, 8);
    cd_size = le(z64 + 40, 8);
    cd_offset = le(z64 + 48, 8);
  }
  // The directory must lie inside the file and stay within 256 MiB, as its claimed size decides
  // how much memory is allocated next.
  if (cd_offset + cd_size > uint64_t(size) || cd_size > (256u << 20)) return true;
  std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
  if (std::fseek(f, long(cd_offset), SEEK_SET) != 0 || std::fread(cd.data(), 1, cd.size(), f) != cd.size()) return true;
  size_t at = 0;
  for (uint64_t i = 0; i < entries; ++i) {
    if (at + 46 > cd.size() || le(&cd[at], 4) != 0x02014b50) return true;
    const size_t name_len = size_t(le(&cd[at + 28], 2));
    // A header is 46 fixed bytes followed by name, extra field and comment. With a 5-byte name and
    // neither of the others, the next header starts 51 bytes on. Both bounds are checked before
    // the bytes they cover are read.
    const size_t rest = name_len + size_t(le(&cd[at + 30], 2)) + size_t(le(&cd[at + 32], 2));
    if (at + 46 + rest > cd.size()) return true;
    for (size_t k = 0; k < name_len; ++k) {
      if (cd[at + 46 + k] == 0) return true;
    }
    at += 46 + rest;
  }
  return false;
}

// Writes entries in directory order and throws at the first bad one, leaving earlier entries on
// disk, so the caller must treat the folder as unusable after an error. Entry attributes are not
// consulted: a stored symlink becomes a regular file holding its target text.
void unpack_into(zip_t* zip, const fs::path& folder, uint64_t max_unpacked) {
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  std::vector<char> buf(kUnpackBuffer);
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
    if (!raw) throw Error("the model archive is not a valid zip file", Error(zip_strerror(zip)));
    const std::string_view name(raw);
    const auto rel = safe_archive_path(name);
    if (!rel) throw Error(std::string(kUnsafe));
    const bool is_folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    const fs::path target = folder / *rel;
    if (is_folder) {
      context_cannot_create(target, [&] { fs::create_directories(target); });
      continue;
    }
    // A name such as "." is accepted by safe_archive_path but yields an empty path, which would
    // make the unpack folder itself the file to open. For a folder entry like "./" that is
    // harmless and was handled above.
    if (rel->empty()) throw Error(std::string(kUnsafe));
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip, zip_uint64_t(i), 0, &st) != 0) {
      throw Error(fmt::format("cannot read {} in the model archive", name), Error(zip_strerror(zip)));
    }
    // Without a stated size the entry is taken as empty, so the first inflated byte fails the
    // length check below.
    const uint64_t declared = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    context_cannot_create(target.parent_path(), [&] { fs::create_directories(target.parent_path()); });
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip, zip_uint64_t(i), 0));
    if (!in) throw Error(fmt::format("cannot read {} in the model archive", name), Error(zip_strerror(zip)));
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno(target);
    struct FdCloser {
      int fd;
      ~FdCloser() { ::close(fd); }
    } closer{fd};
    uint64_t written = 0;
    for (;;) {
      const zip_int64_t got = zip_fread(in.get(), buf.data(), buf.size());
      if (got < 0) {
        throw Error(fmt::format("cannot read {} in the model archive", name), Error(zip_file_strerror(in.get())));
      }
      if (got == 0) break;
      written += uint64_t(got);
      // The total runs across all entries, and both limits are tested before the write, so no more
      // than max_unpacked bytes reach the disk. Landing exactly on the limit is allowed.
      total += uint64_t(got);
      // What is inflated is counted, not what the directory claims.
      if (written > declared) throw Error(fmt::format("the model archive is damaged: {} is longer than it says", name));
      if (total > max_unpacked) {
        throw Error(fmt::format("the model archive unpacks to more than {} bytes; not unpacking it", max_unpacked));
      }
      std::string_view rest(buf.data(), size_t(got));
      // write may take only part of the buffer or be interrupted by a signal; the loop carries on
      // with whatever is left.
      while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_errno(target);
        }
        rest.remove_prefix(size_t(n));
      }
    }
  }
}

}  // namespace

// Splits on both slash kinds and rebuilds the path from checked parts, dropping empty ones and
// ".": "a/./b\\c" becomes a/b/c, while "a/../b" gives none even though it would stay inside. An
// empty name gives an empty path, not none, so callers that need a file must check for it.
std::optional<fs::path> safe_archive_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // Absolute names, drives and shares are refused rather than made relative.
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  fs::path out;
  size_t start = 0;
  while (start <= name.size()) {
    const size_t cut = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (!part.empty() && part != ".") {
      if (part == ".." || !safe_part(part)) return std::nullopt;
      out /= std::string(part);
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return out;
}

void unpack_model_archive(const fs::path& archive, const fs::path& folder, uint64_t max_unpacked) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!zip) {
    // For these codes the system's errno carries the reason; other codes concern the archive's
    // contents and are described by the zip library.
    if (err == ZIP_ER_OPEN || err == ZIP_ER_NOENT || err == ZIP_ER_READ) {
      throw Error(fmt::format("cannot read {}", display_path(archive)), Error(std::strerror(errno)));
    }
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    const std::string reason = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw Error("the model archive is not a valid zip file", Error(reason));
  }
  // Runs before the folder is created, so a refused archive leaves nothing behind. A directory
  // this walk cannot follow is reported with the same unsafe path message.
  if (names_hold_nul(archive)) throw Error(std::string(kUnsafe));
  context_cannot_create(folder, [&] { fs::create_directories(folder); });
  unpack_into(zip.get(), folder, max_unpacked);
}

fs::path install_catalog_model(const Catalog& catalog, std::string_view id, const fs::path& models,
                               const ProgressFn& progress, const std::atomic<bool>& cancel,
                               const InstallOptions& options) {
  const Entry* entry = nullptr;
  for (const auto& e : catalog.models) {
    if (e.id == id) {
      entry = &e;
      break;
    }
  }
  if (!entry) throw Error(fmt::format("no model {} in the catalog", id));
  if (!entry->published()) throw Error(fmt::format("{} isn't published for download yet", entry->title));
  // Ids reach here from the catalog reader, which refuses unsafe ones; keep the folder inside anyway.
  if (!is_safe_model_name(entry->id)) throw Error("the model catalog has an unsafe model name: " + entry->id);

  const fs::path folder = models / entry->id;
  // A folder without a readable record is taken as the user's own and is never replaced. This runs
  // before the download, so the refusal costs no transfer.
  if (exists_no_follow(folder) && !read_installed_record(models, entry->id)) {
    throw Error(fmt::format("{} already holds a model you made or copied there; move it away to install {}",
                            display_path(folder), entry->title));
  }
  const fs::path staging = models / ".downloads";
  context_cannot_create(staging, [&] { fs::create_directories(staging); });
  const fs::path archive = staging / fmt::format("{}-{}.zip", entry->id, entry->version);
  const bool full_url = entry->file.rfind("http://", 0) == 0 || entry->file.rfind("https://", 0) == 0;

  DownloadJob job;
  job.url = full_url ? entry->file : catalog.base_url + entry->file;
  job.id = entry->id;
  job.name = entry->title;
  job.size = entry->size;

  std::string digest;
  std::error_code ec;
  // An archive left by an earlier attempt is hashed only if its size is exactly the catalog's. A
  // matching digest skips the download; otherwise download_resumable gets the file as it stands.
  if (fs::is_regular_file(archive, ec) && fs::file_size(archive, ec) == entry->size && !ec) {
    digest = verify_sha256(archive, job, progress, cancel);
  }
  if (digest != entry->sha256) {
    // Hashed while it was written: the archive is not read a second time.
    digest = download_resumable(job, archive, progress, cancel, options.download);
    progress(InstallProgress{entry->id, "verify", entry->size, entry->size});
    if (digest != entry->sha256) {
      // Left in place, a damaged file of the right size would be hashed again on the next try for
      // nothing.
      fs::remove(archive, ec);
      throw Error(fmt::format("{} arrived damaged (checksum {}, expected {}); try again", entry->title, digest,
                              entry->sha256));
    }
  }

  progress(InstallProgress{entry->id, "unpack", 0, std::max(entry->size, entry->unpacked)});
  // Unpacked into the marked ".{id}.partial"; the old folder goes as a whole once the new one
  // is complete, and a kill at any step leaves one of the two for the next start or load.
  FolderSwap swap(folder, SwapKind::Whole);
  unpack_model_archive(archive, swap.work(), options.max_unpacked);

  Installed record;
  record.id = entry->id;
  record.version = entry->version;
  record.title = entry->title;
  record.installed = rfc3339_utc(std::chrono::system_clock::now());
  record.license = entry->license;
  // The folder is being built, so the record is written straight in.
  const fs::path record_path = swap.work() / kInstalledRecordName;
  // Must come before the commit: a model folder without its record would be refused by both the
  // next install and uninstall. O_TRUNC replaces a file of the same name that the archive may have
  // brought along. A short write counts as failure.
  context_cannot_write(record_path, [&] {
    const std::string bytes = installed_record_bytes(record);
    const int fd = ::open(record_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw Error(fmt::format("{} (os error {})", std::strerror(errno), errno));
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int e = errno;
    ::close(fd);
    if (n != ssize_t(bytes.size())) throw Error(fmt::format("{} (os error {})", std::strerror(e), e));
  });
  swap.commit();
  // Dropped only after the commit, so an install that fails while unpacking can reuse the verified
  // archive. Failure to remove it is ignored.
  fs::remove(archive, ec);
  progress(InstallProgress{entry->id, "done", 1, 1});
  return folder;
}

void sweep_model_leftovers(const fs::path& models) {
  std::error_code ec;
  // Names are gathered first because finishing a swap changes the directory being listed.
  // ".a.partial" has 10 characters; taking off the leading dot and the 8-character suffix leaves
  // the id "a".
  std::vector<std::string> ids;
  for (fs::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 9 && name.front() == '.' && name.ends_with(".partial"))
      ids.push_back(name.substr(1, name.size() - 9));
  }
  for (const std::string& id : ids) {
    // A committed swap is finished, never thrown away: the old model may already be set aside in it.
    try {
      finish_folder_swap(models / id);
    } catch (const std::exception&) {
      // One folder that cannot be finished does not stop the others; it stays for a later sweep.
      continue;
    }
    const fs::path work = swap_work_folder(models / id);
    if (marked_by_zorq(work)) remove_folder_marks_last(work, {FILLING_MARK});
  }
  sweep_deletion_folders(models);
}

void uninstall_catalog_model(const fs::path& models, std::string_view id) {
  // The id is joined to the models path, so this test comes before any disk access: an empty id or
  // "." would name the models folder itself, and ".." its parent.
  const bool plain = !id.empty() && id != "." && id != ".." && id.find_first_of("/\\:") == std::string_view::npos &&
                     id.find('\0') == std::string_view::npos;
  if (!plain || !read_installed_record(models, id)) {
    throw Error(fmt::format("{} wasn't installed from the model catalog, so it isn't removed here", id));
  }
  const fs::path folder = models / std::string(id);
  const bool whole = remove_through_deletion_folder(
      folder, [&] { return fmt::format("cannot remove {}: is a running graph using it?", id); });
  if (!whole) throw Error(fmt::format("removed {} only partly", id));
}

}  // namespace zorq::models

// Unpacking a downloaded archive: every name checked before anything is written, every byte
// that inflates counted against the cap, entries written through a small buffer.
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "datasets/kaggle_download.h"

namespace zorq::datasets {
namespace fs = std::filesystem;
namespace {

// Discarding closes the archive without writing anything back; it is opened read-only, so there is
// nothing to save.
struct ZipCloser {
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

// Windows reserves these names whatever extension follows, so the part is cut at its first dot,
// trailing spaces go and the rest is upper-cased: "nul .tar.gz" becomes "nul ", then "NUL", and
// counts as reserved.
bool reserved_device(std::string_view part) {
  std::string stem(part.substr(0, part.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$")
    return true;
  if (stem.size() >= 4 && (stem.starts_with("COM") || stem.starts_with("LPT"))) {
    const std::string_view d = std::string_view(stem).substr(3);
    if (d.size() == 1 && d[0] >= '0' && d[0] <= '9') return true;
    // Each superscript digit takes two bytes in UTF-8, so it cannot pass the one-byte digit test
    // above.
    if (d == "\xC2\xB9" || d == "\xC2\xB2" || d == "\xC2\xB3") return true;  // superscript 1, 2, 3
  }
  return false;
}

// Accepts one path component by Windows' naming rules, on whatever platform this runs. Invalid
// UTF-8 and an empty part are refused too.
bool valid_part(std::string_view part) {
  if (part.empty()) return false;
  size_t units = 0;
  for (size_t i = 0; i < part.size();) {
    uint32_t cp = 0;
    const size_t n = utf8_sequence(part, i, cp);
    if (n == 0) return false;
    // Length is counted in UTF-16 units: a code point from 0x10000 up needs a surrogate pair, so
    // 128 such characters make 256 units and exceed the limit of 255.
    units += cp >= 0x10000 ? 2 : 1;
    if (cp < 32 || cp == 127) return false;
    if (cp < 128 && std::string_view("<>:|?*\"").find(char(cp)) != std::string_view::npos) return false;
    i += n;
  }
  if (units > 255) return false;
  // Windows drops a trailing dot or space, so "a." and "a" would end up as the same file.
  if (part.back() == ' ' || part.back() == '.') return false;
  return !reserved_device(part);
}

}  // namespace

std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.find('\0') != std::string_view::npos || name.empty()) return std::nullopt;
  // A root, a drive ("C:") or a UNC/device prefix ("\\server", "\\?\") is refused outright:
  // such an archive was not made for unpacking into a folder.
  if (name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.size() >= 2 && name[1] == ':') return std::nullopt;
  fs::path out;
  size_t start = 0;
  bool any = false;
  // The "<=" lets a name that ends in a separator yield one last empty part: "a/b/" gives "a", "b"
  // and "", and the empty one is passed over. In "a//b" the empty part is in the middle, so the
  // name is refused.
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const bool last = end == std::string_view::npos;
    if (part == "..") return std::nullopt;
    if (part == "." || (part.empty() && last && any)) {
      // "." is dropped; an empty last part is the "/" of a folder entry
    } else if (!valid_part(part)) {
      return std::nullopt;
    } else {
      out /= std::string(part);
      any = true;
    }
    if (last) break;
    start = end + 1;
  }
  // Names made of nothing but "." parts end here; joined to the target they would mean the target
  // folder itself.
  if (!any) return std::nullopt;
  return out;
}

// Entries are checked and written one at a time, so an Error at a later entry leaves the earlier
// files in `target`. The result counts written files, not folder entries.
uint64_t unzip_dataset_archive(const fs::path& archive, const fs::path& target, const UnzipLimits& limits) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> z(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!z) {
    zip_error_t err;
    zip_error_init_with_code(&err, code);
    const std::string why = zip_error_strerror(&err);
    zip_error_fini(&err);
    // A file that cannot be opened or read is reported as just that; any other code is put down to
    // the archive's content.
    if (code == ZIP_ER_OPEN || code == ZIP_ER_READ || code == ZIP_ER_NOENT) throw Error(why);
    throw Error("the download is not a valid zip file", Error(why));
  }
  const zip_int64_t entries = zip_get_num_entries(z.get(), 0);
  // The sign is tested first because the cast would turn a negative count into a huge one.
  if (entries < 0 || uint64_t(entries) > limits.max_entries)
    throw Error(fmt::format("the archive has more than {} entries; not unpacking it", limits.max_entries));
  context_cannot_create(target, [&] { fs::create_directories(target); });

  uint64_t files = 0, inflated = 0;
  std::vector<char> buffer(64 * 1024);
  for (zip_int64_t i = 0; i < entries; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag returns the name's bytes unconverted, so the UTF-8 check in valid_part sees
    // what the archive really holds.
    if (zip_stat_index(z.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0)
      throw Error(zip_strerror(z.get()));
    const std::string name = (st.valid & ZIP_STAT_NAME) && st.name ? st.name : "";
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE)
      throw Error(fmt::format("{} is encrypted; ZORQ can't unpack it", name));
    const auto rel = safe_entry_path(name);
    if (!rel) throw Error(fmt::format("the archive has an unsafe path ({}); not unpacking it", name));
    const fs::path dest = target / *rel;
    if (name.ends_with('/') || name.ends_with('\\')) {
      context_cannot_create(dest, [&] { fs::create_directories(dest); });
      continue;
    }
    std::unique_ptr<zip_file_t, FileCloser> in(zip_fopen_index(z.get(), zip_uint64_t(i), 0));
    if (!in) throw Error(fmt::format("cannot unpack {}", name), Error(zip_strerror(z.get())));
    // An archive need not list its folders, or may list them after their files, so the parents are
    // made here as well.
    context_cannot_create(dest.parent_path(), [&] { fs::create_directories(dest.parent_path()); });
    char small[8192];  // outlives the file below
    std::FILE* out = std::fopen(dest.c_str(), "wb");
    if (!out) context_cannot_write(dest, [&] { throw Error(std::strerror(errno)); });
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(out, &std::fclose);
    std::setvbuf(out, small, _IOFBF, sizeof small);
    while (true) {
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) throw Error(fmt::format("cannot unpack {}", name), Error(zip_file_strerror(in.get())));
      if (n == 0) break;
      // Counts bytes that really came out, summed over all entries, instead of the sizes the
      // archive states. The test comes before the write, so the chunk that crosses the cap is not
      // written.
      inflated += uint64_t(n);
      if (inflated > limits.max_bytes)
        throw Error(fmt::format("the archive unpacks to more than {}; not unpacking it", size_text(limits.max_bytes)));
      if (std::fwrite(buffer.data(), 1, size_t(n), out) != size_t(n))
        context_cannot_write(dest, [&] { throw Error(std::strerror(errno)); });
    }
    const bool flushed = std::fflush(out) == 0;
    std::FILE* f = guard.release();
    if (!flushed || std::fclose(f) != 0) context_cannot_write(dest, [&] { throw Error(std::strerror(errno)); });
    ++files;
  }
  return files;
}

}  // namespace zorq::datasets

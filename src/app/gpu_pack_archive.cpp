/*
 * Streams the members of a ZIP or tar.xz file through a MemberSink and writes nothing to disk
 * itself. For a regular member the reader calls begin and, if that returns true, write for each
 * piece and then end, so a sink only has to keep the state of one open member. The ZIP side leaves
 * the format to libzip; the tar side parses the headers itself from the bytes that XzReader
 * decompresses on demand. Errors leave as exceptions, and then end may not have run for the
 * current member.
 */
#include "app/gpu_pack_archive.h"

#include <fmt/format.h>
#include <lzma.h>
#include <zip.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"

namespace zorq::app {
namespace fs = std::filesystem;
namespace {

struct ZipCloser {
  // Discarding closes the archive without writing anything back, which fits one opened read-only.
  void operator()(zip_t* z) const noexcept { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const noexcept { zip_fclose(f); }
};

// xz-decompressed bytes of a file, pulled on demand.
class XzReader {
 public:
  explicit XzReader(const fs::path& path) : file_(std::fopen(path.c_str(), "rb"), std::fclose) {
    if (!file_) throw Error(fmt::format("cannot open {}", path.string()));
    // The flag accepts several xz streams in one file, which is why read must signal the end of
    // input with LZMA_FINISH. UINT64_MAX sets no memory limit.
    if (lzma_stream_decoder(&strm_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) throw Error("cannot start the xz decoder");
  }
  ~XzReader() { lzma_end(&strm_); }
  XzReader(const XzReader&) = delete;
  XzReader& operator=(const XzReader&) = delete;

  // Fills up to n bytes; fewer only at the end of the stream.
  size_t read(char* out, size_t n) {
    strm_.next_out = reinterpret_cast<uint8_t*>(out);
    strm_.avail_out = n;
    while (strm_.avail_out > 0 && !ended_) {
      lzma_action action = LZMA_RUN;
      if (strm_.avail_in == 0) {
        const size_t got = std::fread(in_.data(), 1, in_.size(), file_.get());
        if (std::ferror(file_.get())) throw Error("cannot read the xz archive");
        strm_.next_in = in_.data();
        strm_.avail_in = got;
        // Without this the decoder would wait for another stream and not report LZMA_STREAM_END. A
        // file cut off in the middle gives an error code instead, and so the exception below.
        if (got == 0) action = LZMA_FINISH;
      }
      const lzma_ret r = lzma_code(&strm_, action);
      if (r == LZMA_STREAM_END) {
        ended_ = true;
      } else if (r != LZMA_OK) {
        throw Error(fmt::format("the xz archive is damaged (xz error {})", int(r)));
      }
    }
    return n - strm_.avail_out;
  }
  void exact(char* out, size_t n) {
    if (read(out, n) != n) throw Error("the tar archive ends inside a member");
  }

 private:
  std::unique_ptr<FILE, int (*)(FILE*)> file_;
  lzma_stream strm_ = LZMA_STREAM_INIT;
  std::vector<uint8_t> in_ = std::vector<uint8_t>(1 << 20);
  bool ended_ = false;
};

uint64_t octal(const char* p, size_t n) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  // Stops at the first character that is no octal digit: "00000001750" and a NUL give 1 * 512 + 7
  // * 64 + 5 * 8 = 1000.
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) v = v * 8 + uint64_t(p[i] - '0');
  return v;
}

std::string field(const char* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  return std::string(p, len);
}

// The "path" record of a pax header, if any.
std::optional<std::string> pax_path(const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t space = text.find(' ', at);
    if (space == std::string::npos) break;
    const size_t len = std::strtoull(text.c_str() + at, nullptr, 10);
    // A zero length would never advance the position and the loop would not end.
    if (len == 0 || at + len > text.size()) break;
    // A record is its length, a space, key=value and a newline, and the length counts all of it.
    // For "15 path=a/b.so" plus newline, at 0, space 2 and len 15 give 11 characters,
    // "path=a/b.so".
    const std::string record = text.substr(space + 1, at + len - space - 2);
    if (record.rfind("path=", 0) == 0) return record.substr(5);
    at += len;
  }
  return std::nullopt;
}

}  // namespace

void read_zip_members(const fs::path& archive, const MemberSink& sink) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY, &err));
  if (!zip) {
    zip_error_t e;
    zip_error_init_with_code(&e, err);
    const std::string text = zip_error_strerror(&e);
    zip_error_fini(&e);
    throw Error(text);
  }
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  std::vector<char> buf(1 << 20);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(zip.get(), zip_uint64_t(i), ZIP_FL_ENC_RAW, &st) != 0) throw Error(zip_strerror(zip.get()));
    const std::string name = st.name ? st.name : "";
    if (name.empty() || name.back() == '/' || name.back() == '\\') continue;
    // Asked before the member is opened, so unwanted ones are not decompressed.
    if (!sink.begin(name)) continue;
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(zip.get(), zip_uint64_t(i), 0));
    if (!f) throw Error(zip_strerror(zip.get()));
    while (true) {
      const zip_int64_t got = zip_fread(f.get(), buf.data(), buf.size());
      if (got < 0) throw Error(zip_file_strerror(f.get()));
      if (got == 0) break;
      sink.write(std::string_view(buf.data(), size_t(got)));
    }
    sink.end();
  }
}

void read_tar_xz_members(const fs::path& archive, const MemberSink& sink) {
  XzReader in(archive);
  std::vector<char> block(512);
  std::vector<char> buf(1 << 20);
  std::optional<std::string> long_name;
  while (true) {
    const size_t got = in.read(block.data(), 512);
    if (got == 0) break;
    if (got != 512) throw Error("the tar archive ends inside a header");
    if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) break;
    const uint64_t size = octal(block.data() + 124, 12);
    const char type = block[156];
    std::string name = field(block.data(), 100);
    if (std::string_view(block.data() + 257, 5) == "ustar") {
      const std::string prefix = field(block.data() + 345, 155);
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Tar data fills whole 512-byte blocks: 1000 bytes take 1024. The padding must be read too, or
    // the next header would be read from the wrong place.
    const uint64_t padded = (size + 511) / 512 * 512;
    // These entries carry a name for the member that follows, so long_name survives the continue
    // and is cleared once that member has taken it.
    if (type == 'L' || type == 'x') {
      // Limits the allocation below, since the size comes from the file.
      if (size > (1u << 20)) throw Error("the tar archive has an oversized name record");
      std::string text(padded, '\0');
      in.exact(text.data(), padded);
      text.resize(size);
      if (type == 'L') {
        long_name = field(text.data(), text.size());
      } else if (auto p = pax_path(text)) {
        long_name = *p;
      }
      continue;
    }
    if (long_name) name = *long_name;
    long_name.reset();
    const bool regular = type == '0' || type == '\0' || type == '7';
    const bool wanted = regular && !name.empty() && name.back() != '/' && sink.begin(name);
    uint64_t left = padded;
    uint64_t data_left = size;
    // The stream cannot seek, so skipped members are read as well. With 1000 data bytes in 1024,
    // write gets 1000 and the last 24 are dropped.
    while (left > 0) {
      const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
      in.exact(buf.data(), n);
      if (wanted && data_left > 0) {
        const size_t useful = size_t(std::min<uint64_t>(data_left, n));
        sink.write(std::string_view(buf.data(), useful));
        data_left -= useful;
      }
      left -= n;
    }
    if (wanted) sink.end();
  }
}

}  // namespace zorq::app

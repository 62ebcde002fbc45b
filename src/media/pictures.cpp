/*
 * Decodes picture files and byte buffers into 8-bit or 16-bit samples, and counts the pictures in
 * a folder. A file passes through decode_file, which gives 8-bit, 16-bit or float samples;
 * to_picture8 reduces these to 8 bits, while read_picture_full_depth sends the wider types to
 * depth_from_u16 or depth_from_float. The scaling of wider samples depends on the picture's own
 * largest sample or finite range, so a pass that finds it comes before the one that converts.
 * These passes are split into chunks for the compute pool.
 */
#include "media/pictures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fileio.h"
#include "core/numeric.h"
#include "core/pool.h"
#include "media/decoders.h"

namespace zorq::media {
namespace {

namespace fs = std::filesystem;
using detail::Decoded;
using detail::SampleType;

// Samples per chunk of the compute pool: well above 4096 pixels, fixed, so results never
// depend on the number of threads.
constexpr size_t kRun = size_t(1) << 16;

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string extension_of(const fs::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return lower_ascii(std::move(ext));
}

// Only regular files are read, within the memory limit: a FIFO named like a picture would
// block the run and a link to a device would read without end.
Decoded decode_file(const fs::path& path) {
  PixelBytes bytes;
  read_file_bytes(path, PICTURE_MEMORY_LIMIT, bytes);
  const std::string name = display_path(path.filename());
  if (bytes.empty()) throw Error(fmt::format("{} is empty", name));
  const std::span<const uint8_t> data(bytes);
  try {
    return detail::decode_picture(data, detail::identify_picture(data, extension_of(path)));
  } catch (const detail::Undecodable& e) {
    throw Error(fmt::format("{} is not a picture ZORQ can read ({})", name, e.message()));
  }
}

uint16_t largest_sample(const std::vector<uint16_t>& v) {
  // One slot per chunk: chunks running at the same time write to different elements and need no
  // lock, and the slots are merged afterwards.
  std::vector<uint16_t> parts(chunk_count(v.size(), kRun), 0);
  parallel_chunks(v.size(), kRun, [&](size_t k, size_t b, size_t e) {
    uint16_t m = 0;
    for (size_t i = b; i < e; ++i) m = std::max(m, v[i]);
    parts[k] = m;
  });
  uint16_t m = 0;
  for (auto p : parts) m = std::max(m, p);
  return m;
}

// The smallest and largest finite value seen. It starts inverted (+inf, -inf), so the first value
// sets both ends; `any` tells an empty range from a real one, and NaN and infinities never enter.
struct FiniteRange {
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  bool any = false;
  void add(float v) {
    if (!std::isfinite(v)) return;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    any = true;
  }
  void add(const FiniteRange& r) {
    if (!r.any) return;
    lo = std::min(lo, r.lo);
    hi = std::max(hi, r.hi);
    any = true;
  }
};

FiniteRange finite_range(const std::vector<float>& v) {
  std::vector<FiniteRange> parts(chunk_count(v.size(), kRun));
  parallel_chunks(v.size(), kRun, [&](size_t k, size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) parts[k].add(v[i]);
  });
  FiniteRange r;
  for (const auto& p : parts) r.add(p);
  return r;
}

Picture8 to_picture8(Decoded d) {
  Picture8 out;
  out.width = d.width;
  out.height = d.height;
  out.layout = d.layout;
  switch (d.type) {
    case SampleType::U8: out.samples = std::move(d.u8); break;
    case SampleType::U16: {
      // The shift fits the picture's largest sample: 4000 needs 12 bits, so the shift is 4 and
      // 4000 becomes 250. significant_bits never gives less than 8, which keeps this unsigned
      // subtraction from wrapping.
      const unsigned shift = significant_bits(largest_sample(d.u16)) - 8u;
      out.samples.resize(d.u16.size());
      parallel_for(d.u16.size(), kRun, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) out.samples[i] = uint8_t(std::min<unsigned>(d.u16[i] >> shift, 255u));
      });
      break;
    }
    case SampleType::F32: {
      FiniteRange r = finite_range(d.f32);
      float lo = 0.0f, hi = 1.0f;
      // Values already within 0..1 keep that scale, so a dim picture stays dim; others are
      // stretched over their own range. With -1..3, a sample of 1 gives (1 + 1) / 4 * 255 = 127.5
      // before to_u8.
      if (r.any && !(r.hi <= 1.0f && r.lo >= 0.0f)) {
        lo = r.lo;
        hi = std::max(r.hi, r.lo + 1.1920929e-7f);
      }
      const float span = hi - lo;
      out.samples.resize(d.f32.size());
      parallel_for(d.f32.size(), kRun, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
          const float v = d.f32[i];
          // For a flat picture at 1000 the small addend to `hi` is lost in float rounding and the
          // span is 0; this test avoids the division by zero.
          if (!std::isfinite(v) || span == 0.0f) {
            out.samples[i] = 0;
            continue;
          }
          const float t = (v - lo) / span * 255.0f;
          out.samples[i] = to_u8(t);
        }
      });
      break;
    }
  }
  return out;
}

DepthPicture depth_from_u16(Decoded d) {
  DepthPicture out;
  out.width = d.width;
  out.height = d.height;
  if (d.layout == SampleLayout::Gray) {
    out.values = std::move(d.u16);
  } else {
    // Luminance of the colour (gray+alpha: the gray), alpha dropped.
    const unsigned ch = channel_count(d.layout);
    const size_t n = size_t(d.width) * d.height;
    out.values.resize(n);
    parallel_for(n, kRun, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const uint16_t* p = d.u16.data() + i * ch;
        if (ch < 3) {
          out.values[i] = p[0];
        } else {
          // The weights add up to 10000, so white stays 65535, and the largest sum, 655,350,000,
          // fits in 32 bits.
          const uint32_t l = 2126u * p[0] + 7152u * p[1] + 722u * p[2];
          out.values[i] = uint16_t(l / 10000u);
        }
      }
    });
  }
  out.bits = out.values.empty() ? 8 : significant_bits(largest_sample(out.values));
  out.scale = 1.0;
  out.offset = 0.0;
  return out;
}

DepthPicture depth_from_float(Decoded d) {
  const unsigned ch = channel_count(d.layout);
  const size_t n = size_t(d.width) * d.height;
  std::vector<float> gray(n);
  parallel_for(n, kRun, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float* p = d.f32.data() + i * ch;
      gray[i] = 0.114f * p[2] + (0.587f * p[1] + 0.299f * p[0]);
    }
  });
  const FiniteRange r = finite_range(gray);
  double offset = 0.0, top = 1.0;
  if (r.any) {
    offset = double(r.lo);
    top = std::max(double(r.hi), double(r.lo) + 1e-12);
  }
  // The lowest finite gray maps to 0 and the highest to 65535, and raw * scale + offset undoes it:
  // for 2..4 the scale is 2 / 65535, so 65535 reads back as 4. Unlike in to_picture8, values
  // within 0..1 are stretched too.
  const double scale = (top - offset) / 65535.0;
  DepthPicture out;
  out.width = d.width;
  out.height = d.height;
  out.scale = scale;
  out.offset = offset;
  out.bits = 16;
  out.values.resize(n);
  parallel_for(n, kRun, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float g = gray[i];
      // A scale of 0 means a flat picture whose added 1e-12 was lost in rounding; raw 0 then still
      // reads back as the offset, its one value.
      if (!std::isfinite(g) || scale == 0.0) {
        out.values[i] = 0;
        continue;
      }
      out.values[i] = round_saturate<uint16_t>((double(g) - offset) / scale);
    }
  });
  return out;
}

}  // namespace

// Rounds up to the next even depth: 1023 gives 10, 1024 gives 12.
uint8_t significant_bits(uint32_t largest) noexcept {
  if (largest < 256) return 8;
  if (largest < 1024) return 10;
  if (largest < 4096) return 12;
  if (largest < 16384) return 14;
  return 16;
}

// Judges by the name alone, so a folder called x.png passes too; list_picture_files sorts out
// folders first. Names that are not valid UTF-8 are refused.
bool is_picture_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name.front() == '.' || !valid_utf8(name)) return false;
  const std::string ext = extension_of(path);
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "bmp" || ext == "tif" || ext == "tiff";
}

Picture8 read_picture(const fs::path& path) {
  return context_cannot_read(path, [&] { return to_picture8(decode_file(path)); });
}

Picture8 decode_picture_bytes(std::span<const uint8_t> bytes) {
  Picture8 out;
  decode_picture_bytes(bytes, out);
  return out;
}

void decode_picture_bytes(std::span<const uint8_t> bytes, Picture8& into) {
  if (bytes.empty()) throw Error("no picture data");
  try {
    // `into` is assigned only once decoding has succeeded, but its sample buffer is offered to the
    // decoder before that: after a throw its old samples cannot be relied on.
    into = to_picture8(detail::decode_picture(bytes, detail::identify_picture(bytes, ""), std::move(into.samples)));
  } catch (const detail::Undecodable& e) {
    throw Error(fmt::format("not a picture ZORQ can read ({})", e.message()));
  }
}

std::variant<DepthPicture, Picture8> read_picture_full_depth(const fs::path& path) {
  return context_cannot_read(path, [&]() -> std::variant<DepthPicture, Picture8> {
    Decoded d = decode_file(path);
    switch (d.type) {
      case SampleType::U8: return to_picture8(std::move(d));
      case SampleType::U16: return depth_from_u16(std::move(d));
      case SampleType::F32: return depth_from_float(std::move(d));
    }
    throw Error("unsupported sample type");
  });
}

PictureListing list_picture_files(const fs::path& folder, size_t first_count) {
  PictureListing out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  std::vector<fs::path> pictures;
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);  // links are not followed here
    if (entry_ec) continue;
    if (fs::is_directory(status)) folders.push_back(it->path());
    else if (is_picture_file(it->path())) pictures.push_back(it->path());
    else ++out.other_files;
  }
  // Directory order is unspecified; sorting makes `first` independent of it.
  std::sort(pictures.begin(), pictures.end());
  out.pictures = pictures.size();
  out.first.assign(pictures.begin(), pictures.begin() + std::min(first_count, pictures.size()));

  // Only a folder without pictures of its own is searched below. An explicit stack replaces
  // recursion; direct sub-folders have depth 1 and the search ends at depth 4, which also bounds
  // links that lead back up.
  if (out.pictures == 0) {
    std::vector<std::pair<fs::path, unsigned>> stack;
    for (auto& f : folders) stack.emplace_back(std::move(f), 1u);
    while (!stack.empty()) {
      auto [dir, depth] = std::move(stack.back());
      stack.pop_back();
      std::error_code dir_ec;
      fs::directory_iterator sub(dir, dir_ec);
      if (dir_ec) continue;
      uint64_t count = 0;
      for (; sub != fs::directory_iterator(); sub.increment(dir_ec)) {
        if (dir_ec) break;
        std::error_code entry_ec;
        const bool is_dir = fs::is_directory(sub->path(), entry_ec);  // links to folders are followed here
        if (is_dir) {
          if (depth < 4) stack.emplace_back(sub->path(), depth + 1);
        } else if (is_picture_file(sub->path())) {
          ++count;
        }
      }
      // The count covers the folder's own pictures, not those further down, and the name is
      // relative to `folder`, such as a/b.
      if (count > 0) out.below.emplace_back(lossy_utf8(dir.lexically_relative(folder).generic_string()), count);
    }
    std::sort(out.below.begin(), out.below.end());
  }
  out.exists = true;
  return out;
}

}  // namespace zorq::media

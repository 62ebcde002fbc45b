/*
 * Counts how often each code of a picture occurs and paints pictures by looking each code up in a
 * colour table. Both histograms let every task fill a table of its own and add the tables
 * afterwards, so tasks share no counter. Both mappings check their sizes first, then fill a packed
 * RGB buffer row by row through one shared row writer and hand it to a new frame derived from an
 * existing one.
 */
#include "imaging/value_map.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/pool.h"
#include "imaging/byte_counts.h"
#include "imaging/pixel_math.h"

namespace zorq::imaging {

namespace {

constexpr size_t kCodes16 = 65536;

// Writes n colours picked by code(i); the last with 3 bytes, so a row never touches the next
// one, which another task may be writing.
template <class Code>
inline void map_row(size_t n, const TableColour* table, uint8_t* o, Code code) {
  // Without this, n - 1 below would wrap around for an empty row.
  if (n == 0) return;
  // Must run left to right: each 4-byte copy spills its spare byte onto the next pixel's first
  // byte, which the next copy then overwrites. Pixel 0 writes bytes 0 to 3, pixel 1 writes bytes 3
  // to 6.
  for (size_t x = 0; x + 1 < n; ++x) std::memcpy(o + 3 * x, table[code(x)].data(), 4);
  std::memcpy(o + 3 * (n - 1), table[code(n - 1)].data(), 3);
}

// Low byte first, whatever the machine's byte order: bytes 0x34, 0x12 give 0x1234.
inline uint16_t code_at(const uint8_t* row, size_t x) { return uint16_t(row[2 * x] | (row[2 * x + 1] << 8)); }

}  // namespace

std::vector<uint64_t> gray16_histogram(const Frame& frame) {
  if (frame.format != PixelFormat::Gray16) return {};
  std::vector<uint64_t> total(kCodes16, 0);
  const size_t w = frame.width, h = frame.height;
  // An empty Gray16 frame still gives 65536 zeros, unlike another format's empty vector.
  if (w == 0 || h == 0) return total;
  // Each task counts its rows into its own table (enough pixels per task to pay for the
  // table); the tables are then added bin range by bin range. Integer sums: the split
  // cannot change the result.
  const size_t rows = std::max(rows_per_chunk(w, 2 * kCodes16), (h + 31) / 32);  // at most 32 tables
  // Must use the same row count as parallel_chunks below, since k indexes parts.
  const size_t chunks = chunk_count(h, rows);
  std::vector<std::vector<uint32_t>> parts(chunks);
  parallel_chunks(h, rows, [&](size_t k, size_t y0, size_t y1) {
    std::vector<uint32_t> counts(kCodes16, 0);
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* s = frame.row(uint32_t(y)).data();
      for (size_t x = 0; x < w; ++x) ++counts[code_at(s, x)];
    }
    parts[k] = std::move(counts);
  });
  // Tasks split the codes, not the tables, so each total is written by one task only.
  parallel_for(kCodes16, 4096, [&](size_t b, size_t e) {
    for (const auto& part : parts)
      for (size_t i = b; i < e; ++i) total[i] += part[i];
  });
  return total;
}

std::vector<uint64_t> byte_histogram(std::span<const uint8_t> values) {
  const size_t chunk = 1 << 18;
  // The arrays start zeroed, so empty input sums to 256 zeros.
  std::vector<std::array<uint64_t, 256>> parts(chunk_count(values.size(), chunk));
  parallel_chunks(values.size(), chunk, [&](size_t k, size_t b, size_t e) {
    ByteCounts c;
    c.add(values.data() + b, e - b);
    for (size_t v = 0; v < 256; ++v) parts[k][v] = c[v];
  });
  std::vector<uint64_t> total(256, 0);
  for (const auto& part : parts)
    for (size_t v = 0; v < 256; ++v) total[v] += part[v];
  return total;
}

Frame map_gray16(const Frame& frame, std::span<const TableColour> table) {
  // With 65536 entries, no 16-bit code can index past the table, so the row loop needs no check.
  if (frame.format != PixelFormat::Gray16 || table.size() != kCodes16)
    throw Bug(fmt::format("map_gray16 needs a Gray16 frame and 65536 colours, got {} and {}", to_string(frame.format),
                          table.size()));
  const size_t w = frame.width, h = frame.height;
  // At least one byte, so the buffer is never empty even when width or height is 0.
  PixelBytes out(std::max<size_t>(w * h * 3, 1));
  uint8_t* dst = out.data();
  detail::for_rows(w, h, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* s = frame.row(uint32_t(y)).data();
      map_row(w, table.data(), dst + y * w * 3, [s](size_t x) { return code_at(s, x); });
    }
  });
  return Frame::derive(frame, frame.width, frame.height, w * 3, PixelFormat::Rgb8, own_pixels(std::move(out)));
}

Frame map_bytes(std::span<const uint8_t> values, uint32_t width, uint32_t height, std::span<const TableColour> table,
                const Frame& parent) {
  const size_t w = width, h = height;
  // The size check also keeps every row's read inside values, as rows start at y * w.
  if (table.size() != 256 || values.size() != w * h)
    throw Bug(fmt::format("map_bytes needs 256 colours and {} values, got {} and {}", w * h, table.size(),
                          values.size()));
  PixelBytes out(std::max<size_t>(w * h * 3, 1));
  uint8_t* dst = out.data();
  detail::for_rows(w, h, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const uint8_t* s = values.data() + y * w;
      map_row(w, table.data(), dst + y * w * 3, [s](size_t x) { return s[x]; });
    }
  });
  return Frame::derive(parent, width, height, w * 3, PixelFormat::Rgb8, own_pixels(std::move(out)));
}

}  // namespace zorq::imaging

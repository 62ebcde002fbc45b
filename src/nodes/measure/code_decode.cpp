/*
 * Reads bar codes and 2-D codes in a box of a gray plane in up to four attempts: plain, inverted,
 * enhanced, enhanced inverted. decode_codes turns the kind text into a bit set, hands the reader a
 * CodePicture, shifts the points back to whole-picture pixels and drops repeats. read_codes_zxing,
 * the default reader, translates the bit set into ZXing's formats and valid results into
 * DecodedCode records. Bit numbers, kReaderFormats and kCodeFormatNames share one index, so they
 * must stay in step. A CodePicture owns nothing, so the buffers behind it live until decode_codes
 * returns.
 */
#include "nodes/measure/code_decode.h"

#include <algorithm>
#include <cmath>
#include <utility>

// Texts as UTF-8 (the reader's default is still wide strings).
#define ZX_USE_UTF8 1
#include <ZXing/ReadBarcode.h>

#include "core/pool.h"
#include "imaging/denoise.h"

namespace zorq::nodes {

namespace {

constexpr size_t kRowsPerChunk = 16;

constexpr CodeFormats bit(size_t index) { return CodeFormats(1) << index; }

// The reader's formats beside the index of their name; formats it lacks (rmqr, telepen,
// upc/ean extension, DXFilmEdge) have no entry.
struct ReaderFormat {
  ZXing::BarcodeFormat format;
  // Index into kCodeFormatNames and at the same time the bit number in a CodeFormats set;
  // inserting a name in that array shifts the numbers after it.
  size_t name;
};
constexpr ReaderFormat kReaderFormats[] = {
    {ZXing::BarcodeFormat::Aztec, 0},     {ZXing::BarcodeFormat::Codabar, 1},
    {ZXing::BarcodeFormat::Code39, 2},    {ZXing::BarcodeFormat::Code93, 3},
    {ZXing::BarcodeFormat::Code128, 4},   {ZXing::BarcodeFormat::DataMatrix, 5},
    {ZXing::BarcodeFormat::EAN8, 6},      {ZXing::BarcodeFormat::EAN13, 7},
    {ZXing::BarcodeFormat::ITF, 8},       {ZXing::BarcodeFormat::MaxiCode, 9},
    {ZXing::BarcodeFormat::PDF417, 10},   {ZXing::BarcodeFormat::QRCode, 11},
    {ZXing::BarcodeFormat::MicroQRCode, 12}, {ZXing::BarcodeFormat::DataBar, 14},
    {ZXing::BarcodeFormat::DataBarExpanded, 15}, {ZXing::BarcodeFormat::UPCA, 17},
    {ZXing::BarcodeFormat::UPCE, 18},
};

// An unknown name adds no bit, so a misspelt one goes unnoticed here; if no name is known the
// result is 0, which equals kAnyCode and lifts the restriction.
CodeFormats named(std::initializer_list<std::string_view> names) {
  CodeFormats set = 0;
  for (std::string_view n : names) set |= code_format(n);
  return set;
}

const CodeFormats kLinear = named({"ean 8", "ean 13", "upc a", "upc e", "code 39", "code 93", "code 128", "itf",
                                   "codabar", "rss 14", "rss expanded"});

DecodedCode from_result(const ZXing::Result& r) {
  DecodedCode code;
  size_t index = kCodeFormatNames.size();
  for (const ReaderFormat& f : kReaderFormats)
    if (f.format == r.format()) index = f.name;
  code.kind = index < kCodeFormatNames.size() ? std::string(kCodeFormatNames[index]) : std::string();
  code.text = r.text();
  const ZXing::Position& q = r.position();
  // Four corners at (0, 0) are taken as a missing position: the code keeps its kind and text and
  // has no points.
  const bool none = std::all_of(q.begin(), q.end(), [](const ZXing::PointI& p) { return p.x == 0 && p.y == 0; });
  if (none) return code;
  // Corners 0 and 3 bound the start, 1 and 2 the end: (10, 20), (110, 20), (110, 60), (10, 60)
  // give (10, 40) and (110, 40).
  if (index < kCodeFormatNames.size() && (kLinear & bit(index))) {
    // A bar code is a line across its bars: the middle of its start edge and of its end edge.
    code.points.push_back({(q[0].x + q[3].x) / 2.0, (q[0].y + q[3].y) / 2.0});
    code.points.push_back({(q[1].x + q[2].x) / 2.0, (q[1].y + q[2].y) / 2.0});
  } else {
    for (const ZXing::PointI& p : q) code.points.push_back({double(p.x), double(p.y)});
  }
  return code;
}

// The copy is packed, so its stride is the width. Chunks cover separate rows and so write separate
// bytes.
std::vector<uint8_t> inverted_copy(const CodePicture& p) {
  std::vector<uint8_t> out(p.width * p.height);
  parallel_for(p.height, kRowsPerChunk, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const uint8_t* in = p.pixels + y * p.stride;
      uint8_t* o = out.data() + y * p.width;
      for (size_t x = 0; x < p.width; ++x) o[x] = uint8_t(255 - in[x]);
    }
  });
  return out;
}

void invert_in_place(std::vector<uint8_t>& v) {
  for (uint8_t& b : v) b = uint8_t(255 - b);
}

// The 3 x 3 median of the library (edges repeated) over the box, packed first when it is a
// view into a wider picture.
std::vector<uint8_t> median_filter3(const CodePicture& p) {
  if (p.width == 0 || p.height == 0) return std::vector<uint8_t>(p.width * p.height);
  if (p.stride == p.width) return imaging::median_filter({p.pixels, p.width * p.height}, p.width, p.height, 1);
  std::vector<uint8_t> packed(p.width * p.height);
  for (size_t y = 0; y < p.height; ++y) std::copy_n(p.pixels + y * p.stride, p.width, packed.data() + y * p.width);
  return imaging::median_filter(packed, p.width, p.height, 1);
}

}  // namespace

CodeFormats code_format(std::string_view name) {
  for (size_t i = 0; i < kCodeFormatNames.size(); ++i)
    if (kCodeFormatNames[i] == name) return bit(i);
  return 0;
}

CodeFormats formats_for_kind(std::string_view kind) {
  if (kind == "qr code") return named({"qrcode", "mqr", "rmqr"});
  if (kind == "datamatrix") return code_format("datamatrix");
  if (kind.substr(0, 3) == "1-d") return kLinear;
  if (kind == "pdf417") return code_format("pdf 417");
  if (kind == "aztec") return code_format("aztec");
  return kAnyCode;
}

// maxicode is in neither this set nor kLinear: an unrestricted plain or inverted attempt may
// report it, but the enhanced attempts don't ask for it.
CodeFormats matrix_code_formats() { return named({"aztec", "datamatrix", "pdf 417", "qrcode", "mqr", "rmqr"}); }

std::vector<DecodedCode> read_codes_zxing(const CodeQuery& query) {
  const CodePicture& p = query.picture;
  std::vector<DecodedCode> codes;
  // An exception midway also drops the codes already added, so the caller gets a complete answer
  // or an empty one.
  try {
    ZXing::DecodeHints hints;
    if (query.formats != kAnyCode) {
      ZXing::BarcodeFormats formats;
      for (const ReaderFormat& f : kReaderFormats)
        if (query.formats & bit(f.name)) formats |= f.format;
      // Only formats this reader lacks: an empty set would mean every format to it.
      if (formats.empty()) return codes;
      hints.setFormats(formats);
    }
    hints.setTryHarder(query.try_harder);
    const ZXing::ImageView view(p.pixels, int(p.width), int(p.height), ZXing::ImageFormat::Lum, int(p.stride));
    if (query.several) {
      for (const ZXing::Result& r : ZXing::ReadBarcodes(view, hints))
        if (r.isValid()) codes.push_back(from_result(r));
    } else {
      const ZXing::Result r = ZXing::ReadBarcode(view, hints);
      if (r.isValid()) codes.push_back(from_result(r));
    }
  } catch (...) {
    // A picture the reader refuses reads as no code.
    codes.clear();
  }
  return codes;
}

std::vector<uint8_t> enhance_for_reading(const CodePicture& picture) {
  std::vector<uint8_t> m = median_filter3(picture);
  std::array<uint64_t, 256> hist{};
  for (uint8_t v : m) ++hist[v];
  const double n = m.empty() ? 1.0 : double(m.size());
  int lo = 255, hi = 255;
  double sum = 0;
  bool lo_found = false;
  for (int v = 0; v < 256; ++v) {
    sum += double(hist[size_t(v)]);
    // With 10,000 pixels, lo is the first value whose running count passes 50 and hi the first
    // whose count reaches 9,950, so a few stray specks don't set the range.
    if (!lo_found && sum > 0.005 * n) {
      lo = v;
      lo_found = true;
    }
    if (sum > 0.995 * n || (hist[size_t(v)] > 0 && sum >= 0.995 * n)) {
      hi = v;
      break;
    }
  }
  // A flat picture has lo equal to hi; the 1 avoids a division by zero, and the picture comes out
  // all 0.
  const float s = float(std::max(hi - lo, 1));
  std::array<uint8_t, 256> table{};
  for (int v = 0; v < 256; ++v) {
    // With lo 50 and hi 150, value 100 gives 0.5, then 127.5, rounded to 128; values outside the
    // range are clamped.
    const float f = std::min(std::max(float(v - lo) / s, 0.0f), 1.0f);
    table[size_t(v)] = uint8_t(std::round(f * 255.0f));
  }
  for (uint8_t& v : m) v = table[v];
  return m;
}

std::vector<DecodedCode> decode_codes(const imaging::Gray& gray, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                                      std::string_view kind, bool inverted, bool several, const CodeReader& reader) {
  const size_t cw = x1 > x0 ? x1 - x0 : 0;
  const size_t ch = y1 > y0 ? y1 - y0 : 0;
  std::vector<DecodedCode> found;
  if (cw < 8 || ch < 8) return found;
  // The reader only reads its picture, so the box is handed over as a view of the plane.
  const CodePicture crop{gray.pixels.data() + size_t(y0) * gray.width + x0, cw, ch, gray.width};
  const CodeFormats kind_formats = formats_for_kind(kind);
  // For a 1-D kind this is 0, which ends the loop at the first enhanced attempt; passed on, 0
  // would mean any format to the reader.
  const CodeFormats matrix = kind_formats == kAnyCode ? matrix_code_formats() : kind_formats & matrix_code_formats();

  std::vector<uint8_t> variant;  // the inverted crop
  std::vector<uint8_t> enhanced;
  for (int k = 0; k < 4; ++k) {
    const bool odd = k % 2 == 1;
    if (odd && !inverted) continue;
    // With several, the inverted attempt runs even after the plain one found codes, as a box may
    // hold both sorts; the enhanced attempts are for when nothing was found.
    if (!found.empty() && (k >= 2 || !several)) break;
    CodeFormats formats = kind_formats;
    CodePicture picture = crop;
    if (k >= 2) {
      if (matrix == 0) break;
      formats = matrix;
      if (enhanced.empty()) enhanced = enhance_for_reading(crop);
      if (odd) invert_in_place(enhanced);  // the last attempt: the upright copy is done with
      picture = CodePicture{enhanced.data(), cw, ch, cw};
    } else if (odd) {
      variant = inverted_copy(crop);
      picture = CodePicture{variant.data(), cw, ch, cw};
    }
    for (const bool harder : {false, true}) {
      std::vector<DecodedCode> codes = reader(CodeQuery{picture, formats, harder, several});
      if (codes.empty()) continue;
      for (DecodedCode& c : codes) {
        for (auto& pt : c.points) {
          pt[0] += x0;
          pt[1] += y0;
        }
        found.push_back(std::move(c));
      }
      break;
    }
  }

  // The plain and inverted attempts can both read the same code. The first reading stays; two
  // separate labels with the same kind and text also become one entry.
  std::vector<DecodedCode> unique;
  unique.reserve(found.size());
  for (DecodedCode& c : found) {
    const bool seen = std::any_of(unique.begin(), unique.end(),
                                  [&](const DecodedCode& u) { return u.kind == c.kind && u.text == c.text; });
    if (!seen) unique.push_back(std::move(c));
  }
  return unique;
}

}  // namespace zorq::nodes

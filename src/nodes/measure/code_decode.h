#pragma once
// Reading bar codes and 2-D codes inside a box of a gray plane: the format names the block
// reports, the kind restriction, and the attempts (plain, inverted, enhanced) made with the
// reader. The reader itself stays behind CodeReader; no reader header leaks from here.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/planes.h"

namespace zorq::nodes {

// One code read: its format name, its text (UTF-8) and the reader's points in pixels of the
// whole picture (possibly none; a 1-D code has its two end points).
struct DecodedCode {
  std::string kind;
  std::string text;
  std::vector<std::array<double, 2>> points;
};

// Every format name, in the reader's order; bit i of a CodeFormats set is name i.
inline constexpr std::array<std::string_view, 21> kCodeFormatNames{
    "aztec", "codabar",  "code 39", "code 93", "code 128", "datamatrix",   "ean 8",
    "ean 13", "itf",     "maxicode", "pdf 417", "qrcode",  "mqr",          "rmqr",
    "rss 14", "rss expanded", "telepen", "upc a", "upc e", "upc/ean extension", "DXFilmEdge"};

// A set of formats; kAnyCode means no restriction.
using CodeFormats = uint32_t;
inline constexpr CodeFormats kAnyCode = 0;

// The bit of a format name; 0 for an unknown name.
CodeFormats code_format(std::string_view name);
// The formats the block's `kind` text asks for ("any" and unknown texts: kAnyCode).
CodeFormats formats_for_kind(std::string_view kind);
// The 2-D formats, asked for by the enhanced attempts.
CodeFormats matrix_code_formats();

// 8-bit pixels with a row stride in bytes; nothing is owned.
struct CodePicture {
  const uint8_t* pixels = nullptr;
  size_t width = 0;
  size_t height = 0;
  size_t stride = 0;
};

// One question to the reader: one code, or every code when `several`.
struct CodeQuery {
  CodePicture picture;
  CodeFormats formats = kAnyCode;
  bool try_harder = false;
  bool several = false;
};

// Answers a query with the codes found, points in the query picture's pixels. A reader
// failure is an empty answer, never an exception.
using CodeReader = std::function<std::vector<DecodedCode>(const CodeQuery&)>;

// The platform's reader.
std::vector<DecodedCode> read_codes_zxing(const CodeQuery& query);

// The codes inside columns x0..x1-1 and rows y0..y1-1 of the plane (the caller keeps the box
// inside it), in the order read, without repeated (kind, text) pairs. Fewer than 8 pixels
// across or down reads nothing.
std::vector<DecodedCode> decode_codes(const imaging::Gray& gray, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1,
                                      std::string_view kind, bool inverted, bool several,
                                      const CodeReader& reader = read_codes_zxing);

// 3 x 3 median (edges clamped), then the darkest and brightest 0.5 % stretched to 0 and 255;
// packed width * height bytes.
std::vector<uint8_t> enhance_for_reading(const CodePicture& picture);

}  // namespace zorq::nodes

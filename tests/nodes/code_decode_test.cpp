// Reading codes with the platform's reader: formats and their names, the attempts made and
// what they hand the reader, points in the whole picture, the enhanced copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_pictures.h"
#include "nodes/measure/code_decode.h"

namespace zorq::nodes {
namespace {

using namespace code_test;
using ZXing::BarcodeFormat;

// Flattens each reading to "kind:text", for example "qrcode:TWICE", in the order the codes came
// back. Points are left out, so tests that care about position look at them separately.
std::vector<std::string> texts_of(const std::vector<DecodedCode>& codes) {
  std::vector<std::string> out;
  for (const DecodedCode& c : codes) out.push_back(c.kind + ":" + c.text);
  return out;
}

// The box spans the whole picture, so points need no shift, and with no reader passed decode_codes
// uses its default one. The defaults ask for no restriction on the format, dark on light only, and
// a single code.
std::vector<DecodedCode> read_all(const Gray& g, std::string_view kind = "any", bool inverted = false,
                                  bool several = false) {
  return decode_codes(g, 0, 0, uint32_t(g.width), uint32_t(g.height), kind, inverted, several);
}

// Every call the reader gets, with the first pixel of the picture it was handed.
struct Recorder {
  // The query holds only a pointer to the picture's pixels, and the test looks at the calls after
  // decode_codes has returned. The bytes are therefore copied during the call, and later checks
  // use `pixels`, not `query.picture`.
  struct Call {
    CodeQuery query;
    std::vector<uint8_t> pixels;  // packed copy of the picture
  };
  std::vector<Call> calls;
  // Recorded calls are passed on to the real reader, so what it finds or misses decides which
  // attempts follow.
  CodeReader inner = read_codes_zxing;
  // The returned reader captures `this`, so the Recorder must stay alive and in place for as long
  // as the reader is used.
  CodeReader reader() {
    return [this](const CodeQuery& q) {
      Call c{q, {}};
      // Copied row by row because the stride may be larger than the width. The result has no
      // padding and can be compared directly with a packed picture.
      for (size_t y = 0; y < q.picture.height; ++y)
        c.pixels.insert(c.pixels.end(), q.picture.pixels + y * q.picture.stride,
                        q.picture.pixels + y * q.picture.stride + q.picture.width);
      calls.push_back(std::move(c));
      return inner(q);
    };
  }
};

TEST(CodeFormats, KindTextsPickTheirFormats) {
  struct Case {
    const char* kind;
    std::vector<std::string_view> names;  // empty: no restriction
  };
  // An empty list means an empty format set, which the reader takes as "read everything". "QR
  // code" ends up there because the match is case sensitive, just like a text that names no kind.
  const Case cases[] = {
      {"any", {}},
      {"", {}},
      {"QR code", {}},  // case counts
      {"qr code", {"qrcode", "mqr", "rmqr"}},
      {"datamatrix", {"datamatrix"}},
      {"1-d barcodes (ean, upc, code 128, code 39, itf\u2026)",
       {"codabar", "code 39", "code 93", "code 128", "ean 8", "ean 13", "itf", "rss 14", "rss expanded", "upc a",
        "upc e"}},
      {"1-dimensional", {"codabar", "code 39", "code 93", "code 128", "ean 8", "ean 13", "itf", "rss 14",
                         "rss expanded", "upc a", "upc e"}},
      {"pdf417", {"pdf 417"}},
      {"aztec", {"aztec"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<std::string_view> got;
    const CodeFormats set = formats_for_kind(c.kind);
    // Bit i of the set stands for kCodeFormatNames[i]. The names are gathered in table order, so
    // the expected lists above must follow that order too.
    for (size_t i = 0; i < kCodeFormatNames.size(); ++i)
      if (set & (CodeFormats(1) << i)) got.push_back(kCodeFormatNames[i]);
    EXPECT_EQ(got, c.names);
  }
  EXPECT_EQ(matrix_code_formats(),
            code_format("aztec") | code_format("datamatrix") | code_format("pdf 417") | code_format("qrcode") |
                code_format("mqr") | code_format("rmqr"));
  // Format names and kind texts are separate vocabularies: "qr code" is a kind, while the format
  // is called "qrcode". An unknown format name gives no bit at all.
  EXPECT_EQ(code_format("qr code"), 0u);
}

// Codes of every family the block names, from three makers, plain and spoiled.
TEST(DecodeCodes, ReadsCodesOfEveryMakerPlainTurnedInvertedAndBlurred) {
  // Each program_code call writes the same code.png in this directory and reads it back before the
  // next one runs, so one directory serves them all.
  const test::TempDir dir;
  struct Maker {
    const char* name;
    Gray code;
    const char* kind;
    const char* text;
  };
  // Maker keeps a bare pointer to this text, so the string has to outlive the table.
  const std::string gtin = "4006381333931";
  // `text` is what the reader must return, which can differ from what was encoded: the DataBar
  // program is given 13 digits and the reading has 14, as the check digit 0 is appended. The
  // EAN-13 number already ends in its check digit.
  const Maker makers[] = {
      {"writer QR", written_code(BarcodeFormat::QRCode, "LOT-2026-0042", 4, 4), "qrcode", "LOT-2026-0042"},
      {"writer DataMatrix", written_code(BarcodeFormat::DataMatrix, "SN 12345", 5, 3), "datamatrix", "SN 12345"},
      {"writer Aztec", written_code(BarcodeFormat::Aztec, "aztec text", 6, 4), "aztec", "aztec text"},
      {"writer PDF417", written_code(BarcodeFormat::PDF417, "PDF-417 label", 2, 4), "pdf 417", "PDF-417 label"},
      {"writer Code 128", written_code(BarcodeFormat::Code128, "C128-XYZ", 3, 10, 60), "code 128", "C128-XYZ"},
      {"writer EAN-13", written_code(BarcodeFormat::EAN13, gtin, 3, 10, 60), "ean 13", gtin.c_str()},
      {"qrencode QR", program_code({"qrencode", "-s", "4", "-m", "4", "-o", "{out}", "Hello qrencode"}, dir),
       "qrcode", "Hello qrencode"},
      {"qrencode Micro QR",
       program_code({"qrencode", "-M", "-v", "3", "-s", "6", "-m", "4", "-o", "{out}", "MQR12"}, dir), "mqr",
       "MQR12"},
      {"zint DataMatrix", program_code({"zint", "-b", "71", "--scale=3", "-o", "{out}", "-d", "zint dm"}, dir),
       "datamatrix", "zint dm"},
      {"zint Code 128", program_code({"zint", "-b", "20", "--scale=2", "-o", "{out}", "-d", "ZINT-128"}, dir),
       "code 128", "ZINT-128"},
      {"zint DataBar", program_code({"zint", "-b", "29", "--scale=3", "-o", "{out}", "-d", "0950110153001"}, dir),
       "rss 14", "09501101530010"},
  };
  for (const Maker& m : makers) {
    SCOPED_TRACE(m.name);
    const std::vector<std::string> want{std::string(m.kind) + ":" + m.text};
    // The canvas leaves 30 white pixels left and right of the code and 20 above and below, in
    // addition to any quiet zone the code brings along.
    const Gray page = placed(m.code, m.code.width + 60, m.code.height + 40, 30, 20);
    EXPECT_EQ(texts_of(read_all(page)), want) << "plain";
    EXPECT_EQ(texts_of(read_all(turned(page, 90))), want) << "turned 90 degrees";
    EXPECT_EQ(texts_of(read_all(blurred(page, 1))), want) << "blurred";
    // Light on dark reads only when asked for.
    EXPECT_TRUE(read_all(inverted(page)).empty()) << "inverted, not asked";
    EXPECT_EQ(texts_of(read_all(inverted(page), "any", true)), want) << "inverted";
  }
  // QR and DataMatrix codes also turned by an odd angle (the reader's Aztec detector is not
  // reliable there).
  for (const Maker& m : makers) {
    // The search is case sensitive, so "QR" picks the two QR makers and the Micro QR one, but is
    // not triggered by the program name "qrencode" itself.
    if (std::string_view(m.name).find("QR") == std::string_view::npos &&
        std::string_view(m.name).find("DataMatrix") == std::string_view::npos)
      continue;
    SCOPED_TRACE(m.name);
    const Gray page = placed(m.code, m.code.width + 60, m.code.height + 60, 30, 30);
    EXPECT_EQ(texts_of(read_all(turned(page, 17))), std::vector<std::string>{std::string(m.kind) + ":" + m.text});
  }
}

TEST(DecodeCodes, NamingTheKindReadsOnlyThatKind) {
  const Gray qr = placed(written_code(BarcodeFormat::QRCode, "ONLY QR", 4, 4), 200, 200, 20, 20);
  const Gray bars = placed(written_code(BarcodeFormat::EAN13, "4006381333931", 3, 10, 60), 400, 140, 20, 20);
  struct Case {
    const Gray* picture;
    const char* kind;
    size_t found;
  };
  // "nonsense" still finds the QR code because an unknown kind restricts nothing, whereas a known
  // kind of another family finds none.
  const Case cases[] = {
      {&qr, "qr code", 1}, {&qr, "datamatrix", 0}, {&qr, "1-d barcodes (ean, upc, code 128, code 39, itf\u2026)", 0},
      {&qr, "pdf417", 0},  {&qr, "nonsense", 1},   {&bars, "1-d barcodes (ean, upc, code 128, code 39, itf\u2026)", 1},
      {&bars, "aztec", 0}, {&bars, "qr code", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(read_all(*c.picture, c.kind).size(), c.found) << c.kind;
}

TEST(DecodeCodes, PointsAreInPixelsOfTheWholePictureAndBarCodesHaveTwoEnds) {
  // With no quiet zone the picture is exactly as large as the code, so its width and height give
  // the code's true corners on the page.
  const Gray qr = written_code(BarcodeFormat::QRCode, "WHERE", 4, 0);
  const Gray page = placed(qr, 400, 300, 200, 150);
  // The box starts left of and above the code, so the reader sees it at (50, 50).
  const auto codes = decode_codes(page, 150, 100, 400, 300, "qr code", false, false);
  ASSERT_EQ(codes.size(), 1u);
  ASSERT_EQ(codes[0].points.size(), 4u);
  // The code covers x from 200 and y from 150, with one pixel of slack at the low side. Points
  // left relative to the box would lie near (50, 50) and fail the lower bounds.
  for (const auto& p : codes[0].points) {
    EXPECT_GE(p[0], 199.0);
    EXPECT_LE(p[0], 200.0 + double(qr.width));
    EXPECT_GE(p[1], 149.0);
    EXPECT_LE(p[1], 150.0 + double(qr.height));
  }

  const Gray bars = written_code(BarcodeFormat::Code128, "BARS", 3, 0, 50);
  const auto lines = read_all(placed(bars, bars.width + 80, 100, 40, 25), "1-d barcodes (ean, upc, code 128, code 39, itf\u2026)");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].points.size(), 2u);
  // The ends are expected left first, then right. The tolerance of 3 pixels is one module at this
  // scale.
  EXPECT_NEAR(lines[0].points[0][0], 40.0, 3.0);
  EXPECT_NEAR(lines[0].points[1][0], 40.0 + double(bars.width), 3.0);
}

TEST(DecodeCodes, TheAttemptsAndWhatTheReaderIsHanded) {
  // A flat picture holds no code, so every attempt is made. Its four versions also stay
  // distinguishable: 200 as cropped, 55 inverted, 0 enhanced and 255 enhanced then inverted.
  const Gray blank{std::vector<uint8_t>(64 * 48, 200), 64, 48};
  const Gray qr = placed(written_code(BarcodeFormat::QRCode, "ONE", 4, 4), 200, 200, 20, 20);
  struct Case {
    const char* name;
    const Gray* picture;
    uint32_t x1;
    const char* kind;
    bool inverted;
    bool several;
    // per call: picture is "crop", "inverted", "enhanced" or "enhanced inverted"; try harder
    std::vector<std::pair<std::string, bool>> calls;
  };
  const char* one_d = "1-d barcodes (ean, upc, code 128, code 39, itf\u2026)";
  // Each picture is tried quickly first and then harder, and the harder try is skipped once the
  // quick one has found something. In the last case the crop succeeds at once, but asking for
  // several codes still sends the inverted picture, which fails quickly and is tried harder.
  // Having one code is enough to skip the enhanced copy.
  const Case cases[] = {
      {"box 7 wide", &blank, 7, "any", true, true, {}},
      {"a code at once", &qr, 200, "any", true, false, {{"crop", false}}},
      {"nothing, plain only", &blank, 64, "any", false, false,
       {{"crop", false}, {"crop", true}, {"enhanced", false}, {"enhanced", true}}},
      {"nothing, light on dark too", &blank, 64, "any", true, false,
       {{"crop", false}, {"crop", true}, {"inverted", false}, {"inverted", true}, {"enhanced", false},
        {"enhanced", true}, {"enhanced inverted", false}, {"enhanced inverted", true}}},
      {"bar codes get no enhanced copy", &blank, 64, one_d, true, false,
       {{"crop", false}, {"crop", true}, {"inverted", false}, {"inverted", true}}},
      {"several: both polarities, no enhanced", &qr, 200, "any", true, true,
       {{"crop", false}, {"inverted", false}, {"inverted", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    const Gray& g = *c.picture;
    decode_codes(g, 0, 0, c.x1, uint32_t(g.height), c.kind, c.inverted, c.several, rec.reader());
    std::vector<uint8_t> crop;
    // Rebuilds the box independently of the code under test: columns 0 to x1 of each row, packed,
    // so that its stride equals x1.
    for (size_t y = 0; y < g.height; ++y) crop.insert(crop.end(), g.pixels.begin() + y * g.width, g.pixels.begin() + y * g.width + c.x1);
    const CodePicture view{crop.data(), c.x1, g.height, c.x1};
    // The box 7 wide expects no reader calls, so there is no enhanced copy to compare with.
    const std::vector<uint8_t> enhanced = c.x1 >= 8 ? enhance_for_reading(view) : std::vector<uint8_t>{};
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& call : rec.calls) {
      // A picture matching none of the four versions stays "?" and makes the comparison with the
      // expected calls fail.
      std::string what = "?";
      if (call.pixels == crop) what = "crop";
      else if (call.pixels == inverted(Gray{crop, c.x1, g.height}).pixels) what = "inverted";
      else if (call.pixels == enhanced) what = "enhanced";
      else if (call.pixels == inverted(Gray{enhanced, c.x1, g.height}).pixels) what = "enhanced inverted";
      got.emplace_back(what, call.query.try_harder);
      EXPECT_EQ(call.query.several, c.several);
      const bool enhanced_call = what.starts_with("enhanced");
      // Enhanced copies are offered for matrix codes only, even when the kind is "any" and the
      // plain attempts carry no restriction.
      EXPECT_EQ(call.query.formats, enhanced_call ? matrix_code_formats() : formats_for_kind(c.kind));
    }
    EXPECT_EQ(got, c.calls);
  }
}

TEST(DecodeCodes, RepeatsAreDroppedButNotTheSameTextInAnotherFormat) {
  // The same QR code dark on light and light on dark: read in attempts 0 and 1, listed once
  // with the points of the first reading.
  const Gray qr = written_code(BarcodeFormat::QRCode, "TWICE", 4, 4);
  // The width adds up as 10 + code + 20 + code + 10, with the inverted copy starting at x = 30 +
  // qr.width.
  Gray page = placed(qr, 2 * qr.width + 40, qr.height + 20, 10, 10);
  const Gray dark = inverted(qr);
  for (size_t y = 0; y < dark.height; ++y)
    for (size_t x = 0; x < dark.width; ++x) page.pixels[(10 + y) * page.width + 30 + qr.width + x] = dark.at(x, y);
  const auto twice = read_all(page, "any", true, true);
  ASSERT_EQ(texts_of(twice), std::vector<std::string>{"qrcode:TWICE"});
  // The left, dark-on-light code ends before qr.width + 10 and the inverted one starts 20 pixels
  // further right, so this shows which reading was kept.
  EXPECT_LT(twice[0].points[0][0], double(qr.width) + 10);

  const Gray dm = written_code(BarcodeFormat::DataMatrix, "TWICE", 5, 3);
  const Gray both = placed(qr, qr.width + dm.width + 40, std::max(qr.height, dm.height) + 20, 10, 10);
  Gray mixed = both;
  for (size_t y = 0; y < dm.height; ++y)
    for (size_t x = 0; x < dm.width; ++x) mixed.pixels[(10 + y) * mixed.width + 30 + qr.width + x] = dm.at(x, y);
  // Both codes carry the text "TWICE", so only the format tells them apart. Sorting keeps the
  // check independent of the order in which the reader lists them.
  auto codes = texts_of(read_all(mixed, "any", false, true));
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{"datamatrix:TWICE", "qrcode:TWICE"}));
}

TEST(DecodeCodes, ACodeFoundOnlyInTheEnhancedCopyIsPlacedLikeAnyOther) {
  // A reader that sees something only in the stretched copy (values 0 and 255 only).
  const Gray soft{std::vector<uint8_t>(40 * 30, 0), 40, 30};
  Gray g = soft;
  // A checkerboard of 120 and 130: no pixel is 0 or 255, so the fake reader finds nothing until
  // the levels have been stretched.
  for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = uint8_t(120 + (i / 40 + i % 40) % 2 * 10);
  // Looks at the first pixel alone and reports fixed points relative to the picture it was handed,
  // which makes the shift to page coordinates easy to check.
  const CodeReader only_stretched = [](const CodeQuery& q) {
    std::vector<DecodedCode> out;
    if (q.picture.pixels[0] == 0 || q.picture.pixels[0] == 255) out.push_back({"qrcode", "SOFT", {{1, 2}, {5, 6}}});
    return out;
  };
  const auto codes = decode_codes(g, 0, 0, 40, 30, "any", false, false, only_stretched);
  ASSERT_EQ(codes.size(), 1u);
  const auto boxed = decode_codes(g, 3, 4, 40, 30, "any", false, false, only_stretched);
  ASSERT_EQ(boxed.size(), 1u);
  // The box starts at (3, 4), so (1, 2) becomes (4, 6) and (5, 6) becomes (8, 10).
  EXPECT_EQ(boxed[0].points, (std::vector<std::array<double, 2>>{{4, 6}, {8, 10}}));
}

TEST(EnhanceForReading, MedianRemovesSpecksAndTheLevelsAreStretched) {
  // Left half 100, right half 140, one white speck on each side.
  Gray g{std::vector<uint8_t>(20 * 10, 100), 20, 10};
  for (size_t y = 0; y < 10; ++y)
    for (size_t x = 10; x < 20; ++x) g.pixels[y * 20 + x] = 140;
  // Each speck has the value opposite to what its half must become: 255 on the side that turns to
  // 0, and 0 on the side that turns to 255. A speck that survived would fail at its own pixel. A
  // lone outlier cannot be the median of its neighbourhood, so both vanish.
  g.pixels[5 * 20 + 4] = 255;
  g.pixels[2 * 20 + 15] = 0;
  const auto out = enhance_for_reading(CodePicture{g.pixels.data(), 20, 10, 20});
  for (size_t y = 0; y < 10; ++y)
    for (size_t x = 0; x < 20; ++x) ASSERT_EQ(out[y * 20 + x], x < 10 ? 0 : 255) << x << "," << y;

  // A strided view reads only its own columns.
  Gray wide{std::vector<uint8_t>(30 * 10, 7), 30, 10};
  // The same picture sits in columns 5 to 24 of rows 30 wide, surrounded by 7s. Mistaking the
  // width for the stride would mix those into the result, which must equal the packed one.
  for (size_t y = 0; y < 10; ++y)
    for (size_t x = 0; x < 20; ++x) wide.pixels[y * 30 + 5 + x] = g.pixels[y * 20 + x];
  EXPECT_EQ(enhance_for_reading(CodePicture{wide.pixels.data() + 5, 20, 10, 30}), out);

  // A flat picture: lo = hi = its value, which maps to black.
  const Gray flat{std::vector<uint8_t>(16, 90), 4, 4};
  // The range between the levels is zero here, so the stretch has to cope without dividing by it.
  // The attempts test relies on the same outcome for its blank picture.
  EXPECT_EQ(enhance_for_reading(CodePicture{flat.pixels.data(), 4, 4, 4}), std::vector<uint8_t>(16, 0));
}

}  // namespace
}  // namespace zorq::nodes

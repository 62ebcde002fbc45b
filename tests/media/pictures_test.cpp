/*
 * Checks that picture files of several formats and sample depths decode to the expected pixels,
 * that damaged or oversized ones fail with readable messages, and that folders are listed
 * correctly. Most tests generate known samples, write them with the helpers at the top, and read
 * the file back through the 8-bit reader, the full-depth reader or both. The full-depth reader
 * returns a variant: 8-bit sources arrive as Picture8, deeper ones as DepthPicture with a scale
 * and an offset. Fixture files live in a temporary folder owned by the test fixture. The recycle
 * test also empties the shared pixel recycle around its decodes, since blocks left there would
 * affect the result.
 */
#include "media/pictures.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <stb_image_write.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/error.h"
#include "core/pixel_recycle.h"
#include "media_test_util.h"
#include "support/test_util.h"

namespace zorq::media {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::error_of;
using test::write_png;

// ---- fixture writers ----

void write_png16(const fs::path& path, uint32_t w, uint32_t h, const std::vector<uint16_t>& v, uint8_t color_type) {
  // write_png takes the length in bytes, hence twice the number of 16-bit samples.
  write_png(path, w, h, v.data(), v.size() * 2, {color_type, 16, std::nullopt});
}

// T decides the sample format of the file: uint8_t gives 8-bit unsigned, uint16_t 16-bit unsigned
// and float 32-bit IEEE samples. The samples are expected interleaved, row by row from the top,
// with w * h * spp entries.
template <class T>
void write_tiff(const fs::path& path, uint32_t w, uint32_t h, uint16_t spp, const std::vector<T>& samples,
                uint16_t photometric, bool tiled = false) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(sizeof(T) * 8));
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, std::is_floating_point_v<T> ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // Two or four samples are one more than gray or RGB accounts for, so the last has to be
  // declared. Unassociated alpha means the colours are not premultiplied, which lets the tests
  // expect the samples back unchanged.
  if (spp == 2 || spp == 4) {
    uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &extra);
  }
  const size_t row = size_t(w) * spp;
  if (tiled) {
    // TIFF requires tile sides to be multiples of 16. The 7x5 test picture therefore fits in a
    // single, partly filled tile.
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    std::vector<T> tile(16 * 16 * spp);
    for (uint32_t ty = 0; ty < h; ty += 16)
      for (uint32_t tx = 0; tx < w; tx += 16) {
        // Tiles at the right and bottom edges are filled in part; without the reset their padding
        // would carry samples of the previous tile.
        std::fill(tile.begin(), tile.end(), T{});
        // The second condition in each loop stops at the picture's edge. For a 7 pixel wide RGBA
        // picture, alpha of pixel (2, 1) is read from 1 * 28 + 2 * 4 + 3 = 39 and stored at (16 +
        // 2) * 4 + 3 = 75, because a tile row is 16 pixels long whatever the picture's width.
        for (uint32_t y = 0; y < 16 && ty + y < h; ++y)
          for (uint32_t x = 0; x < 16 && tx + x < w; ++x)
            for (uint16_t c = 0; c < spp; ++c)
              tile[(y * 16 + x) * spp + c] = samples[(ty + y) * row + (tx + x) * spp + c];
        // The position is given in pixels, not as a tile index.
        TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0);
      }
  } else {
    // Two rows a strip spread even a small picture over several strips, so reading has to join
    // them. The last strip is shorter when the height is odd.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 2);
    std::vector<T> line(row);
    for (uint32_t y = 0; y < h; ++y) {
      // The row is copied because TIFFWriteScanline wants a writable buffer and samples is const.
      std::copy(samples.begin() + y * row, samples.begin() + (y + 1) * row, line.begin());
      TIFFWriteScanline(tif, line.data(), y, 0);
    }
  }
  // Closing writes out the pending data and the directory, which thus lands behind the pixels. A
  // cut file made this way loses its directory, which is why the writer below lays out its file
  // the other way round.
  TIFFClose(tif);
}

// An uncompressed 8-bit gray TIFF laid out as cameras often write it: the directory first,
// then the pixels, so a cut file still opens but its strip is short.
void write_directory_first_tiff(const fs::path& path, uint16_t w, uint16_t h, const std::vector<uint8_t>& gray) {
  // Little-endian byte order mark, the TIFF number 42, and the offset of the directory, which
  // follows directly at byte 8.
  std::string b = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint16_t v) { b += char(v & 0xff), b += char(v >> 8); };
  auto u32 = [&](uint32_t v) { u16(uint16_t(v & 0xffff)), u16(uint16_t(v >> 16)); };
  // TIFF wants the entries in rising tag order. The zeros beside 273 and 279 are not written; the
  // loop computes those two values.
  const uint16_t tags[][2] = {{256, w}, {257, h}, {258, 8}, {259, 1}, {262, 1}, {273, 0}, {277, 1}, {278, h}, {279, 0}};
  // Header, entry count, nine entries of 12 bytes and the offset of the next directory: 8 + 2 +
  // 108 + 4 = 122, the first byte after the directory.
  const uint32_t data_at = 8 + 2 + 9 * 12 + 4;
  u16(9);
  for (auto& t : tags) {
    u16(t[0]);
    u16(3);  // SHORT, or LONG for the strip offset and size
    u32(1);
    if (t[0] == 273 || t[0] == 279) {
      // At this point the entry ends with a 2-byte type and a 4-byte count, so six bytes back is
      // the low byte of the type. Changing it from 3 to 4 turns SHORT into LONG, to match the
      // 4-byte value written next.
      b[b.size() - 6] = 4;
      u32(t[0] == 273 ? data_at : uint32_t(w) * h);
    } else {
      // A SHORT occupies the first two bytes of the 4-byte value field; the other two are filler
      // that keeps each entry 12 bytes long.
      u16(t[1]), u16(0);
    }
  }
  // A next-directory offset of zero ends the chain.
  u32(0);
  b.append(gray.begin(), gray.end());
  zorq::test::write_file(path, b);
}

void write_jpeg(const fs::path& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& samples, bool gray) {
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // Starting from a null pointer, the library allocates the output itself, so it must be released
  // with tjFree. A row pitch of 0 means tightly packed rows. Quality 100 without chroma
  // subsampling keeps the loss small enough for the narrow tolerances in the tests.
  tjCompress2(tj, samples.data(), int(w), 0, int(h), gray ? TJPF_GRAY : TJPF_RGB, &out, &size,
              gray ? TJSAMP_GRAY : TJSAMP_444, 100, 0);
  zorq::test::write_file(path, std::string(reinterpret_cast<char*>(out), size));
  tjFree(out);
  tjDestroy(tj);
}

// Repeatable test samples: ramp(4) is 0, 7, 14, 21. The multipliers used here are odd, so the
// sequence runs through 256 different values before it repeats, and a shifted row or swapped
// channel shows up as a mismatch.
std::vector<uint8_t> ramp(size_t n, unsigned mul = 7) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * mul) % 256);
  return v;
}

// keep is the fraction that stays, counted from the start and rounded down: 0.5 of 1001 bytes
// leaves 500.
void truncate_file(const fs::path& path, double keep) {
  fs::resize_file(path, uintmax_t(double(fs::file_size(path)) * keep));
}

// GoogleTest builds a new fixture object for each test, so tests can reuse names such as "cut.jpg"
// without meeting each other's files.
class Pictures : public ::testing::Test {
 protected:
  zorq::test::TempDir dir_;
  fs::path at(const std::string& name) const { return dir_ / name; }
};

// ---- 8-bit pictures ----

TEST_F(Pictures, EightBitFilesComeBackAsDecoded) {
  const uint32_t w = 7, h = 5;
  const auto rgb = ramp(w * h * 3), rgba = ramp(w * h * 4, 11), gray = ramp(w * h, 13);
  write_png(at("rgb.png"), w, h, rgb.data(), rgb.size(), {SPNG_COLOR_TYPE_TRUECOLOR, 8, std::nullopt});
  write_png(at("rgba.png"), w, h, rgba.data(), rgba.size(), {SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8, std::nullopt});
  write_png(at("gray.png"), w, h, gray.data(), gray.size(), {SPNG_COLOR_TYPE_GRAYSCALE, 8, std::nullopt});
  write_tiff(at("rgb.tif"), w, h, 3, rgb, PHOTOMETRIC_RGB);
  write_tiff(at("rgba_tiled.tiff"), w, h, 4, rgba, PHOTOMETRIC_RGB, true);
  write_tiff(at("gray.tif"), w, h, 1, gray, PHOTOMETRIC_MINISBLACK);
  // BMP stores blue first and pads rows to four bytes, so a 21-byte RGB row takes 24 in the file.
  // The reader has to undo both to return the plain samples.
  stbi_write_bmp(at("rgb.bmp").c_str(), int(w), int(h), 3, rgb.data());
  struct Case {
    const char* name;
    SampleLayout layout;
    const std::vector<uint8_t>* samples;
  };
  const Case cases[] = {
      {"rgb.png", SampleLayout::Rgb, &rgb},      {"rgba.png", SampleLayout::Rgba, &rgba},
      {"gray.png", SampleLayout::Gray, &gray},   {"rgb.tif", SampleLayout::Rgb, &rgb},
      {"rgba_tiled.tiff", SampleLayout::Rgba, &rgba}, {"gray.tif", SampleLayout::Gray, &gray},
      {"rgb.bmp", SampleLayout::Rgb, &rgb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Picture8 p = read_picture(at(c.name));
    EXPECT_EQ(p.width, w);
    EXPECT_EQ(p.height, h);
    EXPECT_EQ(p.layout, c.layout);
    EXPECT_EQ(p.samples, *c.samples);
    // The full-depth reader must not convert such files: the variant holds a Picture8 with the
    // very same samples.
    const auto full = read_picture_full_depth(at(c.name));
    ASSERT_TRUE(std::holds_alternative<Picture8>(full)) << "8-bit files take the 8-bit road";
    EXPECT_EQ(std::get<Picture8>(full).samples, *c.samples);
  }
}

TEST_F(Pictures, JpegsDecodeInTheirOwnLayout) {
  const uint32_t w = 16, h = 8;
  std::vector<uint8_t> gray(w * h, 90), rgb(w * h * 3);
  // One flat colour leaves JPEG no detail to lose, so what remains is rounding in the colour
  // conversion, covered by the tolerance of 3.
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 30, rgb[i + 2] = 120;
  write_jpeg(at("gray.jpg"), w, h, gray, true);
  write_jpeg(at("rgb.jpeg"), w, h, rgb, false);
  const Picture8 g = read_picture(at("gray.jpg"));
  EXPECT_EQ(g.layout, SampleLayout::Gray);
  for (auto v : g.samples) EXPECT_NEAR(v, 90, 2);
  const Picture8 c = read_picture(at("rgb.jpeg"));
  EXPECT_EQ(c.layout, SampleLayout::Rgb);
  ASSERT_EQ(c.samples.size(), rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) EXPECT_NEAR(c.samples[i], rgb[i], 3);
  EXPECT_TRUE(std::holds_alternative<Picture8>(read_picture_full_depth(at("gray.jpg"))));
}

TEST_F(Pictures, TransparentGrayPngGetsAnAlphaChannel) {
  const std::vector<uint8_t> gray = {10, 20, 10, 30};
  // The last field names gray level 10 as transparent. Pixels of that level keep their 10 and get
  // alpha 0, the others get 255, which doubles the samples to two per pixel.
  write_png(at("t.png"), 2, 2, gray.data(), gray.size(), {SPNG_COLOR_TYPE_GRAYSCALE, 8, uint16_t(10)});
  const Picture8 p = read_picture(at("t.png"));
  EXPECT_EQ(p.layout, SampleLayout::GrayAlpha);
  EXPECT_EQ(p.samples, (std::vector<uint8_t>{10, 0, 20, 255, 10, 0, 30, 255}));
}

// ---- 16-bit pictures ----

TEST_F(Pictures, SixteenBitSamplesShiftByTheLargestSample) {
  struct Case {
    const char* name;
    uint16_t largest;
    unsigned shift;
    uint8_t bits;
  };
  // The shift brings the largest sample down to 8 bits: 1000 needs 10 bits, so it shifts by 2 and
  // becomes 250. Above 14 bits the next step is 16: 16384 would fit in 15 bits but shifts by 8 and
  // becomes 64.
  const Case cases[] = {{"a.png", 255, 0, 8},   {"b.png", 1000, 2, 10},    {"c.png", 4095, 4, 12},
                        {"d.png", 16383, 6, 14}, {"e.png", 16384, 8, 16}, {"f.png", 0, 0, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed values 1 and 3 are in each picture, so the row with largest 0 really peaks at 3,
    // which still needs no shift.
    std::vector<uint16_t> v = {0, 1, uint16_t(c.largest / 3), uint16_t(c.largest / 2), c.largest, 3};
    write_png16(at(c.name), 3, 2, v, SPNG_COLOR_TYPE_GRAYSCALE);
    const Picture8 p = read_picture(at(c.name));
    EXPECT_EQ(p.layout, SampleLayout::Gray);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(p.samples[i], std::min(v[i] >> c.shift, 255)) << i;
    const auto full = read_picture_full_depth(at(c.name));
    ASSERT_TRUE(std::holds_alternative<DepthPicture>(full));
    const auto& d = std::get<DepthPicture>(full);
    // At full depth the stored values are untouched; the bit count reports the range in use, and
    // scale 1 with offset 0 says that a value stands for itself.
    EXPECT_EQ(d.values, v);
    EXPECT_EQ(d.bits, c.bits);
    EXPECT_EQ(d.scale, 1.0);
    EXPECT_EQ(d.offset, 0.0);
    EXPECT_EQ(d.width, 3u);
    EXPECT_EQ(d.height, 2u);
  }
}

TEST_F(Pictures, OpaqueAlphaCountsTowardsTheShift) {
  // Colours up to 300 would shift by 2, but the alpha of 65535 makes it 8 for every channel.
  const std::vector<uint16_t> v = {300, 100, 20, 65535, 256, 0, 255, 65535};
  write_png16(at("rgba16.png"), 2, 1, v, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  const Picture8 p = read_picture(at("rgba16.png"));
  EXPECT_EQ(p.layout, SampleLayout::Rgba);
  // With the shift of 8, 300 and 256 both become 1, while 255 and everything below it becomes 0.
  EXPECT_EQ(p.samples, (std::vector<uint8_t>{1, 0, 0, 255, 1, 0, 0, 255}));
}

TEST_F(Pictures, SixteenBitColourBecomesLuminanceAtFullDepth) {
  const std::vector<uint16_t> v = {1000, 2000, 3000, 65535, 0, 0, 0, 40000, 0};
  write_tiff(at("rgb16.tif"), 3, 1, 3, v, PHOTOMETRIC_RGB);
  const auto d = std::get<DepthPicture>(read_picture_full_depth(at("rgb16.tif")));
  // The integer weights add up to 10000, so the largest sum, 65535 * 10000, still fits in 32 bits.
  // The division truncates: (1000, 2000, 3000) gives 18596000 / 10000 = 1859.
  const auto luma = [](uint32_t r, uint32_t g, uint32_t b) { return uint16_t((2126 * r + 7152 * g + 722 * b) / 10000); };
  EXPECT_EQ(d.values, (std::vector<uint16_t>{luma(1000, 2000, 3000), luma(65535, 0, 0), luma(0, 40000, 0)}));
  EXPECT_EQ(d.bits, 16);
  const Picture8 p = read_picture(at("rgb16.tif"));
  EXPECT_EQ(p.layout, SampleLayout::Rgb);
  // Sample 3 is the red of the second pixel: 65535 >> 8 is 255.
  EXPECT_EQ(p.samples[3], 255);
}

// ---- floating-point pictures ----

TEST_F(Pictures, FloatSamplesAreStretchedOverOneRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> rgb;  // two pixels
    std::vector<uint8_t> want;
  };
  // The lowest and highest finite samples over all channels map to 0 and 255, with rounding. In
  // "wide.tif" the range is -1 to 3, so 0 lies a quarter of the way up: 63.75, stored as 64. NaN
  // becomes 0 and does not disturb the range, and a flat picture, whose range is zero, becomes 0
  // throughout.
  const Case cases[] = {
      {"unit.tif", {0.0f, 0.5f, 1.0f, 0.25f, 0.1f, nan}, {0, 128, 255, 64, 26, 0}},
      {"wide.tif", {-1.0f, 0.0f, 3.0f, 1.0f, 0.5f, 2.0f}, {0, 64, 255, 128, 96, 191}},
      {"flat.tif", {5.0f, 5.0f, 5.0f, 5.0f, 5.0f, 5.0f}, {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_tiff(at(c.name), 2, 1, 3, c.rgb, PHOTOMETRIC_RGB);
    const Picture8 p = read_picture(at(c.name));
    EXPECT_EQ(p.layout, SampleLayout::Rgb);
    EXPECT_EQ(p.samples, c.want);
  }
}

TEST_F(Pictures, FloatPicturesKeepTheirValuesAtFullDepth) {
  // Infinity must be left out of the range; otherwise the finite values could not be spread
  // between -20.5 and 80.
  const std::vector<float> gray = {-20.5f, 0.0f, 12.25f, 80.0f, std::numeric_limits<float>::infinity(), 33.3f};
  write_tiff(at("thermal.tif"), 3, 2, 1, gray, PHOTOMETRIC_MINISBLACK);
  const auto d = std::get<DepthPicture>(read_picture_full_depth(at("thermal.tif")));
  EXPECT_EQ(d.bits, 16);
  EXPECT_NEAR(d.offset, -20.5, 1e-4);
  // The finite range is divided into 65535 steps, here about 0.0015 each. A reader gets the
  // original back as value * scale + offset, which the loop below checks.
  EXPECT_NEAR(d.scale, (80.0 + 20.5) / 65535.0, 1e-8);
  EXPECT_EQ(d.values[4], 0) << "infinite values become 0";
  for (size_t i : {0u, 1u, 2u, 3u, 5u}) {
    // The three weights add up to 1, so gray comes back as itself apart from float rounding; one
    // step of the scale is allowed for the 16-bit quantisation. Index 4, the infinite sample, is
    // skipped.
    const double g = 0.114f * gray[i] + (0.587f * gray[i] + 0.299f * gray[i]);
    EXPECT_NEAR(d.values[i] * d.scale + d.offset, g, d.scale) << i;
  }
  EXPECT_EQ(d.values[0], 0);
  EXPECT_EQ(d.values[3], 65535);

  // Without a range there are no steps to count: the stored values are 0 and the offset alone
  // carries the level.
  write_tiff(at("flat.tif"), 2, 1, 3, std::vector<float>(6, 5.0f), PHOTOMETRIC_RGB);
  const auto flat = std::get<DepthPicture>(read_picture_full_depth(at("flat.tif")));
  EXPECT_EQ(flat.values, (std::vector<uint16_t>{0, 0}));
  EXPECT_DOUBLE_EQ(flat.offset, double(0.114f * 5.0f + (0.587f * 5.0f + 0.299f * 5.0f)));
}

// ---- formats and failures ----

TEST_F(Pictures, TheSignatureWinsOverTheExtension) {
  const std::vector<uint8_t> gray = {1, 2, 3, 4};
  write_png(at("really_png.jpg"), 2, 2, gray.data(), gray.size());
  EXPECT_EQ(read_picture(at("really_png.jpg")).samples, gray);
  // The length is passed because the data contains zero bytes, at which a plain C string would
  // end.
  zorq::test::write_file(at("anim.png"), std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
  EXPECT_EQ(error_of([&] { read_picture(at("anim.png")); }),
            "cannot read " + at("anim.png").string() + ": GIF pictures are not supported");
  zorq::test::write_file(at("notes.txt"), "hello");
  EXPECT_THAT(error_of([&] { read_picture(at("notes.txt")); }), StartsWith("cannot read " + at("notes.txt").string()));
}

TEST_F(Pictures, MissingFilesAndFoldersNameThePath) {
  // The endings are the system's own texts for a missing file and for a folder, so the reader has
  // to pass the system error through.
  EXPECT_EQ(error_of([&] { read_picture(at("gone.png")); }),
            "cannot read " + at("gone.png").string() + ": No such file or directory");
  EXPECT_EQ(error_of([&] { read_picture_full_depth(dir_.path()); }),
            "cannot read " + dir_.path().string() + ": Is a directory");
}

// A camera still writing its picture leaves a short file: it must fail (and be retried
// later), never come back as a picture with a missing bottom.
TEST_F(Pictures, FilesCutShortAreReadErrors) {
  const uint32_t w = 64, h = 48;
  const auto rgb = ramp(w * h * 3, 31);
  std::vector<uint16_t> wide(w * h);
  // The product wraps at 65536, so the samples cover the 16-bit range: the first wrap comes at i =
  // 68, where 66436 becomes 900.
  for (size_t i = 0; i < wide.size(); ++i) wide[i] = uint16_t(i * 977);
  write_jpeg(at("cut.jpg"), w, h, rgb, false);
  write_png(at("cut.png"), w, h, rgb.data(), rgb.size(), {SPNG_COLOR_TYPE_TRUECOLOR, 8, std::nullopt});
  write_png16(at("cut16.png"), w, h, wide, SPNG_COLOR_TYPE_GRAYSCALE);
  write_tiff(at("cut.tif"), w, h, 3, rgb, PHOTOMETRIC_RGB);
  // Its 122 bytes of header and directory survive the cut: 3194 bytes shrink to 2235. Opening
  // therefore succeeds, and it is the reading of the strip that must notice the missing rows.
  write_directory_first_tiff(at("cut_strip.tif"), uint16_t(w), uint16_t(h), ramp(w * h));
  stbi_write_bmp(at("cut.bmp").c_str(), int(w), int(h), 3, rgb.data());
  for (const char* name : {"cut.jpg", "cut.png", "cut16.png", "cut.tif", "cut_strip.tif", "cut.bmp"}) {
    SCOPED_TRACE(name);
    // Reading the whole file first proves the fixture valid, so the failure afterwards is due to
    // the cut.
    ASSERT_EQ(read_picture(at(name)).width, w);
    truncate_file(at(name), 0.7);
    EXPECT_THAT(error_of([&] { read_picture(at(name)); }), StartsWith("cannot read " + at(name).string() + ": "));
    EXPECT_THAT(error_of([&] { read_picture_full_depth(at(name)); }), StartsWith("cannot read "));
  }
}

// The per-thread decoder and a reused buffer must give what a fresh decode gives, also right
// after a damaged file, and whatever size and layout the buffer held before.
TEST_F(Pictures, DecodingIntoAReusedPictureMatchesAFreshDecode) {
  // decode_picture_bytes works on a file's contents in memory, not on a path.
  auto bytes_of = [&](const std::string& name) {
    const std::string text = zorq::test::read_file(at(name));
    return std::vector<uint8_t>(text.begin(), text.end());
  };
  write_jpeg(at("big.jpg"), 64, 48, ramp(64 * 48 * 3, 31), false);
  write_jpeg(at("small.jpg"), 16, 8, ramp(16 * 8, 13), true);
  write_jpeg(at("cut.jpg"), 64, 48, ramp(64 * 48 * 3, 7), false);
  truncate_file(at("cut.jpg"), 0.6);
  write_png(at("pic.png"), 8, 4, ramp(8 * 4 * 3).data(), 8 * 4 * 3, {SPNG_COLOR_TYPE_TRUECOLOR, 8, std::nullopt});
  Picture8 reused;
  // The order matters. The buffer goes from large colour to small gray, the damaged file comes
  // directly before a good one, and a PNG sits between JPEGs, so leftover size, layout or decoder
  // state would show in the next comparison.
  for (const char* name : {"big.jpg", "small.jpg", "cut.jpg", "big.jpg", "pic.png", "small.jpg", "big.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> bytes = bytes_of(name);
    if (std::string_view(name) == "cut.jpg") {
      // What reused holds after the throw is not checked; the next round must overwrite it
      // completely.
      EXPECT_THROW(decode_picture_bytes(bytes, reused), Error);
      continue;
    }
    const Picture8 fresh = decode_picture_bytes(bytes);
    decode_picture_bytes(bytes, reused);
    EXPECT_EQ(reused.width, fresh.width);
    EXPECT_EQ(reused.height, fresh.height);
    EXPECT_EQ(reused.layout, fresh.layout);
    EXPECT_EQ(reused.samples, fresh.samples);
  }
}

// A picture decoded into the block another picture of its size left behind is what a decode
// into fresh memory gives: nothing of the earlier picture shows through, in any format.
TEST_F(Pictures, APictureInARecycledBlockShowsNothingOfTheOneBefore) {
  // One such picture is 640 * 548 * 3 = 1052160 bytes. A smaller one might not be kept by the
  // recycle, and the address check below would then fail.
  const uint32_t w = 640, h = 548;  // RGB, large enough for the recycle to keep
  const auto before = ramp(size_t(w) * h * 3, 31), after = ramp(size_t(w) * h * 3, 7);
  for (const char* ext : {"jpg", "png", "tif", "bmp"}) {
    SCOPED_TRACE(ext);
    const std::string e = ext;
    const fs::path a = at("before." + e), b = at("after." + e);
    if (e == "jpg") write_jpeg(a, w, h, before, false), write_jpeg(b, w, h, after, false);
    if (e == "png") {
      write_png(a, w, h, before.data(), before.size(), {SPNG_COLOR_TYPE_TRUECOLOR, 8, std::nullopt});
      write_png(b, w, h, after.data(), after.size(), {SPNG_COLOR_TYPE_TRUECOLOR, 8, std::nullopt});
    }
    if (e == "tif") write_tiff(a, w, h, 3, before, PHOTOMETRIC_RGB), write_tiff(b, w, h, 3, after, PHOTOMETRIC_RGB);
    if (e == "bmp") {
      stbi_write_bmp(a.c_str(), int(w), int(h), 3, before.data());
      stbi_write_bmp(b.c_str(), int(w), int(h), 3, after.data());
    }
    // Emptied before and after the reference decode, so that neither it nor the first picture
    // starts from a block left by earlier work. The variable fresh lives until the comparison, so
    // its own block is not up for reuse.
    empty_pixel_recycle();
    const PixelBytes fresh = read_picture(b).samples;
    empty_pixel_recycle();
    // The address is kept as a number, because the block it names is given up when the inner scope
    // ends. That scope is needed: the first picture must be gone before the second is read.
    uintptr_t block = 0;
    {
      const Picture8 first = read_picture(a);
      block = reinterpret_cast<uintptr_t>(first.samples.data());
    }
    const Picture8 again = read_picture(b);
    // Without this check the comparison could pass simply because the second picture got new
    // memory.
    ASSERT_EQ(reinterpret_cast<uintptr_t>(again.samples.data()), block) << "the first picture's block was not reused";
    EXPECT_TRUE(again.samples == fresh);
    // JPEG is lossy, so it can be compared with the fresh decode but not with the samples that
    // were written.
    if (e != "jpg") {
      EXPECT_EQ(again.samples, after);
    }
  }
  // Leaves no large blocks behind for the tests that follow.
  empty_pixel_recycle();
}

// What the user sees of a broken picture names the file and says what is wrong in plain words,
// never a decoder's own function or symbol names.
TEST_F(Pictures, BrokenFilesAreNamedInPlainWords) {
  const std::vector<uint8_t> rgb = ramp(32 * 24 * 3, 31);
  write_jpeg(at("cut.jpg"), 32, 24, rgb, false);
  truncate_file(at("cut.jpg"), 0.5);
  zorq::test::write_file(at("empty.png"), "");
  // Just the start marker and the beginning of the first segment. The explicit length keeps the
  // zero byte inside; signed.png needs the same, as it stops right after the name of its first
  // chunk.
  zorq::test::write_file(at("header.jpg"), std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF", 10));
  zorq::test::write_file(at("garbage.png"), "this is no picture at all, just some text");
  zorq::test::write_file(at("signed.png"), std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16));
  zorq::test::write_file(at("garbage.tiff"), "II*\0 and then nothing that makes a directory");
  zorq::test::write_file(at("text.tif"), "plain text named like a TIFF");
  struct Case {
    const char* name;
    const char* says;
  };
  // An empty file has a message of its own. The others share one sentence, followed by the reason
  // in brackets, which is left open here because it depends on the decoder.
  const Case cases[] = {
      {"empty.png", "empty.png is empty"},
      {"cut.jpg", "cut.jpg is not a picture ZORQ can read ("},
      {"header.jpg", "header.jpg is not a picture ZORQ can read ("},
      {"garbage.png", "garbage.png is not a picture ZORQ can read ("},
      {"signed.png", "signed.png is not a picture ZORQ can read ("},
      {"garbage.tiff", "garbage.tiff is not a picture ZORQ can read ("},
      {"text.tif", "text.tif is not a picture ZORQ can read ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_of([&] { read_picture(at(c.name)); });
    EXPECT_THAT(error, StartsWith("cannot read " + at(c.name).string() + ": " + c.says)) << error;
    // The search starts at 12, the length of "cannot read ", and finds the name at the end of the
    // path. The folder part is thus dropped, since a temporary folder's name might happen to
    // contain one of the short words below.
    const std::string said = error.substr(error.find(c.name, 12));
    for (const char* internal : {"()", "tj", "spng", "SPNG", "TIFFRead", "TIFFFetch", "TIFFClient", "stbi", "picture: "})
      EXPECT_EQ(said.find(internal), std::string::npos) << "\"" << internal << "\" in " << error;
    // Both readers must give exactly the same text.
    EXPECT_EQ(error_of([&] { read_picture_full_depth(at(c.name)); }), error);
  }
}

TEST_F(Pictures, HugeDeclaredSizesAreRefusedBeforeDecoding) {
  const std::vector<uint8_t> one = {7};
  write_png(at("huge.png"), 1, 1, one.data(), one.size());
  // Rewrite the header to claim 60000 x 60000 RGBA (with a matching checksum).
  std::string bytes = zorq::test::read_file(at("huge.png"));
  // 0xEA60 is 60000, followed by depth 8 and colour type 6, RGBA. Decoded, that would take 60000 *
  // 60000 * 4 = 14.4 billion bytes, far above the limit of 512 MiB.
  const uint8_t ihdr[] = {'I', 'H', 'D', 'R', 0, 0, 0xEA, 0x60, 0, 0, 0xEA, 0x60, 8, 6, 0, 0, 0};
  // Offset 12 skips the 8-byte signature and the 4-byte chunk length. The 17 bytes of name and
  // header end at 29, where the checksum begins.
  std::memcpy(bytes.data() + 12, ihdr, sizeof ihdr);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint8_t b : ihdr) {
    crc ^= b;
    // One bit per round: the subtraction turns the lowest bit into a mask of all ones or all
    // zeros, so the polynomial is applied only when that bit is set.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  // PNG stores the checksum with the high byte first. If it did not match, the file could be
  // rejected for that reason and the size limit would go untested.
  for (int k = 0; k < 4; ++k) bytes[29 + k] = char(crc >> (24 - 8 * k));
  zorq::test::write_file(at("huge.png"), bytes);
  EXPECT_THAT(error_of([&] { read_picture(at("huge.png")); }), HasSubstr("512 MiB"));
}

// ---- which files are pictures ----

TEST(PictureFiles, ArePicturesByNameOnly) {
  // None of these files exist, so the answer can come from the name alone. "png" is a bare name
  // without extension, names with a leading dot are hidden, and a name that is not UTF-8 is turned
  // down.
  const std::pair<const char*, bool> cases[] = {
      {"a.jpg", true},     {"b.JPEG", true},   {"dir/c.Png", true}, {"d.bmp", true},      {"e.tif", true},
      {"f.TIFF", true},    {".hidden.png", false}, {"png", false},  {"g.gif", false},     {"h.png.txt", false},
      {"i.", false},       {"", false},        {"bad\xff.png", false},
  };
  for (auto [name, want] : cases) EXPECT_EQ(is_picture_file(name), want) << name;
}

// ---- listing folders ----

TEST_F(Pictures, ListingCountsPicturesAndOtherFiles) {
  for (const char* f : {"B.png", "a.png", "img10.png", "img2.png", "notes.txt", ".hidden.png"})
    zorq::test::write_file(at(f), "x");
  fs::create_directory(at("sub"));
  // Not counted anywhere: the top folder has pictures of its own, so the folders below are not
  // searched.
  zorq::test::write_file(at("sub/deep.png"), "x");
  fs::create_directory_symlink(at("sub"), at("link_to_sub"));

  const auto listing = list_picture_files(dir_.path(), 3);
  EXPECT_TRUE(listing.exists);
  EXPECT_EQ(listing.pictures, 4u);
  // The order is by character code, not natural order: capital B precedes small a, and "img10"
  // precedes "img2". The limit of 3 shortens this list but not the count of 4.
  EXPECT_EQ(listing.first, (std::vector<fs::path>{at("B.png"), at("a.png"), at("img10.png")}));
  EXPECT_EQ(listing.other_files, 3u) << "notes.txt, .hidden.png and the link, which is not followed";
  EXPECT_TRUE(listing.below.empty());
  EXPECT_TRUE(list_picture_files(dir_.path(), 0).first.empty());
}

TEST_F(Pictures, ListingWithoutPicturesSearchesFourLevelsBelow) {
  fs::create_directories(at("x/y"));
  for (const char* f : {"x/y/1.png", "x/y/2.jpg", "x/y/3.tif", "x/y/readme.md"}) zorq::test::write_file(at(f), "x");
  // The picture lies five folders down, one beyond the search depth, so z must not appear in the
  // result.
  fs::create_directories(at("z/1/2/3/4"));
  zorq::test::write_file(at("z/1/2/3/4/deep.png"), "x");
  fs::create_directories(at("w/v"));
  zorq::test::write_file(at("w/v/p.bmp"), "x");
  // The same picture is therefore found twice, under "w/v" and under "x/linked/v".
  fs::create_directory_symlink(at("w"), at("x/linked"));  // followed below the top level
  zorq::test::write_file(at("readme.txt"), "x");

  const auto listing = list_picture_files(dir_.path(), 5);
  EXPECT_TRUE(listing.exists);
  EXPECT_EQ(listing.pictures, 0u);
  EXPECT_TRUE(listing.first.empty());
  // Only readme.txt at the top counts; the readme.md beside the pictures below does not.
  EXPECT_EQ(listing.other_files, 1u);
  using Below = std::vector<std::pair<std::string, uint64_t>>;
  // Folders that hold pictures directly are listed by relative path in sorted order, each with its
  // number of pictures, so "x" itself is missing while "x/y" has 3.
  EXPECT_EQ(listing.below, (Below{{"w/v", 1}, {"x/linked/v", 1}, {"x/y", 3}}));
}

TEST_F(Pictures, ListingAFileOrMissingFolderSaysItDoesNotExist) {
  zorq::test::write_file(at("file.png"), "x");
  // A path to a file is treated like a missing folder: an empty listing comes back and nothing is
  // thrown.
  for (const auto& p : {at("file.png"), at("missing")}) {
    const auto listing = list_picture_files(p, 5);
    EXPECT_FALSE(listing.exists);
    EXPECT_EQ(listing.pictures, 0u);
    EXPECT_EQ(listing.other_files, 0u);
    EXPECT_TRUE(listing.first.empty());
    EXPECT_TRUE(listing.below.empty());
  }
}

}  // namespace
}  // namespace zorq::media

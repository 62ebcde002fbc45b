/*
 * Checks the picture filters and the mask thinning against answers worked out in other ways: a
 * slow loop written from the definition, compositions of single passes, pinned small shapes and
 * OpenCV. Most picture tests build a Frame with rgb_frame, run morphology on it, flatten the
 * result with frame_bytes and compare it with four-byte pixels whose alpha is 255. Random input
 * comes from fixed seeds, so a failure repeats with the same pixels. The stop tests first count
 * the calls made by a check that does not stop, or know that count beforehand, and then refuse at
 * chosen calls. The OpenCV tests pass raw bytes through files in a temporary directory and need a
 * system Python with numpy and cv2.
 */
#include "imaging/morphology.h"
#include "imaging/rgba.h"
#include "imaging/thinning.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/pool.h"
#include "support/counting_stop.h"
#include "support/test_util.h"

namespace zorq::imaging {
namespace {

// The stride is exactly three bytes per pixel, so rgb must hold w * h * 3 bytes with no padding
// between rows. The width is widened before the multiplication so that the product is not formed
// in 32 bits.
Frame rgb_frame(uint32_t w, uint32_t h, std::vector<uint8_t> rgb) {
  return Frame::make("test", 0, w, h, size_t(w) * 3, PixelFormat::Rgb8, own_pixels(std::move(rgb)));
}

// Takes the low eight bits of each generator output instead of using a distribution. The sequence
// of mt19937 is fixed by the standard while distributions are not, so a seed gives the same bytes
// with every standard library.
std::vector<uint8_t> random_bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// Copies the frame's bytes as they lie in memory. The tests compare them with buffers of w * h * 4
// bytes, so they also rely on results having no row padding.
std::vector<uint8_t> frame_bytes(const Frame& f) { return {f.bytes().begin(), f.bytes().end()}; }

// Straight from the definition: the extreme over every kernel pixel inside the picture.
std::vector<uint8_t> reference_step(std::span<const uint8_t> rgba, size_t w, size_t h, KernelShape shape, int r,
                                    bool erode) {
  std::vector<uint8_t> out(rgba.size());
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x)
      for (size_t c = 0; c < 4; ++c) {
        // Alpha is written without reading the input, so expected pictures are opaque whatever
        // alpha came in.
        if (c == 3) {
          out[4 * (y * w + x) + 3] = 255;
          continue;
        }
        // Starts from the value that cannot win: 255 for a minimum, 0 for a maximum. The kernel's
        // centre is inside the picture for each pixel, so at least one real value is always taken
        // in.
        int m = erode ? 255 : 0;
        for (int dy = -r; dy <= r; ++dy) {
          // The casts to signed long matter: y is unsigned, and y + dy at row 0 with dy = -1 would
          // wrap to a huge number instead of giving -1.
          if (long(y) + dy < 0 || long(y) + dy >= long(h)) continue;
          const int half = kernel_row_extents(shape, r, dy);
          for (int dx = -half; dx <= half; ++dx) {
            const long sx = long(x) + dx, sy = long(y) + dy;
            // Positions outside are left out, not replaced by a border colour. With half = 2 at x
            // = 0, dx = -2 and -1 are skipped and columns 0 to 2 are read.
            if (sx < 0 || sy < 0 || sx >= long(w) || sy >= long(h)) continue;
            const int v = rgba[4 * (size_t(sy) * w + size_t(sx)) + c];
            m = erode ? std::min(m, v) : std::max(m, v);
          }
        }
        out[4 * (y * w + x) + c] = uint8_t(m);
      }
  return out;
}

// Inserts an opaque alpha after every three bytes: {1,2,3,4,5,6} becomes {1,2,3,255,4,5,6,255}.
// The division rounds down, so trailing bytes that do not fill a pixel are dropped.
std::vector<uint8_t> to_rgba_bytes(const std::vector<uint8_t>& rgb) {
  std::vector<uint8_t> out(rgb.size() / 3 * 4);
  for (size_t i = 0; i < rgb.size() / 3; ++i) {
    for (size_t c = 0; c < 3; ++c) out[4 * i + c] = rgb[3 * i + c];
    out[4 * i + 3] = 255;
  }
  return out;
}

// A half-width of h means 2h + 1 pixels centred on the column, so 0 is still one pixel; that is
// how the cross gets its vertical arm. The pinned ellipse widths equal the root of r*r - dy*dy
// rounded to nearest: for r = 3, dy = 2 gives 2.24, so 2, and dy = 1 gives 2.83, so 3. The last
// check uses a radius whose square does not fit in 32 bits.
TEST(KernelRowExtents, PinnedHalfWidths) {
  struct Case {
    KernelShape shape;
    int r;
    // One entry per kernel row from dy = -r to r, so there must be 2r + 1 of them.
    std::vector<int> halves;
  };
  const std::vector<Case> cases{
      {KernelShape::Ellipse, 0, {0}},
      {KernelShape::Ellipse, 1, {0, 1, 0}},
      {KernelShape::Ellipse, 2, {0, 2, 2, 2, 0}},
      {KernelShape::Ellipse, 3, {0, 2, 3, 3, 3, 2, 0}},
      {KernelShape::Square, 2, {2, 2, 2, 2, 2}},
      {KernelShape::Cross, 2, {0, 0, 2, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<int> got;
    for (int dy = -c.r; dy <= c.r; ++dy) got.push_back(kernel_row_extents(c.shape, c.r, dy));
    EXPECT_EQ(got, c.halves) << "shape " << int(c.shape) << " r " << c.r;
  }
  // No overflow for radii far past any picture.
  EXPECT_EQ(kernel_row_extents(KernelShape::Ellipse, 2000000000, 0), 2000000000);
}

// The extreme over a rectangle is the extreme down a column of the extremes along its rows. For
// radius 2, a segment of five across followed by one of five down therefore covers the same 25
// pixels. The sizes are asserted, not just expected, because the lines after them index into the
// lists.
TEST(KernelRows, SquareIsHorizontalThenVerticalSegment) {
  const auto lists = kernel_rows(KernelShape::Square, 2);
  ASSERT_EQ(lists.size(), 2u);
  ASSERT_EQ(lists[0].size(), 1u);
  EXPECT_EQ(lists[0][0].dy, 0);
  EXPECT_EQ(lists[0][0].half, 2);
  ASSERT_EQ(lists[1].size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(lists[1][i].dy, int(i) - 2);
    EXPECT_EQ(lists[1][i].half, 0);
  }
}

// Every shape and radius against the definition, including half-widths above 8 (running
// extremes) and pictures narrower than the kernel, from Rgb8 frames and from Rgba8 frames
// whose alpha varies (it must neither take part nor show).
TEST(Morphology, ErodeAndDilateMatchTheDefinition) {
  struct Size {
    uint32_t w, h;
  };
  // The seed is derived from the size, so each picture has its own content.
  for (Size s : {Size{37, 23}, Size{5, 31}, Size{64, 3}, Size{1, 9}, Size{2, 17}}) {
    const auto rgb = random_bytes(size_t(s.w) * s.h * 3, s.w * 100 + s.h);
    const auto rgba = to_rgba_bytes(rgb);
    // Only this copy gets random alpha. rgba stays opaque and feeds the reference, so both frames
    // must give the same result as the one opaque picture.
    auto stored = rgba;
    const auto alpha = random_bytes(size_t(s.w) * s.h, s.w + s.h);
    for (size_t i = 0; i < alpha.size(); ++i) stored[4 * i + 3] = alpha[i];
    const Frame frames[] = {
        rgb_frame(s.w, s.h, rgb),
        Frame::make("test", 0, s.w, s.h, size_t(s.w) * 4, PixelFormat::Rgba8, own_pixels(std::move(stored)))};
    for (const Frame& f : frames)
      for (KernelShape shape : {KernelShape::Ellipse, KernelShape::Square, KernelShape::Cross})
        for (uint32_t size : {3u, 4u, 5u, 7u, 17u, 19u, 25u, 41u, 71u}) {
          // The radius is half the size rounded down, so the even size 4 has radius 2, the same as
          // size 5. Sizes 17 and 19 have radii 8 and 9 and so sit on either side of the half-width
          // of 8.
          const int r = int(size / 2);
          for (bool erode : {true, false}) {
            const Frame got = morphology(f, erode ? MorphOp::Erode : MorphOp::Dilate, shape, size, 1);
            ASSERT_EQ(got.format, PixelFormat::Rgba8);
            EXPECT_EQ(frame_bytes(got), reference_step(rgba, s.w, s.h, shape, r, erode))
                << s.w << "x" << s.h << " format " << int(f.format) << " shape " << int(shape) << " size " << size
                << (erode ? " erode" : " dilate");
          }
        }
  }
}

// Kernels too tall and wide for the per-chunk window tables take the slower path.
TEST(Morphology, HugeKernelsMatchTheDefinition) {
  // Size 301 means radius 150. With three rows in the picture only dy from -2 to 2 can land
  // inside, while the width of 2000 leaves room for the full 301 pixels of the centre row.
  const uint32_t w = 2000, h = 3;
  const auto rgb = random_bytes(size_t(w) * h * 3, 17);
  const Frame f = rgb_frame(w, h, rgb);
  const auto rgba = to_rgba_bytes(rgb);
  for (KernelShape shape : {KernelShape::Ellipse, KernelShape::Cross})
    EXPECT_EQ(frame_bytes(morphology(f, MorphOp::Erode, shape, 301, 1)),
              reference_step(rgba, w, h, shape, 150, true))
        << "shape " << int(shape);
}

TEST(Morphology, CompositeOperationsFollowTheirFormulas) {
  const uint32_t w = 41, h = 29;
  const auto rgb = random_bytes(size_t(w) * h * 3, 7);
  const Frame f = rgb_frame(w, h, rgb);
  const RgbaBuffer a = to_rgba(f);
  // Subtracts colour by colour with a floor of 0, so 5 minus 9 gives 0 and does not wrap to 252.
  // Every fourth byte is alpha and is set to 255, since 255 minus 255 would make the expected
  // picture transparent.
  auto minus = [](const RgbaBuffer& x, const RgbaBuffer& y) {
    std::vector<uint8_t> out(x.pixels.size());
    for (size_t i = 0; i < out.size(); ++i)
      out[i] = i % 4 == 3 ? 255 : (x.pixels[i] >= y.pixels[i] ? x.pixels[i] - y.pixels[i] : 0);
    return out;
  };
  for (KernelShape shape : {KernelShape::Ellipse, KernelShape::Square}) {
    // Radius 2 here and size 5 in run describe the same kernel, and both sides use two iterations.
    // Change them together, or the two sides compute different things.
    const auto kernel = kernel_rows(shape, 2);
    auto E = [&](const RgbaBuffer& x) { return morphology_pass(x, kernel, MorphMode::Erode, 2); };
    auto D = [&](const RgbaBuffer& x) { return morphology_pass(x, kernel, MorphMode::Dilate, 2); };
    auto run = [&](MorphOp op) { return frame_bytes(morphology(f, op, shape, 5, 2)); };
    // D(E(a)) is two erosions followed by two dilations. An opening run twice would equal a single
    // one-step opening, because opening is idempotent, so the order of the steps matters.
    EXPECT_EQ(run(MorphOp::Open), D(E(a)).pixels);
    EXPECT_EQ(run(MorphOp::Close), E(D(a)).pixels);
    EXPECT_EQ(run(MorphOp::Gradient), minus(D(a), E(a)));
    EXPECT_EQ(run(MorphOp::TopHat), minus(a, D(E(a))));
    EXPECT_EQ(run(MorphOp::BlackHat), minus(E(D(a)), a));
    // Two iterations are two steps each way, not one step repeated on the composite.
    const auto e1 = morphology_pass(a, kernel, MorphMode::Erode, 1);
    EXPECT_EQ(E(a).pixels, morphology_pass(e1, kernel, MorphMode::Erode, 1).pixels);
    // Shows that the second iteration changes this picture. Without that, the equality above could
    // also hold for a pass that ignored its iteration count.
    EXPECT_NE(E(a).pixels, e1.pixels);
    EXPECT_EQ(e1.pixels, reference_step(a.pixels, w, h, shape, 2, true));
  }
}

// Sizes are halved rounding down, so 0 and 1 both give a one-pixel kernel, 2 acts as 3 and 4 as 5.
// Zero iterations act as one. At radius 1 the ellipse has half-widths {0, 1, 0}, which is the
// cross. The last check compares radius 2000000000 with radius 35, which is w + h and already
// reaches across the 20x15 picture from any pixel.
TEST(Morphology, SizeAndIterationRules) {
  const uint32_t w = 20, h = 15;
  const auto rgb = random_bytes(size_t(w) * h * 3, 11);
  const Frame f = rgb_frame(w, h, rgb);
  const auto rgba = to_rgba_bytes(rgb);
  auto run = [&](MorphOp op, uint32_t size, uint32_t it = 1, KernelShape shape = KernelShape::Ellipse) {
    return frame_bytes(morphology(f, op, shape, size, it));
  };
  // Zero colour with opaque alpha: what the difference operations give when the kernel is one
  // pixel and a picture is subtracted from itself.
  const std::vector<uint8_t> black = [&] {
    std::vector<uint8_t> v(size_t(w) * h * 4, 0);
    for (size_t i = 3; i < v.size(); i += 4) v[i] = 255;
    return v;
  }();
  for (uint32_t size : {0u, 1u}) {
    for (MorphOp op : {MorphOp::Erode, MorphOp::Dilate, MorphOp::Open, MorphOp::Close})
      EXPECT_EQ(run(op, size), rgba) << "size " << size << " op " << int(op);
    for (MorphOp op : {MorphOp::Gradient, MorphOp::TopHat, MorphOp::BlackHat})
      EXPECT_EQ(run(op, size), black) << "size " << size << " op " << int(op);
  }
  EXPECT_EQ(run(MorphOp::Erode, 2), run(MorphOp::Erode, 3));
  EXPECT_EQ(run(MorphOp::Dilate, 4), run(MorphOp::Dilate, 5));
  EXPECT_EQ(run(MorphOp::Erode, 3, 0), run(MorphOp::Erode, 3, 1));
  EXPECT_EQ(run(MorphOp::Erode, 3, 1, KernelShape::Ellipse), run(MorphOp::Erode, 3, 1, KernelShape::Cross));
  // A radius past the picture's diagonal acts like any other covering radius.
  for (KernelShape shape : {KernelShape::Ellipse, KernelShape::Square, KernelShape::Cross})
    EXPECT_EQ(run(MorphOp::Dilate, 4000000000u, 1, shape), run(MorphOp::Dilate, 2 * (w + h) + 1, 1, shape));
}

TEST(Morphology, BordersAddNothingAndAlphaIsOpaque) {
  const uint32_t w = 9, h = 7;
  const Frame white = rgb_frame(w, h, std::vector<uint8_t>(size_t(w) * h * 3, 255));
  const Frame black = rgb_frame(w, h, std::vector<uint8_t>(size_t(w) * h * 3, 0));
  for (KernelShape shape : {KernelShape::Ellipse, KernelShape::Square, KernelShape::Cross}) {
    // Three iterations of radius 2 reach six pixels, past the middle of the 9x7 picture. If
    // anything outside counted as black in an erosion, the darkness would spread over these
    // pixels.
    auto e = frame_bytes(morphology(white, MorphOp::Erode, shape, 5, 3));
    EXPECT_TRUE(std::all_of(e.begin(), e.end(), [](uint8_t b) { return b == 255; }));
    auto d = frame_bytes(morphology(black, MorphOp::Dilate, shape, 5, 3));
    for (size_t i = 0; i < d.size(); ++i) ASSERT_EQ(d[i], i % 4 == 3 ? 255 : 0);
  }
  // A bright dot dilated by the square of size 3 becomes a 3x3 block.
  std::vector<uint8_t> dot(size_t(w) * h * 3, 0);
  // The dot is at column 4, row 3, so its first byte is at 3 * (3 * 9 + 4) = 93. Growing it by one
  // pixel each way gives columns 3 to 5 and rows 2 to 4.
  for (size_t c = 0; c < 3; ++c) dot[3 * (3 * w + 4) + c] = 200;
  const auto grown = frame_bytes(morphology(rgb_frame(w, h, dot), MorphOp::Dilate, KernelShape::Square, 3, 1));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const bool inside = x >= 3 && x <= 5 && y >= 2 && y <= 4;
      EXPECT_EQ(grown[4 * (y * w + x)], inside ? 200 : 0) << x << "," << y;
    }
  // Transparent Rgba8 input still gives opaque results.
  std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
  const Frame clear = Frame::make("t", 0, w, h, size_t(w) * 4, PixelFormat::Rgba8, own_pixels(rgba));
  for (MorphOp op : {MorphOp::Erode, MorphOp::Gradient, MorphOp::Thin}) {
    const auto out = frame_bytes(morphology(clear, op, KernelShape::Square, 3, 1));
    for (size_t i = 3; i < out.size(); i += 4) ASSERT_EQ(out[i], 255) << "op " << int(op);
  }
}

// The sizes give radii 1 and 10, on both sides of the half-width of 8. Each limit lives in its own
// block, so the first one ends before the second begins.
TEST(Morphology, ResultDoesNotDependOnThreadCount) {
  const uint32_t w = 333, h = 211;  // many row chunks
  const Frame f = rgb_frame(w, h, random_bytes(size_t(w) * h * 3, 3));
  for (MorphOp op : {MorphOp::Open, MorphOp::Gradient, MorphOp::Thin})
    for (uint32_t size : {3u, 21u}) {
      std::vector<uint8_t> one, many;
      {
        ComputeThreadLimit limit(8);
        many = frame_bytes(morphology(f, op, KernelShape::Ellipse, size, 2));
      }
      {
        ComputeThreadLimit limit(1);
        one = frame_bytes(morphology(f, op, KernelShape::Ellipse, size, 2));
      }
      EXPECT_EQ(one, many) << "op " << int(op) << " size " << size;
    }
}

// OpenCV's erode/dilate with the same structuring element and its default border
// (which never wins the minimum or maximum) must give the same pixels.
// Every step over the picture asks the check first: a composite operation's two runs of
// `iterations` steps, the square's two segments when it is too wide to fuse them. One that
// never says stop changes nothing; one that says stop at call k ends the operation there.
TEST(Morphology, StopsBeforeTheStepItsCheckRefuses) {
  struct Case {
    const char* name;
    MorphOp op;
    KernelShape shape;
    uint32_t size, iterations;
    // Calls expected for the whole operation. The closing makes 3 dilations and 3 erosions, so 6;
    // the gradient makes 2 of each, so 4; the wide square makes 2 iterations of 2 segments, so 4;
    // the top hat makes 1 erosion and 1 dilation, so 2.
    size_t steps;
  };
  const Case cases[] = {
      {"closing, ellipse", MorphOp::Close, KernelShape::Ellipse, 5, 3, 6},
      {"gradient, fused square", MorphOp::Gradient, KernelShape::Square, 5, 2, 4},
      {"erosion, wide square", MorphOp::Erode, KernelShape::Square, 81, 2, 4},
      {"top hat, cross", MorphOp::TopHat, KernelShape::Cross, 7, 1, 2},
  };
  const Frame in = rgb_frame(64, 48, random_bytes(64 * 48 * 3, 4));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame plain = morphology(in, c.op, c.shape, c.size, c.iterations);
    test::CountingStop never;
    EXPECT_EQ(frame_bytes(morphology(in, c.op, c.shape, c.size, c.iterations, never.check())), frame_bytes(plain));
    EXPECT_EQ(never.calls(), c.steps);
    // Refuses at the first step and at the last. The count must then equal k, which shows that the
    // check is not asked again once it has said stop.
    for (size_t k : {size_t(1), c.steps}) {
      test::CountingStop at(k);
      EXPECT_THROW(morphology(in, c.op, c.shape, c.size, c.iterations, at.check()), Stopped);
      EXPECT_EQ(at.calls(), k);
    }
  }
  // Thinning asks before each of its passes.
  std::vector<uint8_t> white(64 * 48 * 3, 255);
  test::CountingStop thin_never;
  morphology(rgb_frame(64, 48, white), MorphOp::Thin, KernelShape::Square, 3, 1, thin_never.check());
  EXPECT_GE(thin_never.calls(), 10u);
  // Refusing at call 3 lets two passes go ahead first, so the stop falls in the middle of the
  // thinning.
  test::CountingStop thin_at(3);
  EXPECT_THROW(morphology(rgb_frame(64, 48, white), MorphOp::Thin, KernelShape::Square, 3, 1, thin_at.check()),
               Stopped);
}

TEST(Morphology, AgreesWithOpenCvOnARandomMask) {
  const uint32_t w = 97, h = 61;
  std::mt19937 rng(5);
  std::vector<uint8_t> rgb(size_t(w) * h * 3);
  // Red and blue are 0 or 255, with about one pixel in three set, while green takes any value. One
  // picture thus exercises both a mask and a grey image.
  for (size_t i = 0; i < size_t(w) * h; ++i) {
    const uint8_t v = (rng() % 3 == 0) ? 255 : 0;
    rgb[3 * i] = v;
    rgb[3 * i + 1] = uint8_t(rng());  // a grey channel too
    rgb[3 * i + 2] = v;
  }
  test::TempDir dir;
  test::write_file(dir / "in.raw", std::string(rgb.begin(), rgb.end()));
  // One job per line: name, radius, half-widths of the rows.
  struct Job {
    KernelShape shape;
    int r;
  };
  // The position in jobs is the number in the output file names, so an entry is added only after
  // its line is written. The first job, the ellipse of radius 1, becomes the line "k0 1 0,1,0";
  // three shapes with three radii make nine jobs.
  std::vector<Job> jobs;
  std::ostringstream spec;
  for (KernelShape shape : {KernelShape::Ellipse, KernelShape::Square, KernelShape::Cross})
    for (int r : {1, 3, 10}) {
      spec << "k" << jobs.size() << " " << r << " ";
      for (int dy = -r; dy <= r; ++dy) spec << (dy == -r ? "" : ",") << kernel_row_extents(shape, r, dy);
      spec << "\n";
      jobs.push_back({shape, r});
    }
  test::write_file(dir / "jobs.txt", spec.str());
  // Rebuilds each kernel from the half-widths in its job line, so both sides use the same shape
  // and only the filtering is compared. Row i stands for dy = i - r, and the slice end is
  // exclusive: r = 1 with half-width 1 sets columns 0 to 2.
  const char* script = R"(
import sys, numpy as np, cv2
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
img = np.fromfile(path + '/in.raw', dtype=np.uint8).reshape(h, w, 3)
for line in open(path + '/jobs.txt'):
    name, r, halves = line.split()
    r = int(r)
    k = np.zeros((2 * r + 1, 2 * r + 1), np.uint8)
    for i, hw in enumerate(int(v) for v in halves.split(',')):
        k[i, r - hw:r + hw + 1] = 1
    cv2.erode(img, k).tofile(path + '/' + name + '.erode')
    cv2.dilate(img, k).tofile(path + '/' + name + '.dilate')
)";
  // Asserted because the loop below reads the files this script leaves behind.
  ASSERT_EQ(test::run_program({test::system_python(), "-c", script, dir.path().string(), std::to_string(w),
                               std::to_string(h)}),
            0);
  const Frame f = rgb_frame(w, h, rgb);
  for (size_t j = 0; j < jobs.size(); ++j)
    for (const char* name : {"erode", "dilate"}) {
      const std::string theirs = test::read_file(dir / ("k" + std::to_string(j) + "." + name));
      ASSERT_EQ(theirs.size(), rgb.size());
      const MorphOp op = name[0] == 'e' ? MorphOp::Erode : MorphOp::Dilate;
      const auto ours = frame_bytes(morphology(f, op, jobs[j].shape, uint32_t(2 * jobs[j].r + 1), 1));
      // Counts differing bytes so that a mismatch gives one message per job instead of thousands.
      // Our pixels have four bytes and OpenCV's three, so alpha is left out.
      size_t differ = 0;
      for (size_t i = 0; i < size_t(w) * h; ++i)
        for (size_t c = 0; c < 3; ++c) differ += ours[4 * i + c] != uint8_t(theirs[3 * i + c]);
      EXPECT_EQ(differ, 0u) << name << " shape " << int(jobs[j].shape) << " r " << jobs[j].r;
    }
}

// ---- thinning ----

std::vector<uint8_t> parse_mask(const std::vector<std::string>& rows) {
  // Rows are joined with no separator, so they must all have the same length for y * width + x to
  // find a pixel.
  std::vector<uint8_t> m;
  for (const auto& r : rows)
    for (char c : r) m.push_back(c == '#' ? 1 : 0);
  return m;
}

// In the thick bar, by the Zhang-Suen rules, the first sub-pass takes the bottom row, the right
// column and the top-left corner. The second takes the rest of the top row and one pixel from each
// end of the middle row. Columns 2 to 5 remain, and then nothing more can go: the ends have one
// neighbour and the inner pixels have two separate ones.
TEST(ThinMask, PinnedShapes) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
  };
  const std::vector<Case> cases{
      {"single pixel stays", {".....", "..#..", "....."}, {".....", "..#..", "....."}},
      {"horizontal line stays", {".......", ".#####.", "......."}, {".......", ".#####.", "......."}},
      {"vertical line stays", {"...", ".#.", ".#.", ".#.", "..."}, {"...", ".#.", ".#.", ".#.", "..."}},
      {"diagonal line stays", {"#...", ".#..", "..#.", "...#"}, {"#...", ".#..", "..#.", "...#"}},
      {"2x2 square vanishes", {"....", ".##.", ".##.", "...."}, {"....", "....", "....", "...."}},
      {"empty stays empty", {"...", "..."}, {"...", "..."}},
      {"thick bar becomes a line",
       {".........", ".#######.", ".#######.", ".#######.", "........."},
       {".........", ".........", "..####...", ".........", "........."}},
  };
  for (const auto& c : cases) {
    auto m = parse_mask(c.before);
    thin_mask(m, c.before[0].size(), c.before.size());
    EXPECT_EQ(m, parse_mask(c.after)) << c.name;
  }
}

// The mask fills its whole picture, so pixels on the outermost ring must be examined, with
// everything beyond counted as clear. The decisions must also come from the mask as it stood
// before the sub-pass. If pixels were cleared one at a time in row order, the bottom two would be
// left with a single neighbour each and would stay.
TEST(ThinMask, SolidSquareDisappearsInTheFirstSubPass) {
  // Each of the four pixels has B = 3, T = 1 and a clear neighbour on the right or below.
  std::vector<uint8_t> m{1, 1, 1, 1};
  thin_mask(m, 2, 2);
  EXPECT_EQ(m, std::vector<uint8_t>(4, 0));
}

// A filled mask thins away one ring per pass: the check is asked before each pass, and one
// that says stop at call k ends the thinning there, the mask as it was; one that never does
// changes nothing.
TEST(ThinMask, StopsBeforeThePassItsCheckRefuses) {
  const size_t w = 50, h = 50;
  std::vector<uint8_t> filled(w * h, 0);
  for (size_t y = 5; y < 45; ++y)
    for (size_t x = 5; x < 45; ++x) filled[y * w + x] = 1;
  std::vector<uint8_t> plain = filled;
  thin_mask(plain, w, h);
  test::CountingStop never;
  std::vector<uint8_t> asked = filled;
  thin_mask(asked, w, h, never.check());
  EXPECT_EQ(asked, plain);
  const size_t passes = never.calls();
  EXPECT_GE(passes, 10u);
  // Even at the last pass, when many rings have already been peeled, m must still equal filled:
  // partial work does not reach the caller's mask.
  for (size_t k : {size_t(1), passes / 2, passes}) {
    SCOPED_TRACE(k);
    test::CountingStop at(k);
    std::vector<uint8_t> m = filled;
    EXPECT_THROW(thin_mask(m, w, h, at.check()), Stopped);
    EXPECT_EQ(at.calls(), k);
    EXPECT_EQ(m, filled);
  }
}

// Two by three needs six bytes and the mask has five. A mismatch is reported as Bug before any
// thinning result is expected.
TEST(ThinMask, RefusesAMaskOfTheWrongSize) {
  std::vector<uint8_t> m(5, 1);
  EXPECT_THROW(thin_mask(m, 2, 3), Bug);
}

// OpenCV's Zhang-Suen thinning never examines the outermost ring, so the blobs keep a
// clear margin; inside it the two must agree pixel for pixel.
TEST(ThinMask, AgreesWithOpenCvZhangSuen) {
  const size_t w = 120, h = 80;
  std::vector<uint8_t> m(w * h, 0);
  std::mt19937 rng(9);
  for (int blob = 0; blob < 14; ++blob) {
    // Centres keep at least six pixels from the edges, but radii go up to 15 and 10, so a blob can
    // reach past the picture. The loops below clip it to columns 2 to 117 and rows 2 to 77.
    const int cx = 6 + int(rng() % (w - 12)), cy = 6 + int(rng() % (h - 12));
    const int rx = 2 + int(rng() % 14), ry = 2 + int(rng() % 9);
    for (size_t y = 2; y + 2 < h; ++y)
      for (size_t x = 2; x + 2 < w; ++x) {
        // A pixel is set when it lies inside or on the ellipse around the centre. Blobs may
        // overlap and merge, which gives the thinning less regular outlines.
        const double ux = (double(x) - cx) / rx, uy = (double(y) - cy) / ry;
        if (ux * ux + uy * uy <= 1.0) m[y * w + x] = 1;
      }
  }
  test::TempDir dir;
  std::string raw(m.size(), '\0');
  // The mask holds 0 and 1 while the peer gets an image of 0 and 255. This must be written before
  // thin_mask runs, because that call overwrites m in place.
  for (size_t i = 0; i < m.size(); ++i) raw[i] = char(m[i] * 255);
  test::write_file(dir / "in.raw", raw);
  const char* script = R"(
import sys, numpy as np, cv2
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
img = np.fromfile(path + '/in.raw', dtype=np.uint8).reshape(h, w)
cv2.ximgproc.thinning(img, thinningType=cv2.ximgproc.THINNING_ZHANGSUEN).tofile(path + '/out.raw')
)";
  ASSERT_EQ(test::run_program({test::system_python(), "-c", script, dir.path().string(), std::to_string(w),
                               std::to_string(h)}),
            0);
  const std::string theirs = test::read_file(dir / "out.raw");
  ASSERT_EQ(theirs.size(), m.size());
  thin_mask(m, w, h);
  size_t differ = 0, set = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    // Any nonzero byte from OpenCV counts as set, which brings its output back to 0 and 1.
    differ += m[i] != (theirs[i] != 0 ? 1 : 0);
    set += m[i];
  }
  EXPECT_EQ(differ, 0u);
  // Two empty results would agree as well, so this requires that a skeleton is really left.
  EXPECT_GT(set, 50u);
}

// A luma of 128 itself counts as set. The set pixel has no set neighbours, so thinning keeps it,
// and the result shows it as opaque white with the others opaque black. Kernel shape, a size of 1
// or 15 and 1 or 9 iterations make no difference to this operation.
TEST(Morphology, ThinUsesLumaOf128AndIgnoresKernel) {
  // (0,204,68) has luma exactly 128: set; (127,127,127) is clear.
  const std::vector<uint8_t> rgb{0, 204, 68, 127, 127, 127, 0, 0, 0};
  const Frame f = rgb_frame(3, 1, rgb);
  const auto a = frame_bytes(morphology(f, MorphOp::Thin, KernelShape::Ellipse, 1, 1));
  const auto b = frame_bytes(morphology(f, MorphOp::Thin, KernelShape::Square, 15, 9));
  EXPECT_EQ(a, (std::vector<uint8_t>{255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255}));
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace zorq::imaging

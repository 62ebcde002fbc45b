/*
 * Turns the bytes of a picture file into plain samples with a size, a layout and a sample type.
 * The format is chosen first, from the leading bytes or else the extension, and the caller passes
 * it back to have the matching decoder run. The decoders read the header, hold the picture size
 * against the memory limit before they allocate its pixels, and then fill the one sample vector
 * that fits the type. Data that cannot be decoded raises Undecodable, while a size over the limit
 * or a recognised but unsupported format raises Error. Between calls, only the JPEG handle of the
 * thread is kept.
 */
#include "media/decoders.h"

#include <spng.h>
#include <stb_image.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/error.h"

namespace zorq::media::detail {
namespace {

bool starts_with(std::span<const uint8_t> bytes, std::initializer_list<uint8_t> signature) {
  // The length test comes first because std::equal is given no end for the second range and would
  // read past a short file.
  if (bytes.size() < signature.size()) return false;
  return std::equal(signature.begin(), signature.end(), bytes.begin());
}

void check_memory(uint64_t width, uint64_t height, uint64_t channels, uint64_t bytes_per_sample) {
  // The arguments are 64 bits wide, so width times height does not wrap at 32 bits. A 20000x10000
  // RGB picture with one byte per sample needs 600,000,000 bytes and is refused, while the same
  // size in gray needs 200,000,000 and passes.
  if (width * height * channels * bytes_per_sample > PICTURE_MEMORY_LIMIT)
    throw Error(fmt::format("a {}x{} picture needs more than the 512 MiB decoding limit", width, height));
}

SampleLayout layout_for(unsigned channels) {
  switch (channels) {
    case 1: return SampleLayout::Gray;
    case 2: return SampleLayout::GrayAlpha;
    case 3: return SampleLayout::Rgb;
    case 4: return SampleLayout::Rgba;
  }
  throw Undecodable(fmt::format("unsupported channel count {}", channels));
}

// TurboJPEG puts the failing function in front of the reason ("tjDecompress2(): ...").
std::string jpeg_reason(const char* message) {
  std::string_view text = message ? message : "";
  const size_t call = text.find("(): ");
  // The prefix is cut only when it looks like a plain function name, so a message that has "(): "
  // later in a sentence stays whole. "tjDecompress2(): Premature end" becomes "Premature end".
  if (call != std::string_view::npos &&
      std::all_of(text.begin(), text.begin() + std::ptrdiff_t(call), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      }))
    text.remove_prefix(call + 4);
  return text.empty() ? std::string("damaged JPEG data") : std::string(text);
}

// ---- JPEG ----

// One decoder per thread, kept between pictures; after any complaint it is made anew, so no
// state of a bad file carries over to the next.
struct JpegDecoder {
  // Null means that the next picture on this thread has to start a decoder. drop() restores that
  // state, so calling it twice does no harm, and the destructor frees the handle when the thread
  // ends.
  tjhandle handle = nullptr;
  ~JpegDecoder() { drop(); }
  void drop() {
    if (handle) tjDestroy(handle);
    handle = nullptr;
  }
};

Decoded decode_jpeg(std::span<const uint8_t> bytes, PixelBytes pixels) {
  thread_local JpegDecoder dec;
  if (!dec.handle) dec.handle = tjInitDecompress();
  if (!dec.handle) throw Error("cannot start the JPEG decoder");
  tjhandle handle = dec.handle;
  auto* data = const_cast<unsigned char*>(bytes.data());
  const auto size = static_cast<unsigned long>(bytes.size());
  int width = 0, height = 0, subsampling = -1, colorspace = -1;
  // A truncated header can "succeed" without a size.
  if (tjDecompressHeader3(handle, data, size, &width, &height, &subsampling, &colorspace) != 0) {
    // The text lives inside the handle, so it is copied before drop() destroys it.
    const std::string message = tjGetErrorStr2(handle);
    dec.drop();
    throw Undecodable(jpeg_reason(message.c_str()));
  }
  if (width <= 0 || height <= 0) throw Undecodable("JPEG header is incomplete");
  // TurboJPEG decodes both of these colour spaces to CMYK only, not to RGB, so they take four
  // channels here and are converted further down.
  const bool cmyk = colorspace == TJCS_CMYK || colorspace == TJCS_YCCK;
  const int pixel_format = colorspace == TJCS_GRAY ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGB;
  const unsigned channels = unsigned(tjPixelSize[pixel_format]);
  check_memory(uint64_t(width), uint64_t(height), channels, 1);
  // Every sample is written by the decoder, so neither a reused nor a recycled buffer needs
  // clearing.
  pixels.resize(size_t(width) * size_t(height) * channels);
  // The 0 after the width is the row pitch and means tightly packed rows, which is what the buffer
  // was sized for.
  if (tjDecompress2(handle, data, size, pixels.data(), width, 0, height, pixel_format, 0) != 0) {
    // The message and the error code are both read from the handle and must be fetched before it
    // is dropped. The handle goes even when the picture is kept after a mere warning.
    const std::string message = tjGetErrorStr2(handle);
    const bool fatal = tjGetErrorCode(handle) == TJERR_FATAL;
    dec.drop();
    // Warnings leave a usable picture, except a premature end: the file is still being written
    // or was cut, and the missing part would come out grey.
    if (fatal || message.find("Premature end") != std::string::npos) throw Undecodable(jpeg_reason(message.c_str()));
  }
  Decoded out;
  out.width = uint32_t(width);
  out.height = uint32_t(height);
  out.type = SampleType::U8;
  if (cmyk) {
    // Adobe CMYK as libjpeg returns it (inverted): each colour is ink-free share times black's.
    const size_t n = size_t(width) * size_t(height);
    // Three channels are written to a buffer of their own; the four-channel one is released on
    // return.
    PixelBytes rgb(n * 3);
    for (size_t i = 0; i < n; ++i) {
      // Adding 127 rounds the division to the nearest value: colour 200 with black 128 gives
      // (25600 + 127) / 255 = 100. Black 255 leaves a colour as it is, and black 0 makes it 0.
      const unsigned k = pixels[4 * i + 3];
      for (unsigned c = 0; c < 3; ++c) rgb[3 * i + c] = uint8_t((pixels[4 * i + c] * k + 127) / 255);
    }
    out.layout = SampleLayout::Rgb;
    out.u8 = std::move(rgb);
  } else {
    out.layout = channels == 1 ? SampleLayout::Gray : SampleLayout::Rgb;
    out.u8 = std::move(pixels);
  }
  return out;
}

// ---- PNG ----

Decoded decode_png(std::span<const uint8_t> bytes) {
  // The context is freed on every way out, including the exceptions thrown by check.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) throw Error("cannot start the PNG decoder");
  auto check = [](int rc) {
    if (rc != 0) throw Undecodable(rc == SPNG_IO_EOF || rc == SPNG_EOF ? "the file ends early" : spng_strerror(rc));
  };
  // spng's own chunk-size limits stay; the size limit is ours.
  check(spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()));
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr));
  spng_trns trns{};
  // A picture without a tRNS chunk also yields an error code here, so the result is not passed to
  // check, which would reject the file.
  const bool has_trns = spng_get_trns(ctx.get(), &trns) == 0;
  // Depths below 8 bits are not wide: the 8-bit output formats chosen below expand them to one
  // byte per sample.
  const bool wide = ihdr.bit_depth == 16;
  int format = 0;
  unsigned channels = 0;
  switch (ihdr.color_type) {
    case SPNG_COLOR_TYPE_GRAYSCALE:
      // Transparency kept in a tRNS chunk becomes a real alpha channel, so gray grows from one
      // channel to two, and truecolour or palette pictures from three to four. The format and the
      // channel count must be changed together, since the buffer size follows from one and the
      // layout from the other.
      if (has_trns) format = wide ? SPNG_FMT_GA16 : SPNG_FMT_GA8, channels = 2;
      else format = wide ? SPNG_FMT_PNG : SPNG_FMT_G8, channels = 1;
      break;
    case SPNG_COLOR_TYPE_GRAYSCALE_ALPHA:
      // spng converts only plain gray to GA8/GA16; gray+alpha comes as stored (host-endian).
      format = SPNG_FMT_PNG, channels = 2;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR:
      if (has_trns) format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, channels = 4;
      else format = wide ? SPNG_FMT_PNG : SPNG_FMT_RGB8, channels = 3;
      break;
    case SPNG_COLOR_TYPE_INDEXED:
      // Palette entries are looked up by spng, so the output holds colours and not indices.
      // Indices have at most 8 bits, so no 16-bit case is needed.
      if (has_trns) format = SPNG_FMT_RGBA8, channels = 4;
      else format = SPNG_FMT_RGB8, channels = 3;
      break;
    case SPNG_COLOR_TYPE_TRUECOLOR_ALPHA:
      format = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8, channels = 4;
      break;
    default: throw Undecodable(fmt::format("unsupported PNG colour type {}", int(ihdr.color_type)));
  }
  check_memory(ihdr.width, ihdr.height, channels, wide ? 2 : 1);
  size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), format, &size));
  Decoded out;
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.layout = layout_for(channels);
  // Without this flag spng would ignore the tRNS chunk and fill the added alpha channel as opaque.
  const int flags = has_trns ? SPNG_DECODE_TRNS : 0;
  if (wide) {
    out.type = SampleType::U16;
    // The size is in bytes, so the vector gets half as many elements, while spng is still given
    // the byte count.
    out.u16.resize(size / 2);
    check(spng_decode_image(ctx.get(), out.u16.data(), size, format, flags));
  } else {
    out.type = SampleType::U8;
    out.u8.resize(size, 0);
    check(spng_decode_image(ctx.get(), out.u8.data(), size, format, flags));
  }
  // The vector length came from spng's size for the format, the layout from the channel count
  // picked in the switch. A mismatch would make readers of the samples step through them wrongly.
  if (out.sample_count() != (wide ? out.u16.size() : out.u8.size())) throw Undecodable("unexpected PNG sample layout");
  return out;
}

// ---- TIFF ----

struct MemoryFile {
  // Borrowed from the caller, and must stay alive as long as the reader that uses it.
  std::span<const uint8_t> bytes;
  uint64_t pos = 0;
  // The first message from libtiff. The reading code treats a non-empty text as failure, even when
  // the call itself reported success.
  std::string error;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
  auto* f = static_cast<MemoryFile*>(h);
  // The position can lie past the end because seeking does not limit it; such a read returns 0
  // bytes. With 10 bytes and position 8, a request for 4 copies the 2 that are left.
  if (n < 0 || f->pos >= f->bytes.size()) return 0;
  const uint64_t take = std::min<uint64_t>(uint64_t(n), f->bytes.size() - f->pos);
  std::memcpy(buf, f->bytes.data() + f->pos, take);
  f->pos += take;
  return tmsize_t(take);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return 0; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
  auto* f = static_cast<MemoryFile*>(h);
  // The offset is unsigned, so a step backwards arrives as a huge number and the addition wraps to
  // the right place: from 100, an offset of -20 gives 80.
  uint64_t base = whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->bytes.size() : 0;
  f->pos = base + off;
  return f->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<MemoryFile*>(h)->bytes.size(); }
int tiff_map(thandle_t h, void** base, toff_t* size) {
  // Reporting a successful mapping lets libtiff read straight from the caller's bytes instead of
  // copying through tiff_read. The cast only satisfies the interface, as the file is opened for
  // reading.
  auto* f = static_cast<MemoryFile*>(h);
  *base = const_cast<uint8_t*>(f->bytes.data());
  *size = f->bytes.size();
  return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}

// The module libtiff names is its own function (or our client name): only the reason is kept.
int tiff_error(TIFF*, void* user, const char*, const char* format, va_list args) {
  auto* f = static_cast<MemoryFile*>(user);
  // Later messages are often consequences of the first, so they do not replace it. Text beyond 511
  // characters is cut.
  if (f->error.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    f->error = text;
  }
  // A nonzero result marks the message as handled, which keeps libtiff from also passing it to its
  // global handler.
  return 1;
}
// Warnings are dropped without being stored, so they do not make a picture fail.
int tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Owns one open TIFF for the length of a decode. libtiff keeps the address of file_ for its
// callbacks, so the object must stay where it was built; the deleted copy operations also rule out
// moves.
class TiffReader {
 public:
  explicit TiffReader(std::span<const uint8_t> bytes) {
    file_.bytes = bytes;
    std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
    TIFFOpenOptionsSetErrorHandlerExtR(options.get(), tiff_error, &file_);
    TIFFOpenOptionsSetWarningHandlerExtR(options.get(), tiff_warning, &file_);
    // Limits a single allocation inside libtiff, which happens out of reach of check_memory and
    // could be driven by a damaged tag.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), tmsize_t(PICTURE_MEMORY_LIMIT));
    tif_ = TIFFClientOpenExt("picture", "r", &file_, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                             tiff_map, tiff_unmap, options.get());
    // Throwing here skips the destructor, which is fine because there is no open handle to close.
    if (!tif_) fail("not a readable TIFF file");
  }
  ~TiffReader() {
    if (tif_) TIFFClose(tif_);
  }
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;

  [[noreturn]] void fail(const std::string& fallback) const {
    throw Undecodable(file_.error.empty() ? fallback : file_.error);
  }

  Decoded decode() {
    uint32_t width = 0, height = 0;
    // TIFFGetField leaves its output untouched when a tag is absent, so these initial values
    // count. A missing width or height stays 0 and is refused below.
    uint16_t bits = 1, spp = 1, sample_format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK,
             planar = PLANARCONFIG_CONTIG;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &sample_format);
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    if (!TIFFGetField(tif_, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISBLACK;
    if (width == 0 || height == 0) throw Undecodable("TIFF picture has no pixels");

    const bool gray = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    // Direct pictures already store the channels that the result needs, so their samples are
    // copied at full depth. An 8-bit palette picture is not direct and goes to the RGBA reader,
    // while a 16-bit one is refused.
    const bool direct = ((gray && (spp == 1 || spp == 2)) || (photometric == PHOTOMETRIC_RGB && (spp == 3 || spp == 4)));
    const bool uint_sample = sample_format == SAMPLEFORMAT_UINT && (bits == 8 || bits == 16);
    const bool float_sample = sample_format == SAMPLEFORMAT_IEEEFP && bits == 32;
    if (direct && (uint_sample || float_sample)) return decode_direct(width, height, bits, spp, float_sample,
                                                                       photometric == PHOTOMETRIC_MINISWHITE, planar);
    // The RGBA reader delivers 8 bits per channel, so deeper samples would lose precision there.
    if (sample_format != SAMPLEFORMAT_UINT || bits > 8)
      throw Undecodable(fmt::format("unsupported TIFF samples ({} bits, sample format {}, photometric {})", bits,
                              sample_format, photometric));
    return decode_rgba(width, height);
  }

 private:
  // Gray, gray+alpha, RGB, RGBA in 8, 16 or float 32 bits, read strip by strip or tile by tile.
  Decoded decode_direct(uint32_t width, uint32_t height, unsigned bits, unsigned spp, bool is_float, bool invert,
                        uint16_t planar) {
    const unsigned bytes_per_sample = bits / 8;
    // Float gray is widened to three channels and float gray with alpha to four, so the check
    // counts the output: spp 1 gives 3, spp 2 gives 4.
    check_memory(width, height, is_float && spp < 3 ? spp + 2 : spp, bytes_per_sample);
    const size_t row_samples = size_t(width) * spp;
    // Holds interleaved samples in picture order, whether the file stores strips, tiles or
    // separate planes.
    PixelBytes raw(row_samples * height * bytes_per_sample, 0);
    if (TIFFIsTiled(tif_)) {
      if (planar != PLANARCONFIG_CONTIG) throw Undecodable("tiled TIFF with separate planes is not supported");
      read_tiles(raw, width, height, spp * bytes_per_sample);
    } else {
      read_strips(raw, width, height, spp, bytes_per_sample, planar == PLANARCONFIG_SEPARATE);
    }
    Decoded out;
    out.width = width;
    out.height = height;
    const size_t n = row_samples * height;
    if (is_float) {
      std::vector<float> samples(n);
      // libtiff has already put the samples in the byte order of the machine, so the bytes can be
      // taken over as floats.
      std::memcpy(samples.data(), raw.data(), n * sizeof(float));
      if (spp >= 3) {
        out.layout = layout_for(spp);
        out.f32 = std::move(samples);
      } else {
        // Float gray (with alpha) is carried as float RGB (RGBA), gray in each colour.
        const size_t pixels = size_t(width) * height;
        out.layout = spp == 1 ? SampleLayout::Rgb : SampleLayout::Rgba;
        const unsigned oc = channel_count(out.layout);
        out.f32.resize(pixels * oc);
        for (size_t i = 0; i < pixels; ++i) {
          const float g = samples[i * spp];
          out.f32[i * oc] = out.f32[i * oc + 1] = out.f32[i * oc + 2] = g;
          // Alpha is the second sample of the pair: for pixel 2, gray comes from index 4 and alpha
          // from index 5, and they fill outputs 8 to 10 and 11.
          if (spp == 2) out.f32[i * oc + 3] = samples[i * spp + 1];
        }
      }
      out.type = SampleType::F32;
    } else if (bytes_per_sample == 2) {
      out.layout = layout_for(spp);
      out.type = SampleType::U16;
      out.u16.resize(n);
      std::memcpy(out.u16.data(), raw.data(), n * 2);
      // Files in which 0 means white are flipped so that 0 is black. The step of spp touches only
      // the gray sample and leaves alpha alone.
      if (invert)
        for (size_t i = 0; i < n; i += spp) out.u16[i] = uint16_t(65535 - out.u16[i]);
    } else {
      out.layout = layout_for(spp);
      out.type = SampleType::U8;
      out.u8 = std::move(raw);
      if (invert)
        for (size_t i = 0; i < n; i += spp) out.u8[i] = uint8_t(255 - out.u8[i]);
    }
    return out;
  }

  void read_strips(PixelBytes& raw, uint32_t width, uint32_t height, unsigned spp, unsigned bps,
                   bool separate) {
    uint32_t rows_per_strip = height;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
    // An absent tag yields a huge default that means one strip for the whole picture, so it is cut
    // to the height. The lower bound of 1 keeps the row loop from standing still on a stored 0.
    rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, height);
    // With separate planes each channel has its own run of strips, and a strip row then holds one
    // sample per pixel instead of spp.
    const unsigned planes = separate ? spp : 1;
    const size_t plane_row = size_t(width) * (separate ? 1 : spp) * bps;
    std::vector<uint8_t> strip(size_t(TIFFStripSize(tif_)));
    const size_t pixel_bytes = size_t(spp) * bps;
    for (unsigned plane = 0; plane < planes; ++plane) {
      for (uint32_t row = 0; row < height; row += rows_per_strip) {
        // The last strip may be shorter: height 10 with 4 rows per strip reads 4, 4 and 2.
        const uint32_t rows = std::min(rows_per_strip, height - row);
        const tstrile_t index = TIFFComputeStrip(tif_, row, uint16_t(plane));
        const size_t want = plane_row * rows;
        // The strip size libtiff computes from the tags may be less than the rows wanted here, and
        // the read below may write up to that many bytes.
        if (strip.size() < want) strip.resize(want);
        const tmsize_t got = TIFFReadEncodedStrip(tif_, index, strip.data(), tmsize_t(want));
        // A short strip means the file ends early: never hand out a half picture.
        if (got < 0 || size_t(got) < want || !file_.error.empty()) fail("TIFF strip cannot be read");
        if (!separate) {
          std::memcpy(raw.data() + size_t(row) * plane_row, strip.data(), want);
        } else {
          // Spreads one plane over the interleaved picture. For 16-bit RGB, plane 1 and pixel 2 of
          // the first row, the two bytes at 4 in the strip go to 2 * 6 + 1 * 2 = 14.
          for (uint32_t r = 0; r < rows; ++r)
            for (uint32_t x = 0; x < width; ++x)
              std::memcpy(raw.data() + (size_t(row + r) * width + x) * pixel_bytes + plane * bps,
                          strip.data() + (size_t(r) * width + x) * bps, bps);
        }
      }
    }
  }

  void read_tiles(PixelBytes& raw, uint32_t width, uint32_t height, unsigned pixel_bytes) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
    if (tw == 0 || th == 0) throw Undecodable("TIFF tiles have no size");
    const tmsize_t tile_size = TIFFTileSize(tif_);
    // The copy below steps through tw * th whole pixels, so a smaller tile buffer would be read
    // past its end.
    if (tile_size <= 0 || uint64_t(tile_size) < uint64_t(tw) * th * pixel_bytes) fail("bad TIFF tile size");
    std::vector<uint8_t> tile(static_cast<size_t>(tile_size));
    for (uint32_t y = 0; y < height; y += th) {
      for (uint32_t x = 0; x < width; x += tw) {
        // The two zeros are depth and plane; plane 0 holds every channel because separate planes
        // were refused earlier.
        const tmsize_t got = TIFFReadTile(tif_, tile.data(), x, y, 0, 0);
        if (got != tile_size || !file_.error.empty()) fail("TIFF tile cannot be read");
        // Tiles at the right and bottom edges are stored whole but reach beyond the picture. With
        // width 100 and tiles of 64, the second tile adds only 36 columns.
        const uint32_t cols = std::min(tw, width - x), rows = std::min(th, height - y);
        // Rows are copied one at a time because the source advances by the tile width and the
        // target by the picture width.
        for (uint32_t r = 0; r < rows; ++r)
          std::memcpy(raw.data() + (size_t(y + r) * width + x) * pixel_bytes,
                      tile.data() + size_t(r) * tw * pixel_bytes, size_t(cols) * pixel_bytes);
      }
    }
  }

  // Everything else of 8 bits or less (palette, bilevel, YCbCr, CMYK) through libtiff's RGBA reader.
  Decoded decode_rgba(uint32_t width, uint32_t height) {
    check_memory(width, height, 4, 1);
    std::vector<uint32_t> raster(size_t(width) * height);
    // The orientation asks for the top row first, where libtiff's plain RGBA call starts at the
    // bottom. The final 1 makes it stop at the first error instead of going on with a partly
    // filled raster.
    if (!TIFFReadRGBAImageOriented(tif_, width, height, raster.data(), ORIENTATION_TOPLEFT, 1) ||
        !file_.error.empty())
      fail("TIFF picture cannot be read");
    uint16_t extra = 0;
    uint16_t* kinds = nullptr;
    // Without extra samples the alpha that libtiff supplies is just opaque filler, so the picture
    // is stored as RGB.
    const bool alpha = TIFFGetField(tif_, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0;
    Decoded out;
    out.width = width;
    out.height = height;
    out.type = SampleType::U8;
    out.layout = alpha ? SampleLayout::Rgba : SampleLayout::Rgb;
    const unsigned channels = alpha ? 4 : 3;
    out.u8.resize(raster.size() * channels);
    for (size_t i = 0; i < raster.size(); ++i) {
      // One packed pixel has red in its lowest byte: 0xFF102030 gives red 48, green 32, blue 16
      // and alpha 255. The macros work on the number, so the byte order of the machine does not
      // matter.
      const uint32_t p = raster[i];
      out.u8[i * channels] = uint8_t(TIFFGetR(p));
      out.u8[i * channels + 1] = uint8_t(TIFFGetG(p));
      out.u8[i * channels + 2] = uint8_t(TIFFGetB(p));
      if (alpha) out.u8[i * channels + 3] = uint8_t(TIFFGetA(p));
    }
    return out;
  }

  // The destructor body closes the TIFF before the members are destroyed, so callbacks made while
  // closing still find this object.
  MemoryFile file_;
  TIFF* tif_ = nullptr;
};

Decoded decode_tiff(std::span<const uint8_t> bytes) {
  TiffReader reader(bytes);
  return reader.decode();
}

// ---- BMP ----

uint32_t le32(std::span<const uint8_t> b, size_t at) {
  // The caller must have checked that four bytes exist at this position. The bytes 36 04 00 00
  // (hex) read as 54 + 4 * 256 = 1078.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t le16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

Decoded decode_bmp(std::span<const uint8_t> bytes) {
  // stb reads past the end as zeros, so a cut file would decode as a picture with a black
  // bottom: check that the pixel data is all there first.
  if (bytes.size() < 26) throw Undecodable("BMP header is incomplete");
  const uint32_t offset = le32(bytes, 10);
  const uint32_t header = le32(bytes, 14);
  int64_t width = 0, height = 0;
  uint32_t bit_count = 0, compression = 0;
  // This short header stores unsigned 16-bit sizes and has no compression field, so compression
  // stays 0. Its last field ends at byte 26, the minimum already checked.
  if (header == 12) {
    width = le16(bytes, 18);
    height = le16(bytes, 20);
    bit_count = le16(bytes, 24);
  } else {
    // The compression field takes bytes 30 to 33, so this header needs a longer minimum before it
    // is read.
    if (bytes.size() < 34) throw Undecodable("BMP header is incomplete");
    width = int32_t(le32(bytes, 18));
    height = int32_t(le32(bytes, 22));
    bit_count = le16(bytes, 28);
    compression = le32(bytes, 30);
  }
  // A negative height marks rows stored from the top, and only its magnitude matters here. In 64
  // bits even the lowest 32-bit value can be negated.
  height = height < 0 ? -height : height;
  if (width <= 0 || height <= 0) throw Undecodable("BMP picture has no pixels");
  // Four channels are the most that layout_for accepts, so this bounds the result before stb has
  // reported the real count.
  check_memory(uint64_t(width), uint64_t(height), 4, 1);
  // For these values the rows have a fixed length, so the end of the pixel data can be computed.
  // Other values go to stb without this test.
  if (compression == 0 || compression == 3 || compression == 6) {
    // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32
    // = 4 words, so 16 bytes.
    const uint64_t row = (uint64_t(bit_count) * uint64_t(width) + 31) / 32 * 4;
    if (uint64_t(bytes.size()) < uint64_t(offset) + row * uint64_t(height)) throw Undecodable("premature end of BMP file");
  }
  int w = 0, h = 0, channels = 0;
  // stb takes the length as an int, hence the cap. The last argument, 0, keeps the channel count
  // that stb finds in the file, and the deleter frees the pixels if a later step throws.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
      stbi_load_from_memory(bytes.data(), int(std::min<size_t>(bytes.size(), INT32_MAX)), &w, &h, &channels, 0),
      stbi_image_free);
  if (!pixels) throw Undecodable(fmt::format("damaged BMP data: {}", stbi_failure_reason() ? stbi_failure_reason() : "unknown"));
  Decoded out;
  out.width = uint32_t(w);
  out.height = uint32_t(h);
  out.type = SampleType::U8;
  out.layout = layout_for(unsigned(channels));
  out.u8.assign(pixels.get(), pixels.get() + size_t(w) * size_t(h) * size_t(channels));
  return out;
}

}  // namespace

PictureFormat identify_picture(std::span<const uint8_t> bytes, std::string_view extension) {
  // Content wins over the name, so a PNG file called .jpg is still decoded as PNG.
  if (starts_with(bytes, {0xFF, 0xD8, 0xFF})) return PictureFormat::Jpeg;
  if (starts_with(bytes, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return PictureFormat::Png;
  // Both byte orders are accepted, for classic TIFF (42) as well as BigTIFF (43).
  if (starts_with(bytes, {'I', 'I', 42, 0}) || starts_with(bytes, {'M', 'M', 0, 42}) ||
      starts_with(bytes, {'I', 'I', 43, 0}) || starts_with(bytes, {'M', 'M', 0, 43}))
    return PictureFormat::Tiff;
  if (starts_with(bytes, {'B', 'M'})) return PictureFormat::Bmp;
  if (starts_with(bytes, {'G', 'I', 'F', '8'})) throw Error("GIF pictures are not supported");
  // RIFF also opens other kinds of files, such as WAV, so the type at byte 8 decides; the length
  // test guards that comparison.
  if (starts_with(bytes, {'R', 'I', 'F', 'F'}) && bytes.size() >= 12 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0)
    throw Error("WebP pictures are not supported");
  // Reached when no signature matches, for example with an empty file; the chosen decoder then
  // reports what is wrong with it. The comparison is exact, so the extension must come in lower
  // case and without its dot.
  if (extension == "jpg" || extension == "jpeg") return PictureFormat::Jpeg;
  if (extension == "png") return PictureFormat::Png;
  if (extension == "tif" || extension == "tiff") return PictureFormat::Tiff;
  if (extension == "bmp") return PictureFormat::Bmp;
  throw Undecodable("not a JPEG, PNG, TIFF or BMP file");
}

// Only JPEG decoding takes over the memory of `reuse`; for the other formats it is simply
// released.
Decoded decode_picture(std::span<const uint8_t> bytes, PictureFormat format, PixelBytes reuse) {
  switch (format) {
    case PictureFormat::Jpeg: return decode_jpeg(bytes, std::move(reuse));
    case PictureFormat::Png: return decode_png(bytes);
    case PictureFormat::Tiff: return decode_tiff(bytes);
    case PictureFormat::Bmp: return decode_bmp(bytes);
  }
  // Reached only when the value is none of the four enumerators above, for example after a cast.
  throw Error("unsupported picture format");
}

}  // namespace zorq::media::detail

/*
 * Encodes an RGB picture in memory in the format the path's extension names, then writes the bytes
 * through a partial file. save_picture joins the two halves: encode_picture_for picks PNG, JPEG or
 * BMP and returns a byte vector, and write_picture_bytes hands it to replace_file. Since encoding
 * ends before the target is touched, a failed encoding leaves an existing file as it was.
 */
#include "media/picture_writer.h"

#include <spng.h>
#include <stb_image_write.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/fileio.h"
#include "core/text.h"

namespace zorq::media {

namespace {

std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return ext;
}

// Guards the PNG and BMP encoders, which read the pixels through a raw pointer: a 4x2 picture must
// hold exactly 24 bytes. A mismatch is a Bug, a mistake in the calling code, rather than an Error.
void check_image(const imaging::RgbImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height * 3)
    throw Bug("picture buffer does not match its size");
}

// stb calls this repeatedly with pieces of the file, so the bytes are appended; `context` is the
// output vector.
void append_bytes(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  const auto* bytes = static_cast<const uint8_t*>(data);
  out->insert(out->end(), bytes, bytes + size);
}

}  // namespace

std::vector<uint8_t> encode_png(const imaging::RgbImage& image) {
  check_image(image);
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!ctx) throw Error("cannot start the PNG encoder");
  auto check = [](int rc) {
    if (rc != 0) throw Error(spng_strerror(rc));
  };
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1));
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR;
  check(spng_set_ihdr(ctx.get(), &ihdr));
  // SPNG_FMT_PNG says the pixels already have the header's format; FINALIZE adds the closing
  // chunk, without which the PNG is incomplete.
  check(spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE));
  size_t size = 0;
  int rc = 0;
  // The caller owns this malloc'ed buffer, so it is held with std::free before the check of `rc`
  // can throw.
  std::unique_ptr<void, void (*)(void*)> buffer(spng_get_png_buffer(ctx.get(), &size, &rc), std::free);
  check(rc);
  if (!buffer) throw Error("the PNG encoder gave no bytes");
  const auto* bytes = static_cast<const uint8_t*>(buffer.get());
  return std::vector<uint8_t>(bytes, bytes + size);
}

std::vector<uint8_t> encode_picture_for(const std::filesystem::path& path, const imaging::RgbImage& image,
                                        uint8_t jpeg_quality) {
  const std::string ext = lower_extension(path);
  if (ext == "png") return encode_png(image);
  if (ext == "jpg" || ext == "jpeg") return imaging::encode_jpeg(image, jpeg_quality);
  if (ext == "bmp") {
    check_image(image);
    std::vector<uint8_t> out;
    if (!stbi_write_bmp_to_func(append_bytes, &out, int(image.width), int(image.height), 3, image.pixels.data()))
      throw Error("the BMP encoder failed");
    return out;
  }
  throw Error("no picture writer for ." + lossy_utf8(ext) + " files");
}

void write_picture_bytes(const std::filesystem::path& path, std::string_view bytes) {
  context_cannot_write(path, [&] { replace_file(path, partial_path(path), bytes); });
}

void save_picture(const std::filesystem::path& path, const imaging::RgbImage& image, uint8_t jpeg_quality) {
  const std::vector<uint8_t> bytes =
      context_cannot_write(path, [&] { return encode_picture_for(path, image, jpeg_quality); });
  write_picture_bytes(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace zorq::media

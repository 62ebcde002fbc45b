#pragma once
// The editor's files, compiled into the program. The build stores them compressed with
// Brotli; the server sends those bytes as they are to clients that accept Brotli.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace zorq::shell {

struct Asset {
  std::string_view path;          // "/index.html", "/assets/index-abc123.js"
  std::string_view content_type;  // "text/javascript; charset=utf-8"
  const unsigned char* data;
  size_t size;                    // bytes stored
  bool brotli;                    // stored compressed
  size_t original_size;           // bytes after decompression
};

struct AssetTable {
  std::span<const Asset> assets;
  std::string_view script_hashes;  // "'sha256-…' 'sha256-…'" of the script files
};

// The built editor, when the build embedded one (defined by the generated asset file).
const AssetTable& embedded_frontend();
// A one-page stand-in used when the editor was not built.
const AssetTable& fallback_assets();

const Asset* find_asset(const AssetTable& table, std::string_view path);

// The file's original bytes. Throws Error when the stored bytes do not decompress.
std::string asset_bytes(const Asset& asset);

}  // namespace zorq::shell

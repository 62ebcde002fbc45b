/*
 * Looks up the editor's files in a table and returns their bytes, unpacked where stored with
 * Brotli. It also supplies a one-page table, held uncompressed, for builds without an editor.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include "core/error.h"

namespace zorq::shell {
namespace {

constexpr std::string_view FALLBACK_PAGE = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>ZORQ Studio</title>
</head>
<body style="font-family: sans-serif; margin: 3em; color: #222">
<h1>ZORQ Studio</h1>
<p>The back end is running, but this build carries no editor: build it with <code>make run</code>
(the editor needs node and npm).</p>
</body>
</html>
)";

const Asset FALLBACK[] = {
    {"/index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(FALLBACK_PAGE.data()),
     FALLBACK_PAGE.size(), false, FALLBACK_PAGE.size()},
};

}  // namespace

const AssetTable& fallback_assets() {
  static const AssetTable table{FALLBACK, ""};
  return table;
}

// Matches the whole path exactly, so "/" does not find "/index.html". The result points into the
// table's own storage; null means no such file.
const Asset* find_asset(const AssetTable& table, std::string_view path) {
  for (const auto& a : table.assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::string asset_bytes(const Asset& asset) {
  if (!asset.brotli) return std::string(reinterpret_cast<const char*>(asset.data), asset.size);
  std::string out(asset.original_size, '\0');
  size_t out_size = out.size();
  const auto rc = BrotliDecoderDecompress(asset.size, asset.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  // The decoder writes at most out_size bytes and then sets it to the count written, so a result
  // shorter than original_size is refused as well.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != asset.original_size) {
    throw Error("the embedded file " + std::string(asset.path) + " is damaged");
  }
  return out;
}

}  // namespace zorq::shell

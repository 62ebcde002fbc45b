#pragma once
// ZIP archives made with libzip for the unpacking tests: plain, stored, encrypted entries, and
// entries whose names are given byte for byte.
#include <zip.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorq::test {

struct ZipEntry {
  std::string name;  // ends in "/" for a folder
  std::string data = {};
  bool encrypt = false;
  bool store = false;  // no compression
};

inline void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  for (const ZipEntry& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with('/')) {
      idx = zip_dir_add(z, e.name.substr(0, e.name.size() - 1).c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip add: ") + zip_strerror(z));
    if (e.store) zip_set_file_compression(z, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    if (e.encrypt && zip_file_set_encryption(z, zip_uint64_t(idx), ZIP_EM_AES_256, "secret") != 0)
      throw std::runtime_error("zip encrypt");
  }
  if (zip_close(z) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(z));
}

}  // namespace zorq::test

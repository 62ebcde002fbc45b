#pragma once
// Reading the members of the pack's archives: ZIP (and wheels) and tar compressed with xz.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zorq::app {

// What happens to each regular member: `begin` says whether it is wanted; a wanted member's
// bytes go to `write` piece by piece, then `end` runs.
struct MemberSink {
  std::function<bool(const std::string& name)> begin;
  std::function<void(std::string_view bytes)> write;
  std::function<void()> end;
};

// Folders and links are skipped. Throws Error with the reader's message for a damaged archive.
void read_zip_members(const std::filesystem::path& archive, const MemberSink& sink);
void read_tar_xz_members(const std::filesystem::path& archive, const MemberSink& sink);

}  // namespace zorq::app

#pragma once
// A copy of a folder of plain files that nothing in it can hold up.
#include <filesystem>

namespace zorq::platform {

// Copies the folder to `to`, which must not exist yet: its folders, its files (with their
// permission bits) and a link to a file as that file. Only regular files are ever opened, and
// never in a way that waits, so a pipe or a device put in the folder cannot hold the copy up.
// Throws Error naming the entry when it is anything else (a link to a folder, a named pipe, a
// device, a socket) or cannot be read or written.
void copy_plain_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace zorq::platform

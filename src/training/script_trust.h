#pragma once
// A project's recipe is code that came with a project file: it runs only once the user has
// confirmed its folder as it is. Python loads more than the script from there (modules beside
// it, packages below it, byte code), so the confirmation covers every file of the folder.
// Confirmed folders are remembered by their digest in a small file of the data folder.
#include <filesystem>
#include <string>

namespace zorq::training {

// "recipe-scripts.json" in the data folder.
std::filesystem::path script_confirmations_file(const std::filesystem::path& data_folder);


// The SHA-256 over every entry below the folder, in byte order of their relative paths: each
// entry's kind and name, and a file's size and contents, read in blocks (a link to a file of
// the folder counts as that file under the link's name). Throws Error naming the folder, and
// the entry, when it cannot be read or holds anything but files and folders: a link to a
// folder or out of the folder, a named pipe, a device, a socket. Nothing of that kind is opened,
// so the digest never waits on one.
std::string folder_sha256(const std::filesystem::path& folder);

// Whether the recipe folder as it is now was confirmed. A missing or damaged store confirms
// nothing.
bool recipe_confirmed(const std::filesystem::path& store, const std::filesystem::path& folder);

// Remembers the recipe folder as it is now; gives its digest. The store is replaced whole.
std::string confirm_recipe(const std::filesystem::path& store, const std::filesystem::path& folder);

}  // namespace zorq::training

#pragma once
// A project's recipe script is code that came with a project file: it runs only once the user
// has confirmed that exact script. Confirmed scripts are remembered by their SHA-256 in a small
// file of the data folder.
#include <filesystem>
#include <string>

namespace zorq::training {

// "recipe-scripts.json" in the data folder.
std::filesystem::path script_confirmations_file(const std::filesystem::path& data_folder);

// The SHA-256 of the file as 64 lower-case hex digits; throws Error "cannot read {}".
std::string file_sha256(const std::filesystem::path& file);

// Whether the script as it is now was confirmed. A missing or damaged store confirms nothing.
bool script_confirmed(const std::filesystem::path& store, const std::filesystem::path& script);

// Remembers the script as it is now; gives its SHA-256. The store is replaced whole.
std::string confirm_script(const std::filesystem::path& store, const std::filesystem::path& script);

}  // namespace zorq::training

#pragma once
// Removing a folder that ZORQ made, so that a removal cut short is known for ZORQ's own: the
// folder moves in one rename into ".{name}.deleting" beside it, marked beforehand, and goes from
// there with its mark last. The model store and the downloaded datasets remove this way, and
// their sweeps take only such marked folders: a look-alike folder of the user's stays.
#include <filesystem>
#include <functional>
#include <string>

namespace zorq::models {

// ".{name}.deleting" beside `folder`.
std::filesystem::path deletion_folder(const std::filesystem::path& folder);

// Whether `entry` is a removal of ours cut short: ".{name}.deleting", a real folder, marked by
// ZORQ or empty.
bool left_by_a_removal(const std::filesystem::path& entry);

// Removes `folder` through its deletion folder. One ZORQ did not make fails, before anything
// moves, with "{deletion folder} is in the way: it was not made by ZORQ; move or rename it"; a
// failed move with Error(cannot_move(), cause). False when what was moved could not all be
// removed: the next sweep takes the rest.
bool remove_through_deletion_folder(const std::filesystem::path& folder,
                                    const std::function<std::string()>& cannot_move);

// Removes the removals of ours cut short that `parent` holds (see left_by_a_removal).
void sweep_deletion_folders(const std::filesystem::path& parent);

}  // namespace zorq::models

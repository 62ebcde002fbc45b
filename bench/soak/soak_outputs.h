#pragma once
// Reading back what one run's file outputs left on disk: rows of the CSV logs, the inspection
// log and its reject pictures, snapshots, the video's frames, pictures on the contact sheets,
// the collected dataset and what the training took.
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::soak {

// What arrived of one output, and a note on what is missing or wrong.
struct Reading {
  uint64_t received = 0;
  std::string note;
};

// The records of a CSV Log file after its header; none when the file is missing.
std::vector<std::vector<std::string>> csv_records(const std::filesystem::path& file);

// Rows of a CSV Log that are events of one of `kinds`, one per frame 0..expected-1: received
// counts the distinct frames; the note names missing frames and repeated rows.
Reading frames_logged(const std::filesystem::path& csv, const std::set<std::string>& kinds, uint64_t expected);
// The same for the frames `expected` (in order).
Reading frames_logged(const std::filesystem::path& csv, const std::set<std::string>& kinds,
                      const std::vector<uint64_t>& expected);
// Frames 0, every, 2 every… below count.
std::vector<uint64_t> frames_every(uint64_t count, uint64_t every);
// Rows of a CSV Log that are events of `kind`.
uint64_t events_logged(const std::filesystem::path& csv, const std::string& kind);

struct Inspection {
  Reading rows;     // distinct frames with a row
  uint64_t fails = 0;
  Reading rejects;  // fail rows whose picture is there
};
Inspection read_inspection(const std::filesystem::path& folder, uint64_t expected);

// Picture files in a folder (not below it) with this extension.
uint64_t files_with_extension(const std::filesystem::path& folder, const std::string& extension);
// Frames decoded from a video file; the note holds a decoding error.
Reading decode_video_frames(const std::filesystem::path& file);
// The same, decoded by this program started again with the flag and the file: a decoder's
// threads and memory must not count as the soak's.
inline constexpr std::string_view kVideoFramesFlag = "--video-frames";
Reading video_frames(const std::filesystem::path& file);
// Pictures on the contact sheets `path`, `-2`, `-3`…, found by their pixels (each place on a
// sheet is either a picture or background).
Reading sheet_pictures(const std::filesystem::path& path, uint32_t picture_width);
// Pictures in the dataset folder with their label files.
Reading dataset_pictures(const std::filesystem::path& folder);
// Pictures the training collected on `images`, from its training_started event; the note says
// when the targets differ, the training was stopped or the model folder is missing.
Reading training_inputs(const std::filesystem::path& csv, const std::filesystem::path& model);

}  // namespace zorq::soak

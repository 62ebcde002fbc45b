/*
 * Turns what a run left on disk into counts, in most cases a Reading whose note stays empty unless
 * something is amiss. The frame checks tally rows per frame number in a map, then distinct_frames
 * compares that map with an ascending list of expected frames. Video frames are counted through a
 * second process whose output is parsed here, and contact sheets by sampling one pixel per place.
 * No state is kept between calls: each reads its files afresh, so a result covers only what had
 * been written by then.
 */
#include "soak_outputs.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/error.h"
#include "core/json.h"
#include "core/util.h"
#include "io/inspection.h"
#include "media/capture.h"
#include "media/pictures.h"
#include "nodes/output/contact_sheet.h"
#include "support/test_util.h"

namespace zorq::soak {

namespace fs = std::filesystem;

namespace {

// The CSV Log's columns, as its header names them.
constexpr size_t kFrame = 3, kType = 4, kName = 5, kData = 12;

// The whole text has to be used up: for "12x" stoull stops after 2 of 3 characters, which gives
// nullopt. Empty or out-of-range text makes it throw, which ends as nullopt too.
std::optional<uint64_t> number(const std::string& text) {
  try {
    size_t used = 0;
    const uint64_t n = std::stoull(text, &used);
    if (used == text.size()) return n;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// "missing 3, 17, 40 (3)" of the `expected` frames (in order) not in `seen`, the first ten named.
std::string missing_text(const std::map<uint64_t, uint64_t>& seen, const std::vector<uint64_t>& expected) {
  // With 0, 1, 2, 3 expected and rows per frame {0: 1, 2: 3, 9: 2}, frames 1 and 3 are missing, 2
  // rows are repeated (frame 2's extras) and 2 rows are stray (both of frame 9).
  std::vector<uint64_t> missing;
  uint64_t repeated = 0, stray = 0;
  for (uint64_t k : expected)
    if (!seen.count(k)) missing.push_back(k);
  for (const auto& [frame, n] : seen) {
    // binary_search is why `expected` must be ascending; in an unsorted list, known frames could
    // pass for unknown ones.
    if (!std::binary_search(expected.begin(), expected.end(), frame)) stray += n;
    else repeated += n - 1;
  }
  std::string note;
  if (!missing.empty()) {
    const size_t named = std::min<size_t>(missing.size(), 10);
    note = fmt::format("frames missing: {}{} ({})", fmt::join(missing.begin(), missing.begin() + ptrdiff_t(named), ", "),
                       named < missing.size() ? ", …" : "", missing.size());
  }
  if (repeated) note += fmt::format("{}{} rows repeated", note.empty() ? "" : "; ", repeated);
  if (stray) note += fmt::format("{}{} rows of unknown frames", note.empty() ? "" : "; ", stray);
  return note;
}

// Each expected frame adds at most 1 however many rows it has; unknown frames add nothing and show
// up only in the note.
Reading distinct_frames(const std::map<uint64_t, uint64_t>& seen, const std::vector<uint64_t>& expected) {
  Reading r;
  for (const auto& [frame, n] : seen) r.received += std::binary_search(expected.begin(), expected.end(), frame);
  r.note = missing_text(seen, expected);
  return r;
}

// The error code turns a folder that cannot be opened into an empty listing, so it counts 0
// instead of throwing. The extension is compared with its dot, as in ".json"; an empty one admits
// every regular file.
uint64_t regular_files(const fs::path& folder, const std::string& extension = {}) {
  std::error_code ec;
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file() && (extension.empty() || e.path().extension() == extension)) ++n;
  return n;
}

}  // namespace

// The records of a CSV file after its header, blank lines left out.
std::vector<std::vector<std::string>> csv_records(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::string>> records;
  bool header = true;
  for (auto& r : read_csv_records(text)) {
    // Only the first record finds `header` true. This test precedes the blank-line test, so the
    // first record is dropped whatever it holds.
    if (std::exchange(header, false)) continue;
    if (r.size() == 1 && r[0].empty()) continue;
    records.push_back(std::move(r));
  }
  return records;
}

std::vector<uint64_t> frames_every(uint64_t count, uint64_t every) {
  std::vector<uint64_t> frames;
  // `every` must be at least 1, or k would never advance. A count of 10 with every 4 gives 0, 4,
  // 8, ascending as the binary searches need.
  for (uint64_t k = 0; k < count; k += every) frames.push_back(k);
  return frames;
}

Reading frames_logged(const fs::path& csv, const std::set<std::string>& kinds, uint64_t expected) {
  return frames_logged(csv, kinds, frames_every(expected, 1));
}

Reading frames_logged(const fs::path& csv, const std::set<std::string>& kinds, const std::vector<uint64_t>& expected) {
  std::map<uint64_t, uint64_t> seen;
  for (const auto& r : csv_records(csv)) {
    // kName is the highest column read here, so this one size test, made first, covers kType and
    // kFrame as well.
    if (r.size() <= kName || r[kType] != "event" || !kinds.count(r[kName])) continue;
    // A row whose frame field is no number is not tallied, so its frame is reported missing unless
    // another row names it.
    if (const auto frame = number(r[kFrame])) ++seen[*frame];
  }
  return distinct_frames(seen, expected);
}

uint64_t events_logged(const fs::path& csv, const std::string& kind) {
  uint64_t n = 0;
  // Counts rows, not frames: a repeated event counts again, unlike in frames_logged.
  for (const auto& r : csv_records(csv)) n += r.size() > kName && r[kType] == "event" && r[kName] == kind;
  return n;
}

Inspection read_inspection(const fs::path& folder, uint64_t expected) {
  Inspection out;
  // Shared by all the inspection files of the folder, so a frame with rows in two of them is
  // received once and noted as repeated.
  std::map<uint64_t, uint64_t> seen;
  std::vector<std::string> unsaved;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("inspection-") || e.path().extension() != ".csv") continue;
    std::ifstream in(e.path());
    std::string line;
    bool header = true;
    while (std::getline(in, line)) {
      if (std::exchange(header, false) || line.empty()) continue;
      const std::optional<io::InspectionRow> row = io::parse_day_row(line);
      if (!row) {
        // The row never reaches `seen`, so its frame can also appear among the missing ones.
        out.rows.note += fmt::format("unreadable row in {}; ", name);
        continue;
      }
      ++seen[row->frame];
      if (row->verdict != "fail") continue;
      ++out.fails;
      // The image path is taken relative to the folder. Each fail row goes to exactly one side, so
      // fails equals rejects.received plus the number of unsaved parts.
      if (!row->image.empty() && fs::is_regular_file(folder / row->image, ec))
        ++out.rejects.received;
      else
        unsaved.push_back(row->part);
    }
  }
  const Reading rows = distinct_frames(seen, frames_every(expected, 1));
  out.rows.received = rows.received;
  // Appended, because the note may already hold unreadable rows; assigning the whole Reading would
  // lose them.
  out.rows.note += rows.note;
  if (!unsaved.empty()) out.rejects.note = fmt::format("no picture of {}", fmt::join(unsaved, ", "));
  return out;
}

uint64_t files_with_extension(const fs::path& folder, const std::string& extension) {
  return regular_files(folder, extension);
}

Reading decode_video_frames(const fs::path& file) {
  Reading r;
  if (!fs::exists(file)) {
    r.note = "no video file";
    return r;
  }
  try {
    // Opening is inside the try as well, so a file that cannot be opened reads "after 0 frames". A
    // later error keeps the frames counted up to it.
    media::Capture capture = media::open_capture(share_text("soak-check"), media::FileSource{file}, true, std::nullopt);
    while (media::next_capture_frame(capture)) ++r.received;
  } catch (const std::exception& e) {
    r.note = fmt::format("after {} frames: {}", r.received, error_text(e));
  }
  return r;
}

Reading video_frames(const fs::path& file) {
  std::string out;
  // On Linux /proc/self/exe is the running binary itself, so the child decodes with the same code
  // wherever the program is installed.
  const int rc = test::run_program({"/proc/self/exe", std::string(kVideoFramesFlag), file.string()}, &out);
  Reading r;
  const size_t line = out.find('\n');
  // The first line of the output must be the bare count and the rest is the note. Without a
  // newline, `line` is npos and substr takes the whole output.
  const std::optional<uint64_t> n = number(out.substr(0, line));
  if (rc != 0 || !n) {
    r.note = fmt::format("the frame count ended with {}: {}", rc, out);
    return r;
  }
  r.received = *n;
  if (line != std::string::npos) r.note = out.substr(line + 1);
  while (r.note.ends_with('\n')) r.note.pop_back();
  return r;
}

Reading sheet_pictures(const fs::path& path, uint32_t picture_width) {
  Reading r;
  // The gap between pictures, measured on a sheet of one.
  const imaging::RgbImage one = nodes::lay_out_sheet({imaging::RgbImage{std::vector<uint8_t>(size_t(picture_width) * 3),
                                                                          picture_width, 1}},
                                                     1);
  // A sheet of one has a gap on both sides of its picture: a 64 pixel picture on an 80 pixel sheet
  // gives (80 - 64) / 2 = 8. Measuring it keeps this check in step with the layout code.
  const uint32_t gap = (one.width - picture_width) / 2;
  // The first pixel lies in the margin. Its first channel stands for the whole background, which
  // therefore has to be a grey.
  const uint8_t background = one.pixels[0];
  uint64_t sheets = 0;
  // Sheets are taken in index order up to the first file that does not exist.
  for (uint64_t index = 0;; ++index) {
    const fs::path file = nodes::sheet_file(path, index);
    if (!fs::exists(file)) break;
    ++sheets;
    try {
      const media::Picture8 sheet = media::read_picture(file);
      const unsigned channels = media::channel_count(sheet.layout);
      // Pictures are square here: parts are as high as they are wide.
      const uint32_t step = picture_width + gap;
      // One gap comes off first, since each picture brings just one more: with width 224, gap 8
      // and step 72, (224 - 8) / 72 = 3 columns.
      const uint32_t columns = (sheet.width - gap) / step, rows = (sheet.height - gap) / step;
      for (uint32_t y = 0; y < rows; ++y)
        for (uint32_t x = 0; x < columns; ++x) {
          // A point inside the picture, away from its corner and from the parts' blot.
          const size_t px = gap + size_t(x) * step + picture_width / 8, py = gap + size_t(y) * step + picture_width / 8;
          const uint8_t* p = sheet.samples.data() + (py * sheet.width + px) * channels;
          bool picture = false;
          // One differing channel is enough to make it a picture. A fourth channel is left out of
          // the comparison.
          for (unsigned c = 0; c < std::min(channels, 3u); ++c) picture |= p[c] != background;
          r.received += picture;
        }
    } catch (const std::exception& e) {
      r.note += fmt::format("{}: {}; ", file.filename().string(), error_text(e));
    }
  }
  if (sheets == 0) r.note = "no sheet";
  return r;
}

Reading dataset_pictures(const fs::path& folder) {
  Reading r;
  r.received = regular_files(folder / "images");
  const uint64_t labels = regular_files(folder / "labels", ".json");
  // Only the totals are compared; names are not matched up.
  if (labels != r.received) r.note = fmt::format("{} pictures but {} label files", r.received, labels);
  return r;
}

Reading training_inputs(const fs::path& csv, const fs::path& model) {
  Reading r;
  // Left empty until the log supplies a value, so an absent event is told apart from 0 targets or
  // a false `stopped`. If an event occurs twice, the later one wins.
  std::optional<uint64_t> targets;
  std::optional<bool> stopped;
  for (const auto& rec : csv_records(csv)) {
    if (rec.size() <= kData || rec[kType] != "event") continue;
    Json data;
    try {
      const JsonText doc = JsonText::parse(rec[kData]);
      data = JsonText::to_json(doc.root());
    } catch (const std::exception& e) {
      r.note += fmt::format("unreadable {} event: {}; ", rec[kName], error_text(e));
      continue;
    }
    if (rec[kName] == "training_started" && data.contains("inputs")) {
      // "96 images", "96 targets"
      for (const Json& input : data["inputs"]) {
        if (!input.is_string()) continue;
        const std::string text = input.get<std::string>();
        const size_t space = text.find(' ');
        const std::optional<uint64_t> n = number(text.substr(0, space));
        // The npos test must come before the substr calls below, where npos + 1 would wrap to 0
        // and compare the whole text.
        if (!n || space == std::string::npos) continue;
        if (text.substr(space + 1) == "images") r.received = *n;
        if (text.substr(space + 1) == "targets") targets = *n;
      }
    } else if (rec[kName] == "training_done" && data.contains("stopped") && data["stopped"].is_boolean()) {
      stopped = data["stopped"].get<bool>();
    }
  }
  // An empty optional equals no number, so a log that names no targets is noted as "none" even
  // when no images were received.
  if (targets != r.received) r.note += fmt::format("targets {}; ", targets ? std::to_string(*targets) : "none");
  if (!stopped) r.note += "never finished; ";
  else if (*stopped) r.note += "stopped before the end; ";
  if (regular_files(model) == 0) r.note += "no model saved; ";
  // Each part of the note ends in "; ", so only the last separator has to go.
  if (r.note.ends_with("; ")) r.note.resize(r.note.size() - 2);
  return r;
}

}  // namespace zorq::soak

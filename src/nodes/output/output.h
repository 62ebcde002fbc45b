#pragma once
// What output blocks share (the JSON text of an event, the "{time}" placeholder) and the two
// simplest outputs: CSV Log and Preview.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/descriptor.h"
#include "core/fileio.h"
#include "core/packet.h"
#include "runtime/registry.h"

namespace zorq::nodes {

// Appends the compact JSON of the event (node, kind, timestamp_ms, source, frame, data).
void event_json(const NodeEvent& event, std::string& out);

// Every "{time}" replaced by `stamp`.
std::string expand_time_placeholder(std::string_view path, std::string_view stamp);

inline constexpr std::string_view kCsvHeader = "timestamp_ms,node,source,frame,type,name,score,x1,y1,x2,y2,track_id,data";

// One row (with its line feed) per detection of the set, all stamped `timestamp_ms`.
std::vector<std::string> csv_detection_rows(const DetectionSet& set, std::string_view node, uint64_t timestamp_ms);
// The row (with its line feed) of one event.
std::string csv_event_row(const NodeEvent& event);

// An append-only CSV file behind a write buffer. Rows are written whole: a write that fails
// takes back what it added, so the file never ends in a broken row and earlier rows stay.
class CsvAppendFile {
 public:
  static constexpr size_t kBufferSize = 8192;

  // Creates missing parent folders, opens for appending (Error "cannot open {}") and puts the
  // header in the buffer when the file is empty.
  explicit CsvAppendFile(const std::filesystem::path& path);

  // Buffers one whole row; a buffer that would overflow is written out first.
  void add(std::string_view row);
  // Writes the buffer out; Error "cannot write {}" when that fails.
  void flush();

  const std::filesystem::path& path() const noexcept { return file_.path(); }

 private:
  AppendFile file_;
  std::string buffer_;
};

NodeSpec out_csv_spec();
runtime::NodeKind out_csv_kind();

NodeSpec out_preview_spec();
runtime::NodeKind out_preview_kind();

}  // namespace zorq::nodes

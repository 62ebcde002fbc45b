#pragma once
// A finite run of the product's blocks, run to its end, and the day's Inspection Log rows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "inspect_line_harness.h"
#include "io/inspection.h"

namespace zorq::nodes::line_test {

// Starts the run and waits, up to the harness's deadline, for it to end by itself (a run that
// stalled is stopped, so the test goes on). Success: it ended without an error, and `source`
// read all of its `pictures`.
inline ::testing::AssertionResult runs_to_its_end(World& w, runtime::RunOptions options, const std::string& source,
                                                  uint64_t pictures) {
  w.start(std::move(options));
  const bool ended = w.events().wait_stopped();
  w.stop();
  if (!ended) return ::testing::AssertionFailure() << "the run stalled";
  const auto stopped = w.events().stopped();
  if (stopped->error) return ::testing::AssertionFailure() << *stopped->error;
  const auto read = w.events().handled(source);
  if (read != pictures) return ::testing::AssertionFailure() << source << " read " << read.value_or(0) << " pictures";
  return ::testing::AssertionSuccess();
}

// Today's rows of the Inspection Log in `folder`.
inline std::vector<io::InspectionRow> log_rows(const std::filesystem::path& folder) {
  return io::read_day_rows(folder, io::local_date(std::chrono::system_clock::now()));
}

}  // namespace zorq::nodes::line_test

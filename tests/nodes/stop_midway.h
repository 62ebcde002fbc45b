#pragma once
// Stopping a run while one of its blocks works on a frame: the block is fed from "in" on
// the run's first edge.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "inspect_line_harness.h"

namespace zorq::nodes::line_test {

// Hands `frame` to the block once it waits for input, waits until it has taken it (and so
// works on it) and stops the run; true when the run then reports its stop without an error.
inline bool stop_while_working(World& w, Frame frame) {
  const auto& input = w.run().shared()->queues.at(0);
  if (!w.wait_idle(0)) return false;
  w.feed("in").frame(std::move(frame));
  if (!eventually([&] { return input->waiting_receivers() == 0; })) return false;
  w.stop();
  if (!w.events().wait_stopped()) return false;
  const auto stopped = w.events().stopped();
  EXPECT_FALSE(stopped->error) << *stopped->error;
  return !stopped->error;
}

}  // namespace zorq::nodes::line_test

#pragma once
// The application's one-training-at-a-time flag (AppState's busy flag), reachable from the
// blocks of a graph run, which cannot see the application state.
#include <atomic>

namespace zorq::training {

// Set by the application state while it lives; none in programs without one.
void set_training_slot(std::atomic<bool>* flag) noexcept;
std::atomic<bool>* training_slot() noexcept;

}  // namespace zorq::training

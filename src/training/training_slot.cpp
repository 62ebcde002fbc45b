/*
 * Holds one process-wide atomic pointer to a flag owned elsewhere, null until one is set.
 */
#include "training/training_slot.h"

namespace zorq::training {
namespace {
std::atomic<std::atomic<bool>*> g_slot{nullptr};
}

void set_training_slot(std::atomic<bool>* flag) noexcept { g_slot.store(flag); }

std::atomic<bool>* training_slot() noexcept { return g_slot.load(); }

}  // namespace zorq::training

#pragma once
// The camera search command and what it reads besides its arguments.
#include <cstdint>
#include <optional>

#include "media/discovery.h"

namespace zorq::ipc {

// Sends the probes to this "host:port" instead of the discovery group, so a test can answer
// them on loopback.
inline constexpr const char* kDiscoveryTargetEnv = "ZORQ_DISCOVERY_TARGET";

// The search time: 4 s when none is given, at least 1 and at most 30.
uint32_t discovery_seconds(std::optional<uint64_t> given);
// The probe target from the environment (the discovery group when unset).
media::DiscoveryOptions discovery_options_from_env();

}  // namespace zorq::ipc

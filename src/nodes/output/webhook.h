#pragma once
// The Webhook block ("out.webhook"): every event that reaches it is POSTed as JSON to one
// HTTP or HTTPS address, one request at a time, from a thread of its own (output_lane.h): a
// finite run waits for a slow receiver, a live one never lets a receiver that hangs hold up
// the line. An event counts as sent once the receiver has answered it.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec out_webhook_spec();
runtime::NodeKind out_webhook_kind();

// "scheme://host:port" of an address (the scheme's default port when it names none), the only
// part of it that reaches a log line: path, query and user info may hold tokens. An address
// that cannot be read gives its scheme alone ("https://").
std::string webhook_origin(std::string_view url);

// For tests that run their own certificate authority: blocks built afterwards trust the
// certificates in this PEM file instead of the system's (verification stays on). Empty: the
// system's store again.
void set_webhook_ca_file_for_tests(const std::filesystem::path& pem);

}  // namespace zorq::nodes

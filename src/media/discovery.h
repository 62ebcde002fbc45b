#pragma once
// Finding network cameras with an ONVIF WS-Discovery probe: a SOAP Probe for video
// transmitters sent to the discovery group, ProbeMatch answers collected for a while.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorq::media {

struct FoundCamera {
  std::string name;      // the ONVIF name scope, else the host
  std::string host;      // the service address's host, else the answer's sender
  std::string service;   // the first XAddrs address that begins with "http"
  std::optional<std::string> hardware;
  std::optional<std::string> location;
  bool operator==(const FoundCamera&) const = default;
};

struct DiscoveryOptions {
  // The IPv4 address the socket binds to; none: every interface.
  std::optional<std::string> local_address;
  // Where the probes go: the WS-Discovery group unless a test points them at a responder.
  std::string target_host = "239.255.255.250";
  uint16_t target_port = 3702;
};

// Answers whose fields are longer than this, or datagrams that do not fit the buffer, are
// ignored: nothing a camera says needs more, and the editor shows every field.
inline constexpr size_t kMaxFoundField = 2048;
// At most this many cameras are kept from one search.
inline constexpr size_t kMaxFoundCameras = 1024;

// Probes three times and listens for `duration`; the cameras de-duplicated by endpoint address
// and sorted by name. Errors: "cannot open a socket to search the network", "cannot reach the
// network to search it", "failed while listening for cameras", each over the system's error.
std::vector<FoundCamera> discover_onvif_cameras(std::chrono::milliseconds duration,
                                                const DiscoveryOptions& options = {});

// The Probe message with this message id (the text that follows "urn:uuid:").
std::string onvif_probe_message(std::string_view message_id);
// A fresh message id: a process-wide counter and the time.
std::string next_probe_message_id();

// The trimmed text of the first element with this local name (any namespace prefix).
std::optional<std::string_view> xml_element_text(std::string_view text, std::string_view name);
// The percent-decoded value after "/{key}/" in the first scope that holds it.
std::optional<std::string> onvif_scope_value(std::string_view scopes, std::string_view key);
// The camera an answer describes, or none when it has no usable service address (or a field
// is oversized). `key` receives the endpoint address, else the service address.
std::optional<FoundCamera> parse_probe_match(std::string_view answer, std::string_view sender, std::string* key);

// The host of an address: after the first "://", before the path or query, without user info
// or port; empty without "://". A bracketed IPv6 host keeps its brackets ("[fd00::7]").
std::string address_host(std::string_view address);

// "{name}, rtsp://{host}:554/STREAM-PATH": a camera-list line for the user to complete.
std::string camera_line(const FoundCamera& camera);

}  // namespace zorq::media

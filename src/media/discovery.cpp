/*
 * Finds network cameras by sending a probe over UDP and reading the XML answers with plain text
 * searches instead of a full parser. The search loop sends and receives on one socket in the
 * calling thread, so it blocks for about the requested duration. Each datagram is turned into
 * valid UTF-8, reduced to a camera and a key by the parsing functions, and stored in a map under
 * that key. The parsing functions hold no state and can run without a network; the only state
 * shared between searches is the atomic counter for message ids.
 */
#include "media/discovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/text.h"

namespace zorq::media {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kProbes = 3;
constexpr auto kProbeGap = 500ms;
// A blocked receive wakes at least this often, so the loop can send a due probe or notice the
// deadline. A search may therefore overrun its duration by about this long.
constexpr auto kReadTimeout = 250ms;
constexpr size_t kBufferSize = 65536;

// Atomic because searches may run on several threads; it keeps ids distinct even when two are made
// at the same clock reading.
std::atomic<uint32_t> g_probe_counter{0};

Error system_error_text(int err) { return Error(std::system_category().message(err)); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The parts are views into `text`, which must outlive them. Runs of whitespace give no empty
// parts, and blank text gives an empty list.
std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) parts.push_back(text.substr(start, i - start));
  }
  return parts;
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Two bytes as one hexadecimal number; a "+" before a single digit is accepted as well.
std::optional<uint8_t> hex_pair(char a, char b) {
  // The second character is checked first because both forms need it: "+7" gives 7, "4a" gives 74,
  // and "+g" gives none.
  const auto hb = hex_digit(b);
  if (!hb) return std::nullopt;
  if (a == '+') return uint8_t(*hb);
  const auto ha = hex_digit(a);
  if (!ha) return std::nullopt;
  return uint8_t(*ha * 16 + *hb);
}

// Closes the descriptor on every way out of the search, thrown errors included. A copy would close
// the same descriptor twice, so keep it to one owner.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

sockaddr_in ipv4_address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw Error(fmt::format("`{}` is not an IPv4 address", host));
  return addr;
}

}  // namespace

// Looks for `name` anywhere and then checks that it stands where a tag name would, moving on one
// character after each mismatch. The result is a view into `text` and must not outlive it.
std::optional<std::string_view> xml_element_text(std::string_view text, std::string_view name) {
  if (name.empty()) return std::nullopt;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    from = at + 1;
    // With `at` 0 there is no room for a '<' before the name, and `at - 1` would wrap around,
    // hence the separate case here and below.
    const size_t lt = text.rfind('<', at == 0 ? std::string_view::npos : at - 1);
    if (at == 0 || lt == std::string_view::npos) continue;
    // What stands between '<' and the name: "d:" for "<d:XAddrs", empty for "<XAddrs". A closing
    // tag yields "/" or "/d:", which the checks below turn away.
    const std::string_view prefix = text.substr(lt + 1, at - lt - 1);
    if (!prefix.empty()) {
      if (prefix.back() != ':') continue;
      const std::string_view ns = prefix.substr(0, prefix.size() - 1);
      if (!std::all_of(ns.begin(), ns.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
          }))
        continue;
    }
    const size_t after = at + name.size();
    if (after >= text.size()) continue;
    const char next = text[after];
    // The name must end here, so a search for "Address" doesn't stop at a longer tag name that
    // begins with it.
    if (!(next == '\t' || next == '\n' || next == '\r' || next == ' ' || next == '/' || next == '>')) continue;
    const size_t gt = text.find('>', after);
    if (gt == std::string_view::npos) return std::nullopt;
    // The text ends at the first closing tag of any name, so this suits elements that hold only
    // text: for "<a><b>x</b></a>", asking for "a" gives "<b>x".
    const size_t end = text.find("</", gt + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return trim_unicode(text.substr(gt + 1, end - gt - 1));
  }
}

// For the key "name", a scope ending in "/name/Front%20Door" gives "Front Door".
std::optional<std::string> onvif_scope_value(std::string_view scopes, std::string_view key) {
  const std::string needle = fmt::format("/{}/", key);
  for (const std::string_view part : split_whitespace(scopes)) {
    const size_t at = part.find(needle);
    if (at == std::string_view::npos) continue;
    const std::string_view raw = trim_unicode(part.substr(at + needle.size()));
    std::string bytes;
    for (size_t i = 0; i < raw.size(); ++i) {
      // An escape needs two characters after the '%'. A cut-off or invalid one isn't an error: its
      // '%' is kept as it stands.
      if (raw[i] == '%' && raw.size() - i >= 3) {
        if (const auto b = hex_pair(raw[i + 1], raw[i + 2])) {
          bytes.push_back(char(*b));
          i += 2;
          continue;
        }
      }
      bytes.push_back(raw[i]);
    }
    // Converted only after all escapes are decoded, because one UTF-8 character may be spread over
    // several of them.
    std::string value = lossy_utf8(bytes);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

std::optional<FoundCamera> parse_probe_match(std::string_view answer, std::string_view sender, std::string* key) {
  const auto xaddrs = xml_element_text(answer, "XAddrs");
  if (!xaddrs) return std::nullopt;
  std::optional<std::string_view> service;
  for (const std::string_view part : split_whitespace(*xaddrs))
    if (part.starts_with("http")) {
      service = part;
      break;
    }
  if (!service) return std::nullopt;
  FoundCamera camera;
  camera.service = std::string(*service);
  camera.host = address_host(camera.service);
  if (camera.host.empty()) camera.host = std::string(sender);
  const std::string_view scopes = xml_element_text(answer, "Scopes").value_or("");
  camera.name = onvif_scope_value(scopes, "name").value_or(camera.host);
  camera.hardware = onvif_scope_value(scopes, "hardware");
  camera.location = onvif_scope_value(scopes, "location");
  const auto address = xml_element_text(answer, "Address");
  // The key identifies the device across repeated answers.
  std::string k = address ? std::string(*address) : camera.service;
  // One oversized field rejects the whole answer instead of being shortened, and `key` is then
  // left untouched.
  const auto too_long = [](std::string_view s) { return s.size() > kMaxFoundField; };
  if (too_long(camera.service) || too_long(camera.host) || too_long(camera.name) || too_long(k) ||
      too_long(camera.hardware.value_or("")) || too_long(camera.location.value_or("")))
    return std::nullopt;
  if (key) *key = std::move(k);
  return camera;
}

std::string onvif_probe_message(std::string_view message_id) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\"\n"
      "            xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\"\n"
      "            xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"\n"
      "            xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
      "  <e:Header>\n"
      "    <w:MessageID>urn:uuid:{}</w:MessageID>\n"
      "    <w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>\n"
      "    <w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>\n"
      "  </e:Header>\n"
      "  <e:Body>\n"
      "    <d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>\n"
      "  </e:Body>\n"
      "</e:Envelope>",
      message_id);
}

std::string next_probe_message_id() {
  const uint32_t counter = g_probe_counter.fetch_add(1);
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // Keeps the low 48 bits, which fill exactly the twelve hexadecimal digits of the last group; a
  // clock set before 1970 gives 0.
  const uint64_t low = ns < 0 ? 0 : uint64_t(ns) & 0xFFFFFFFFFFFFull;
  return fmt::format("{:08x}-0000-4000-8000-{:012x}", counter, low);
}

std::string address_host(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 address is bracketed because it holds colons itself: the brackets stay, so the
  // host can be put back into an address as it is.
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    return std::string(close == std::string_view::npos ? rest : rest.substr(0, close + 1));
  }
  rest = rest.substr(0, rest.find(':'));
  return std::string(rest);
}

std::string camera_line(const FoundCamera& camera) {
  return fmt::format("{}, rtsp://{}:554/STREAM-PATH", camera.name, camera.host);
}

std::vector<FoundCamera> discover_onvif_cameras(std::chrono::milliseconds duration, const DiscoveryOptions& options) {
  const sockaddr_in target = ipv4_address(options.target_host, options.target_port);
  // Port 0 lets the system pick a free port, to which the answers come back.
  const sockaddr_in local = ipv4_address(options.local_address.value_or("0.0.0.0"), 0);

  Socket sock;
  sock.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock.fd < 0) throw Error("cannot open a socket to search the network", system_error_text(errno));
  if (::bind(sock.fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    throw Error("cannot open a socket to search the network", system_error_text(errno));
  // The timeout goes entirely into the microseconds field, here 250000, which must stay below
  // 1000000; a timeout of a second or more would have to be split.
  timeval tv{0, int(std::chrono::duration_cast<std::chrono::microseconds>(kReadTimeout).count())};
  if (::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw system_error_text(errno);
  // Keeps multicast probes from being delivered back to this machine.
  const unsigned char loop = 0;
  if (::setsockopt(sock.fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) throw system_error_text(errno);

  const auto deadline = Clock::now() + duration;
  std::vector<char> buffer(kBufferSize);
  std::map<std::string, FoundCamera> found;
  auto next_probe = Clock::now();
  int probes_left = kProbes;
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // Probes go out at about 0, 500 and 1000 ms, so a shorter search sends fewer: 400 ms allows
    // one, and a duration of zero none.
    if (probes_left > 0 && now >= next_probe) {
      const std::string message = onvif_probe_message(next_probe_message_id());
      if (::sendto(sock.fd, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(&target),
                   sizeof target) < 0)
        throw Error("cannot reach the network to search it", system_error_text(errno));
      next_probe = Clock::now() + kProbeGap;
      --probes_left;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC reports a datagram's full length, so one that did not fit is recognised.
    const ssize_t n = ::recvfrom(sock.fd, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                 &from_len);
    if (n < 0) {
      // A timeout or a signal is no failure: the loop goes back to check the deadline and the next
      // probe.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      // A port-unreachable answer to an earlier probe says nothing about the search.
      if (errno == ECONNREFUSED) continue;
      throw Error("failed while listening for cameras", system_error_text(errno));
    }
    if (size_t(n) > buffer.size()) continue;
    char sender[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    const std::string text = lossy_utf8(std::string_view(buffer.data(), size_t(n)));
    std::string key;
    auto camera = parse_probe_match(text, sender, &key);
    if (!camera) continue;
    // Once the map is full, new keys are dropped while listening goes on until the deadline.
    if (found.size() >= kMaxFoundCameras && !found.contains(key)) continue;
    // A camera may answer several probes; the first answer stays and later ones with the same key
    // change nothing.
    found.try_emplace(std::move(key), std::move(*camera));
  }
  std::vector<FoundCamera> cameras;
  cameras.reserve(found.size());
  for (auto& [key, camera] : found) cameras.push_back(std::move(camera));
  // The map hands the cameras over in key order, and the stable sort keeps that order among equal
  // names, so the list doesn't depend on which camera answered first. Names compare by bytes:
  // "Zoo" comes before "attic".
  std::stable_sort(cameras.begin(), cameras.end(), [](const FoundCamera& a, const FoundCamera& b) { return a.name < b.name; });
  return cameras;
}

}  // namespace zorq::media

/*
 * Tests the ONVIF camera search at two levels. Whole searches run over real UDP against an
 * OnvifResponder on loopback, with the steady clock read around the call and the received probes
 * read back afterwards. The text helpers for messages, XML elements, scopes and hosts are called
 * directly, mostly through tables of inputs and wanted results. In those tables nullopt means
 * "nothing found", which is not the same as an empty text.
 */
#include "media/discovery.h"

#include <gtest/gtest.h>

#include <regex>

#include "media/onvif_responder.h"

namespace zorq::media {
namespace {

using namespace std::chrono_literals;
using test::OnvifResponder;
using test::probe_match;

// The responder binds its port in its constructor, so it must exist before the options are made.
// Fields not set here keep their defaults.
DiscoveryOptions at(const OnvifResponder& r) {
  DiscoveryOptions o;
  o.target_host = "127.0.0.1";
  o.target_port = r.port();
  return o;
}

TEST(OnvifDiscovery, AnswersOnLoopbackBecomeOneSortedListAndJunkIsIgnored) {
  // "Dock%20West" has to come out decoded as "Dock West", while "hall%2" ends in an incomplete
  // escape and has to come out unchanged.
  const std::string scopes_a =
      "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Dock%20West "
      "onvif://www.onvif.org/hardware/IPC-7 onvif://www.onvif.org/location/hall%2";
  // The responder sends all seven datagrams for each probe, so three probes bring 21 answers that
  // must still come down to two cameras. Repeats are therefore dropped across probes as well as
  // within one round.
  OnvifResponder responder({
      probe_match("urn:uuid:a", "http://10.0.0.5/onvif/device_service http://[fe80::1]/x", scopes_a),
      // The same endpoint again with other data: the first answer wins.
      probe_match("urn:uuid:a", "http://10.0.0.99/onvif/device_service", "onvif://www.onvif.org/name/Other"),
      // No Address: keyed by the service; HTTPS only; user info and port around the host.
      probe_match("", "https://admin:pw@10.0.0.7:8443/onvif", ""),
      // Not answers: no XAddrs, no http address, not XML at all, a field past the limit.
      probe_match("urn:uuid:c", "", "onvif://www.onvif.org/name/Nothing"),
      probe_match("urn:uuid:d", "ftp://10.0.0.8/x", ""),
      std::string("\xff\xfe garbage <XAddrs"),
      probe_match("urn:uuid:e", "http://10.0.0.9/x", "onvif://www.onvif.org/name/" + std::string(5000, 'n')),
  });
  const auto start = std::chrono::steady_clock::now();
  const auto cameras = discover_onvif_cameras(1200ms, at(responder));
  const auto took = std::chrono::steady_clock::now() - start;

  // An ASSERT, because the checks below index into the list.
  ASSERT_EQ(cameras.size(), 2u);
  // Sorted by name: "10.0.0.7" (no name scope: the host) before "Dock West".
  EXPECT_EQ(cameras[0], (FoundCamera{"10.0.0.7", "10.0.0.7", "https://admin:pw@10.0.0.7:8443/onvif", {}, {}}));
  EXPECT_EQ(cameras[1], (FoundCamera{"Dock West", "10.0.0.5", "http://10.0.0.5/onvif/device_service",
                                     std::string("IPC-7"), std::string("hall%2")}));
  EXPECT_EQ(camera_line(cameras[1]), "Dock West, rtsp://10.0.0.5:554/STREAM-PATH");

  // Three probes over 1.2 s, each with its own id; the search ends within one read time-out.
  const auto probes = responder.probes();
  // 1200 ms has room for three probes; the 300 ms search in the next test has room for one.
  ASSERT_EQ(probes.size(), 3u);
  std::set<std::string> ids;
  // Only the first 8 and last 12 hex digits may vary. The capture leaves out the "urn:uuid:"
  // prefix.
  const std::regex id(R"(<w:MessageID>urn:uuid:([0-9a-f]{8}-0000-4000-8000-[0-9a-f]{12})</w:MessageID>)");
  for (const auto& p : probes) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(p, m, id)) << p;
    ids.insert(m[1]);
    EXPECT_NE(p.find("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>"), std::string::npos);
  }
  // The set drops duplicates, so a size of 3 proves that no id was used twice.
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_GE(took, 1200ms);
  // The upper bound is 1750 ms: the time asked for plus 550 ms of allowance.
  EXPECT_LT(took, 1200ms + 250ms + 300ms);
}

TEST(OnvifDiscovery, NobodyAnsweringGivesAnEmptyListAfterTheWholeTime) {
  OnvifResponder silent({});
  const auto start = std::chrono::steady_clock::now();
  // With no answers to give, the responder still records the probe but sends nothing back. The
  // lower time bound shows that silence does not end the search early.
  EXPECT_TRUE(discover_onvif_cameras(300ms, at(silent)).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  EXPECT_EQ(silent.probes().size(), 1u);
}

TEST(OnvifDiscovery, ASocketThatCannotBeBoundIsTheSearchsError) {
  DiscoveryOptions o;
  // Binding to an address that no local interface has fails at once, so this case needs no
  // network.
  o.local_address = "192.0.2.1";  // TEST-NET-1: never this machine's
  try {
    discover_onvif_cameras(100ms, o);
    // Reached only if the search returns normally; without it a missing exception would pass
    // unnoticed.
    FAIL() << "no error";
  } catch (const std::exception& e) {
    // Only the start of the message is compared; the whole text is printed if the check fails.
    EXPECT_TRUE(std::string(e.what()).starts_with("cannot open a socket to search the network: ")) << e.what();
  }
}

TEST(OnvifDiscovery, TheProbeMessage) {
  const std::string m = onvif_probe_message("00000000-0000-4000-8000-000000000001");
  // 13 line breaks and none after the closing tag make 14 lines.
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 13);
  EXPECT_TRUE(m.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<e:Envelope xmlns:e="));
  EXPECT_TRUE(m.ends_with("\n</e:Envelope>"));
  // The indent and the line break are part of the searched text, so the layout is pinned as well
  // as the id.
  EXPECT_NE(m.find("    <w:MessageID>urn:uuid:00000000-0000-4000-8000-000000000001</w:MessageID>\n"), std::string::npos);
  // regex_match has to cover the whole string, so the generated id carries no "urn:uuid:" prefix
  // of its own.
  EXPECT_TRUE(std::regex_match(next_probe_message_id(), std::regex("[0-9a-f]{8}-0000-4000-8000-[0-9a-f]{12}")));
}

TEST(OnvifDiscovery, ElementTexts) {
  struct Case {
    std::string text, name;
    // The wanted text has its outer blanks trimmed. A near miss must not end the search: in the
    // third case "MyXAddrs" is passed over and the later "b:XAddrs" is found.
    std::optional<std::string> want;
  } cases[] = {
      {"<a:XAddrs> http://x </a:XAddrs>", "XAddrs", "http://x"},
      {"<XAddrs>y</XAddrs>", "XAddrs", "y"},
      {"<a:MyXAddrs>no</a:MyXAddrs><b:XAddrs>yes</b:XAddrs>", "XAddrs", "yes"},  // the prefix must end in ":"
      {"<a-b:XAddrs>no</a-b:XAddrs>", "XAddrs", std::nullopt},                    // prefix letters and digits only
      {"<XAddrsX>no</XAddrsX>", "XAddrs", std::nullopt},
      {"<XAddrs attr=\"1\">v</XAddrs>", "XAddrs", "v"},
      {"<XAddrs>unterminated", "XAddrs", std::nullopt},
      {"text XAddrs", "XAddrs", std::nullopt},
  };
  for (const auto& c : cases) {
    // The result is turned into a std::string below so that both sides of the comparison have the
    // same optional type.
    const auto got = xml_element_text(c.text, c.name);
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.want) << c.text;
  }
}

TEST(OnvifDiscovery, ScopeValuesArePercentDecoded) {
  struct Case {
    std::string scopes, key;
    // A bad escape such as "%zz" or "%4" stays as written. "%+9" is read as the number 9, a tab.
    // "%FF" gives a byte that is not valid UTF-8, so U+FFFD (EF BF BD) takes its place. The key
    // must fill a whole path segment, which is why "/namex/" does not count as "name".
    std::optional<std::string> want;
  } cases[] = {
      {"onvif://www.onvif.org/name/Gate%20A", "name", "Gate A"},
      {"onvif://www.onvif.org/name/50%zz", "name", "50%zz"},
      {"onvif://www.onvif.org/name/50%4", "name", "50%4"},
      {"onvif://www.onvif.org/name/a%+9b", "name", "a\tb"},
      {"x/namex/no onvif://www.onvif.org/name/second", "name", "second"},
      {"onvif://www.onvif.org/name/", "name", std::nullopt},
      {"onvif://www.onvif.org/location/x", "name", std::nullopt},
      {"onvif://www.onvif.org/name/%FF", "name", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(onvif_scope_value(c.scopes, c.key), c.want) << c.scopes;
}

TEST(OnvifDiscovery, HostsOfAddressesAndTheirListLines) {
  struct Case {
    // The host keeps its brackets but loses user info and port. In "user:p:w@[fe80::1%25eth0]:80"
    // the colons before "@" and inside the brackets must not be taken for the start of a port. An
    // address without a scheme gives an empty host.
    std::string address, host;
  } cases[] = {
      {"http://10.0.0.5/onvif/device_service", "10.0.0.5"},
      {"http://10.0.0.5:8080/onvif?x=1", "10.0.0.5"},
      {"https://admin:pw@10.0.0.7:8443/onvif", "10.0.0.7"},
      {"http://[fd00::7]:80/onvif/device_service", "[fd00::7]"},
      {"http://[fd00::7]/onvif", "[fd00::7]"},
      {"http://user:p:w@[fe80::1%25eth0]:80", "[fe80::1%25eth0]"},
      {"http://cam7.plant/onvif", "cam7.plant"},
      {"http://cam7.plant:8000?a", "cam7.plant"},
      {"http://[fd00::7", "[fd00::7"},  // unclosed: the rest of the authority, not "[fd00"
      {"10.0.0.5/onvif", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(address_host(c.address), c.host) << c.address;

  // The host goes back into the line whole, so an IPv6 camera's line is a valid address.
  std::string key;
  const auto found =
      parse_probe_match(probe_match("urn:uuid:v6", "http://[fd00::7]:80/onvif/device_service", ""), "10.0.0.1", &key);
  // An ASSERT, because found is dereferenced below.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "[fd00::7]");
  EXPECT_EQ(found->name, "[fd00::7]");
  EXPECT_EQ(camera_line(*found), "[fd00::7], rtsp://[fd00::7]:554/STREAM-PATH");
}

}  // namespace
}  // namespace zorq::media

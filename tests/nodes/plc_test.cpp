// The PLC blocks in running graphs against a real Modbus server (libmodbus) and a scripted peer.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "io/inspection.h"
#include "io/modbus_peer.h"
#include "io/scripted_peer.h"
#include "media/pictures.h"
#include "nodes/library.h"
#include "nodes/output/plc.h"
#include "nodes/plc_blocks_harness.h"
#include "nodes/stalled_output.h"
#include "support/stall_peers.h"
#include "support/test_util.h"

namespace zorq::nodes {
namespace {

namespace fs = std::filesystem;
using namespace harness;
using runtime::LogLevel;
using zorq::test::answer_frame;
using zorq::test::closed_port;
using zorq::test::LibmodbusServer;
using zorq::test::ModbusFrame;
using zorq::test::ScriptedReply;
using zorq::test::ScriptedServer;

// ---- test blocks around the PLC blocks ----

// Takes one picture per trigger, named by the part serial; parts with an odd serial have a
// bright flaw on them.
class Camera final : public runtime::Node {
 public:
  void run(runtime::NodeContext& ctx) override {
    auto in = ctx.input("trigger");
    uint64_t seq = 0;
    while (auto p = in->recv()) {
      auto* e = std::get_if<SharedEvent>(&*p);
      if (!e) continue;
      const Json& data = (*e)->data;
      const auto part = data.is_object() ? data.find("part") : data.end();
      const std::string serial = part != data.end() && part->is_string() ? part->get<std::string>() : "";
      const bool flawed = !serial.empty() && (serial.back() - '0') % 2 == 1;
      Frame f = flawed ? grey_frame("cam", ++seq, 64, 48, 40, 8, 6) : grey_frame("cam", ++seq, 64, 48);
      if (!serial.empty()) f = std::move(f).with_picture_name(share_text(serial));
      ctx.send("frames", f);
    }
  }
};

// Reports the bright pixels of a picture as one "scratch" box.
class Inspect final : public runtime::Node {
 public:
  void run(runtime::NodeContext& ctx) override {
    auto in = ctx.input("frames");
    while (auto p = in->recv()) {
      auto* f = std::get_if<Frame>(&*p);
      if (!f) continue;
      const uint8_t* px = f->bytes().data();
      uint32_t x1 = f->width, y1 = f->height, x2 = 0, y2 = 0;
      for (uint32_t y = 0; y < f->height; ++y)
        for (uint32_t x = 0; x < f->width; ++x)
          if (px[y * f->stride + x * 3] > 200) {
            x1 = std::min(x1, x), y1 = std::min(y1, y), x2 = std::max(x2, x + 1), y2 = std::max(y2, y + 1);
          }
      std::vector<Detection> found;
      if (x2 > x1) {
        Detection d;
        d.x1 = float(x1) - 2, d.y1 = float(y1) - 2, d.x2 = float(x2) + 2, d.y2 = float(y2) + 2;
        d.score = 0.9f;
        d.label = share_text("scratch");
        found.push_back(d);
      }
      ctx.send("frames", *f);
      ctx.send_detections(*f, std::move(found));
    }
  }
};

void add_test_kinds(runtime::NodeLibrary& library) {
  library.insert(runtime::NodeKind::make(NodeSpec::make("test.camera", NodeCategory::Logic, "Test Camera", "")
                                             .input(PortSpec::required("trigger", PortKind::Event))
                                             .output(PortSpec::optional("frames", PortKind::Frame)),
                                         [](runtime::BuildContext&) { return std::make_unique<Camera>(); }));
  library.insert(runtime::NodeKind::make(NodeSpec::make("test.inspect", NodeCategory::Measure, "Test Inspect", "")
                                             .input(PortSpec::required("frames", PortKind::Frame))
                                             .output(PortSpec::optional("frames", PortKind::Frame))
                                             .output(PortSpec::optional("detections", PortKind::Detections)),
                                         [](runtime::BuildContext&) { return std::make_unique<Inspect>(); }));
}

// ---- requests as the scripted peer saw them ----

struct Req {
  int function;
  int address;
  int value;
  bool operator==(const Req&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Req& r) {
  return os << "{fc " << r.function << ", " << r.address << ", " << std::hex << r.value << std::dec << "}";
}

std::vector<Req> requests_of(const ScriptedServer& server) {
  std::vector<Req> out;
  for (const ModbusFrame& f : server.requests()) out.push_back({f[7], (f[8] << 8) | f[9], (f[10] << 8) | f[11]});
  return out;
}

// Echoes writes as a PLC does.
ScriptedReply echo(const ModbusFrame& req) {
  return ScriptedReply::send(answer_frame(req, {req[7], req[8], req[9], req[10], req[11]}));
}

constexpr Req coil_off(int a) { return {5, a, 0x0000}; }
constexpr Req coil_on(int a) { return {5, a, 0xFF00}; }

class PlcBlocks : public ::testing::Test {
 protected:
  PlcBlocks() {
    library = node_library();
    library.insert(feed_kind(feeds));
    library.insert(stall_test::live_feed_kind(feeds));
    library.insert(test::collect_kind(collected));
    add_test_kinds(library);
  }

  static Json at(uint16_t port, Json params) {
    params["host"] = " 127.0.0.1 ";  // the host is trimmed
    params["port"] = port;
    return params;
  }

  // feed -> out.plc "plc"; a live feed makes a live run.
  runtime::RunningGraph start_out(uint16_t port, Json params, bool live = false) {
    GraphBuilder g;
    g.node("feed", live ? "test.live_feed" : "test.feed")
        .node("plc", "out.plc", at(port, std::move(params)))
        .edge("feed", "events", "plc", "events");
    return g.start(library, rec.sink());
  }
  // source.plc "in" -> test.collect "seen"
  runtime::RunningGraph start_in(uint16_t port, Json params) {
    GraphBuilder g;
    g.node("in", "source.plc", at(port, std::move(params)))
        .node("seen", "test.collect")
        .edge("in", "events", "seen", "in");
    return g.start(library, rec.sink());
  }

  void verdict(const std::string& kind) { feeds->of("feed").send("events", event_packet(kind, "cam", 1, Json::object())); }
  void finish(runtime::RunningGraph& run) {
    feeds->of("feed").close();
    ASSERT_TRUE(rec.wait_stopped());
    run.stop();
    ASSERT_FALSE(rec.stopped()->error) << *rec.stopped()->error;
  }

  // The events that reached the "seen" block.
  std::vector<NodeEvent> seen() {
    std::vector<NodeEvent> out;
    for (const SharedEvent& e : collected->all<SharedEvent>("seen")) out.push_back(*e);
    return out;
  }

  // Sets a coil of the libmodbus PLC and waits until the block has read it at least once.
  void set_coil(LibmodbusServer& server, int address, bool on) {
    server.with_map([&](modbus_mapping_t& m) { m.tab_bits[address] = on; });
    const int seen_requests = server.requests();
    ASSERT_TRUE(eventually([&] { return server.requests() > seen_requests + 1; }));
  }

  std::shared_ptr<Feeds> feeds = std::make_shared<Feeds>();
  std::shared_ptr<test::Collected> collected = std::make_shared<test::Collected>();
  runtime::NodeLibrary library;
  RunEvents rec;
};

TEST_F(PlcBlocks, DescriptorsMatchTheEditorsCatalogue) {
  const Json catalogue =
      Json::parse(test::read_file(fs::path(ZORQ_SOURCE_DIR) / "frontend/src/client/builtin-catalog.json"));
  for (const std::string kind : {"out.plc", "source.plc"}) {
    EXPECT_EQ(library.specs().at(kind).to_json().dump(), catalogue["specs"][kind].dump()) << kind;
  }
}

TEST(PlcSignalLabel, NamesTheSignalAsPlcToolsNumberIt) {
  EXPECT_EQ(plc_signal_label(io::ModbusArea::Coil, 0), "coil 0 (00001)");
  EXPECT_EQ(plc_signal_label(io::ModbusArea::DiscreteInput, 4), "discrete input 4 (10005)");
  EXPECT_EQ(plc_signal_label(io::ModbusArea::HoldingRegister, 7), "holding register 7 (40008)");
  EXPECT_EQ(plc_signal_label(io::ModbusArea::InputRegister, 65535), "input register 65535 (95536)");
}

// ---- out.plc ----

// Clears at the start, switches the other coil off before this one on, restarts the pulse on a
// new verdict, clears a pending pulse on a stop, and ignores everything but pass and fail.
TEST_F(PlcBlocks, VerdictsSwitchCoilsInOrder) {
  ScriptedServer plc([](const ModbusFrame& req, int, int) { return echo(req); });
  const uint16_t port = uint16_t(std::stoi(plc.address().substr(plc.address().rfind(':') + 1)));
  auto run = start_out(port, {{"pulse_ms", 60000}});
  verdict("pass");
  verdict("PASS");
  feeds->of("feed").send("events", grey_frame("cam", 1, 4, 4));
  verdict("other");
  verdict("fail");
  ASSERT_TRUE(eventually([&] { return plc.requests().size() >= 6; }));
  run.stop();
  ASSERT_TRUE(rec.stopped());
  ASSERT_FALSE(rec.stopped()->error) << *rec.stopped()->error;

  EXPECT_EQ(requests_of(plc), (std::vector<Req>{coil_off(0), coil_off(1),   // start
                                                coil_off(1), coil_on(0),    // pass
                                                coil_off(0), coil_on(1),    // fail, pulse restarted
                                                coil_off(0), coil_off(1)}));  // stop with a pulse pending
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  const auto status = rec.texts("plc", LogLevel::Info);
  ASSERT_FALSE(status.empty());
  EXPECT_EQ(status.front(), "Connected to PLC " + addr);
  EXPECT_EQ(status.back(), "Sent 1 pass · 1 fail to " + addr);
  EXPECT_TRUE(rec.texts("plc", LogLevel::Warn).empty());
}

TEST_F(PlcBlocks, APulseEndsOnItsOwn) {
  ScriptedServer plc([](const ModbusFrame& req, int, int) { return echo(req); });
  const uint16_t port = uint16_t(std::stoi(plc.address().substr(plc.address().rfind(':') + 1)));
  auto run = start_out(port, {{"pulse_ms", 50}});
  verdict("fail");
  ASSERT_TRUE(eventually([&] { return plc.requests().size() >= 6; }));
  finish(run);
  // Nothing pending at the end: no second clear.
  EXPECT_EQ(requests_of(plc), (std::vector<Req>{coil_off(0), coil_off(1), coil_off(0), coil_on(1), coil_off(0),
                                                coil_off(1)}));
}

// The last verdict before the input ends keeps its whole pulse, so the PLC can see it: the
// server's clock shows the coil on for at least the pulse before the block switches it off.
TEST_F(PlcBlocks, TheLastVerdictGetsItsFullPulseWhenTheInputEnds) {
  LibmodbusServer plc;
  auto run = start_out(plc.port(), {{"pulse_ms", 300}});
  verdict("fail");
  finish(run);
  const auto writes = plc.writes();
  const auto on = std::find_if(writes.begin(), writes.end(),
                               [](const auto& w) { return w.address == 1 && w.value == 0xFF00; });
  ASSERT_NE(on, writes.end());
  const auto off = std::find_if(on, writes.end(), [](const auto& w) { return w.address == 1 && w.value == 0; });
  ASSERT_NE(off, writes.end());
  EXPECT_GE(off->at - on->at, 300ms);
  EXPECT_EQ(plc.with_map([](modbus_mapping_t& m) { return m.tab_bits[1]; }), 0);
}

// A stop switches a pending pulse off at once, also while the block waits out the last pulse
// after its input ended.
TEST_F(PlcBlocks, AStopStillEndsAPendingPulse) {
  for (const bool input_ended : {false, true}) {
    SCOPED_TRACE(input_ended ? "input ended" : "input open");
    ScriptedServer plc([](const ModbusFrame& req, int, int) { return echo(req); });
    const uint16_t port = uint16_t(std::stoi(plc.address().substr(plc.address().rfind(':') + 1)));
    feeds->of("feed").reopen();
    auto run = start_out(port, {{"pulse_ms", 60000}});
    verdict("pass");
    if (input_ended) feeds->of("feed").close();
    ASSERT_TRUE(eventually([&] { return plc.requests().size() >= 4; }));
    const auto before = std::chrono::steady_clock::now();
    run.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(requests_of(plc), (std::vector<Req>{coil_off(0), coil_off(1), coil_off(1), coil_on(0), coil_off(0),
                                                  coil_off(1)}));
  }
}

TEST_F(PlcBlocks, WithoutAPassCoilAPassOnlyClearsTheFailCoil) {
  ScriptedServer plc([](const ModbusFrame& req, int, int) { return echo(req); });
  const uint16_t port = uint16_t(std::stoi(plc.address().substr(plc.address().rfind(':') + 1)));
  auto run = start_out(port, {{"pass_coil", -1}, {"fail_coil", 9}, {"pulse_ms", 0}});
  verdict("pass");
  finish(run);
  EXPECT_EQ(requests_of(plc), (std::vector<Req>{coil_off(9), coil_off(9)}));
  EXPECT_EQ(rec.texts("plc", LogLevel::Info).back(), "Sent 1 pass · 0 fail to " + plc.address());
}

// A failure is shown once until a write succeeds; the final status counts the failed groups.
TEST_F(PlcBlocks, FailedWritesWarnOnceAndAreCounted) {
  ScriptedServer plc([](const ModbusFrame& req, int, int n) {
    if (n <= 4) return ScriptedReply::send(answer_frame(req, {uint8_t(req[7] | 0x80), 2}));
    return echo(req);
  });
  const uint16_t port = uint16_t(std::stoi(plc.address().substr(plc.address().rfind(':') + 1)));
  auto run = start_out(port, {{"pulse_ms", 0}});
  verdict("pass");  // fails like the start did (each tried twice)
  ASSERT_TRUE(eventually([&] { return plc.requests().size() >= 4; }));
  verdict("fail");  // goes through
  finish(run);

  const std::string addr = plc.address();
  EXPECT_EQ(rec.texts("plc", LogLevel::Warn),
            std::vector<std::string>{"PLC " + addr +
                                     " refused the request: address does not exist on the PLC (code 2); check the "
                                     "address and whether it counts from 0 or 1"});
  const auto status = rec.texts("plc", LogLevel::Info);
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status[0], "Sent 1 pass · 1 fail to " + addr);
  EXPECT_EQ(status[1], "Sent 1 pass · 1 fail to " + addr + " (2 writes failed)");
  const auto reqs = requests_of(plc);
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[4], coil_off(0));
  EXPECT_EQ(reqs[5], coil_on(1));
}

TEST_F(PlcBlocks, RegisterKeepsTheLastVerdictAfterTheRun) {
  LibmodbusServer plc;
  plc.with_map([](modbus_mapping_t& m) { m.tab_registers[5] = 99; });
  auto reg = [&] { return plc.with_map([](modbus_mapping_t& m) { return int(m.tab_registers[5]); }); };
  auto run = start_out(plc.port(), {{"write", "register"}, {"register", 5}, {"pass_value", 11}, {"fail_value", 22},
                                    {"pulse_ms", 0}});
  ASSERT_TRUE(eventually([&] { return reg() == 0; }));  // cleared at the start
  verdict("pass");
  ASSERT_TRUE(eventually([&] { return reg() == 11; }));
  verdict("fail");
  finish(run);
  EXPECT_EQ(reg(), 22);
}

TEST_F(PlcBlocks, SettingsThatCannotWorkFailTheBuild) {
  struct Case {
    std::string kind;
    Json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"out.plc", {{"pass_coil", -1}, {"fail_coil", -1}}, "set a pass coil or a fail coil (both are -1)"},
      {"out.plc", {{"host", " \t"}}, "set the PLC address"},
      {"source.plc", {{"host", ""}}, "set the PLC address"},
      {"source.plc", {{"read", "input_register"}, {"reset", true}},
       "a input register is read-only: \"Clear after reading\" needs a coil or a holding register"},
      {"source.plc", {{"read", "discrete_input"}, {"reset", true}, {"host", ""}},
       "a discrete input is read-only: \"Clear after reading\" needs a coil or a holding register"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    RunEvents r;
    auto f = std::make_shared<Feeds>();
    runtime::NodeLibrary lib = node_library();
    lib.insert(feed_kind(f));
    Json params = {{"host", "127.0.0.1"}};
    params.update(c.params);
    GraphBuilder g;
    g.node("b", c.kind, params);
    if (c.kind == "out.plc") g.node("feed", "test.feed").edge("feed", "events", "b", "events");
    auto run = g.start(lib, r.sink());
    ASSERT_TRUE(r.wait_stopped());
    EXPECT_EQ(r.stopped()->error, "b: " + c.error);
    f->of("feed").close();
    run.stop();
  }
}

// ---- source.plc ----

TEST_F(PlcBlocks, EdgesDecideWhichReadingsTrigger) {
  struct Case {
    std::string edge;
    size_t triggers;
    // The reading that fired trigger i.
    int value(size_t i) const { return edge == "on" ? 1 : edge == "off" ? 0 : int(i % 2 == 0); }
  };
  for (const Case& c : std::vector<Case>{{"on", 2}, {"off", 1}, {"change", 3}}) {
    SCOPED_TRACE(c.edge);
    LibmodbusServer plc;
    RunEvents r;
    rec = r;
    collected->clear();
    auto run = start_in(plc.port(), {{"address", 5}, {"edge", c.edge}, {"poll_ms", 5}});
    // Readings 0, 1, 1, 0, 1: the first one only sets the start.
    for (bool on : {false, true, true, false, true}) set_coil(plc, 5, on);
    ASSERT_TRUE(eventually([&] { return seen().size() >= c.triggers; }));
    set_coil(plc, 5, true);  // still on: nothing more fires
    run.stop();

    const auto events = seen();
    ASSERT_EQ(events.size(), c.triggers);
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].node, "in");
      EXPECT_EQ(*events[i].source, "in");
      EXPECT_EQ(events[i].kind, "trigger");
      EXPECT_EQ(events[i].frame, i + 1);
      EXPECT_EQ(events[i].data.dump(),
                Json({{"part", nullptr}, {"value", c.value(i)}, {"address", 5}}).dump());
    }
    const std::string watching = "Watching coil 5 (00006) on PLC 127.0.0.1:" + std::to_string(plc.port()) + " · ";
    const auto status = rec.texts("in", LogLevel::Info);
    ASSERT_EQ(status.size(), 1 + c.triggers);
    EXPECT_EQ(status[0], watching + "0 triggers");
    EXPECT_EQ(status[1], watching + "1 trigger");
    if (c.triggers > 1) {
      EXPECT_EQ(status[2], watching + "2 triggers");
    }
  }
}

// A part already waiting at the start fires at once; the serial number comes from two
// registers, high word first; the handshake clears the signal for the next part.
TEST_F(PlcBlocks, HandshakeWithSerialNumbers) {
  LibmodbusServer plc;
  auto set = [&](bool on, uint16_t high, uint16_t low) {
    plc.with_map([&](modbus_mapping_t& m) {
      m.tab_registers[10] = high;
      m.tab_registers[11] = low;
      m.tab_bits[3] = on;
    });
  };
  auto coil = [&] { return plc.with_map([](modbus_mapping_t& m) { return int(m.tab_bits[3]); }); };
  set(true, 0x0001, 0x0002);
  auto run = start_in(plc.port(), {{"address", 3}, {"reset", true}, {"part_register", 10}, {"part_words", "2"},
                                   {"poll_ms", 5}});
  ASSERT_TRUE(eventually([&] { return seen().size() == 1 && coil() == 0; }));
  set(true, 0, 7);
  ASSERT_TRUE(eventually([&] { return seen().size() == 2 && coil() == 0; }));
  run.stop();
  const auto events = seen();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].data.dump(), R"({"part":"65538","value":1,"address":3})");
  EXPECT_EQ(events[1].data.dump(), R"({"part":"7","value":1,"address":3})");
  EXPECT_TRUE(rec.texts("in", LogLevel::Warn).empty());
}

// Without the handshake a signal that is already on at the start is not a new part.
TEST_F(PlcBlocks, ASignalOnAtTheStartFiresOnlyWithTheHandshake) {
  LibmodbusServer plc;
  plc.with_map([](modbus_mapping_t& m) { m.tab_bits[3] = 1; });
  auto run = start_in(plc.port(), {{"address", 3}, {"poll_ms", 5}});
  set_coil(plc, 3, true);
  set_coil(plc, 3, true);
  run.stop();
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(plc.with_map([](modbus_mapping_t& m) { return int(m.tab_bits[3]); }), 1);
}

TEST_F(PlcBlocks, RegisterSignalsAndAFailedSerialRead) {
  LibmodbusServer plc(64, 64, 64, 64);
  auto run = start_in(plc.port(), {{"read", "holding_register"}, {"address", 4}, {"part_register", 100},
                                   {"poll_ms", 5}});
  ASSERT_TRUE(
      rec.wait_for_text("in", "Watching holding register 4 (40005) on PLC " + plc.address() + " · 0 triggers"));
  plc.with_map([](modbus_mapping_t& m) { m.tab_registers[4] = 7; });
  ASSERT_TRUE(eventually([&] { return seen().size() == 1; }));
  run.stop();
  // The serial number register is not there: the trigger still fires, without a part.
  EXPECT_EQ(seen()[0].data.dump(), R"({"part":null,"value":7,"address":4})");
  const auto warnings = rec.texts("in", LogLevel::Warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "reading the serial number: PLC " + plc.address() +
                             " refused the request: address does not exist on the PLC (code 2); check the address "
                             "and whether it counts from 0 or 1");
}

TEST_F(PlcBlocks, AnAbsentPlcIsWarnedAboutAndTheBlockKeepsTrying) {
  const uint16_t port = closed_port();
  auto run = start_in(port, {{"poll_ms", 5}});
  const std::string text = "cannot connect to PLC 127.0.0.1:" + std::to_string(port) + ": Connection refused";
  ASSERT_TRUE(rec.wait_for_text("in", text));
  run.stop();
  EXPECT_FALSE(rec.stopped() && rec.stopped()->error);
}

// A PLC that takes requests and never answers must not hold a stop up for the time-out.
TEST_F(PlcBlocks, StopIsPromptWhileThePlcIsSilent) {
  for (const std::string kind : {"source.plc", "out.plc"}) {
    SCOPED_TRACE(kind);
    ScriptedServer plc([](const ModbusFrame&, int, int) { return ScriptedReply::silent(); });
    const uint16_t port = uint16_t(std::stoi(plc.address().substr(plc.address().rfind(':') + 1)));
    RunEvents r;
    rec = r;
    feeds->of("feed").reopen();
    auto run = kind == "out.plc" ? start_out(port, {{"timeout", 10.0}}) : start_in(port, {{"timeout", 10.0}});
    ASSERT_TRUE(eventually([&] { return !plc.requests().empty(); }));
    const auto before = std::chrono::steady_clock::now();
    run.stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(run.all_finished());
    feeds->of("feed").close();
  }
}

// In a live run a PLC that takes the connection and never answers costs the line nothing:
// verdicts queue behind the stuck write, the ones that do not fit are dropped and counted.
TEST_F(PlcBlocks, ASilentPlcNeverHoldsUpALiveLine) {
  test::SilentPeer peer;
  auto run = start_out(peer.port(), {{"timeout", 5.0}, {"pulse_ms", 0}}, true);
  constexpr uint64_t kVerdicts = 400;
  stall_test::send_from_cameras(feeds->of("feed"), "events", kVerdicts, [](uint64_t i, const std::string& camera) {
    return event_packet(i % 2 ? "pass" : "fail", camera, 1, Json::object());
  });
  stall_test::Dropped dropped;
  stall_test::expect_line_kept_moving(rec, [&] { run.stop(); },
                                      {"plc", "PLC 127.0.0.1:" + std::to_string(peer.port()), "verdict", "verdicts"},
                                      kVerdicts, dropped);
  EXPECT_EQ(dropped.of, kVerdicts);
  EXPECT_GT(dropped.count, kVerdicts / 2);
  EXPECT_TRUE(run.all_finished());
}

// In a finite run every verdict reaches a PLC slower than the line, in order: the source waits
// for it instead of verdicts being dropped.
TEST_F(PlcBlocks, ASlowPlcGetsEveryVerdictOfAFiniteRun) {
  // A PLC that takes 20 ms over every request.
  ScriptedServer plc([](const ModbusFrame& req, int, int) {
    std::this_thread::sleep_for(20ms);
    return echo(req);
  });
  const uint16_t port = uint16_t(std::stoi(plc.address().substr(plc.address().rfind(':') + 1)));
  auto run = start_out(port, {{"write", "register"}, {"register", 7}, {"pass_value", 1}, {"fail_value", 2}, {"pulse_ms", 0}});
  // Four times what the block queues.
  constexpr int kVerdicts = 128;
  std::vector<Req> expected{{6, 7, 0}};  // cleared at the start
  for (int i = 0; i < kVerdicts; ++i) {
    verdict(i % 3 ? "pass" : "fail");
    expected.push_back({6, 7, i % 3 ? 1 : 2});
  }
  finish(run);
  EXPECT_EQ(requests_of(plc), expected);
  EXPECT_TRUE(rec.texts("plc", LogLevel::Warn).empty()) << rec.texts("plc", LogLevel::Warn).front();
  EXPECT_EQ(rec.texts("plc", LogLevel::Info).back(), "Sent 85 pass · 43 fail to " + plc.address());
}

// ---- a whole inspection line ----

// The PLC says a part is in place (with its serial number); a picture is taken and inspected,
// judged pass or fail, the verdict goes back to the PLC and into the inspection log.
TEST_F(PlcBlocks, InspectionLineAnswersThePlc) {
  LibmodbusServer plc;
  test::TempDir dir;
  const fs::path folder = dir / "log";
  GraphBuilder g;
  g.node("part_in", "source.plc",
         at(plc.port(), {{"address", 10}, {"reset", true}, {"part_register", 20}, {"part_words", "2"}, {"poll_ms", 5}}))
      .node("camera", "test.camera")
      .node("inspect", "test.inspect")
      .node("judge", "logic.pass_fail")
      .node("verdict_out", "out.plc", at(plc.port(), {{"pass_coil", 0}, {"fail_coil", 1}, {"pulse_ms", 0}}))
      .node("log", "out.inspection", {{"folder", folder.string()}})
      .edge("part_in", "events", "camera", "trigger")
      .edge("camera", "frames", "inspect", "frames")
      .edge("inspect", "detections", "judge", "detections")
      .edge("judge", "events", "verdict_out", "events")
      .edge("judge", "events", "log", "events")
      .edge("inspect", "frames", "log", "frames")
      .edge("inspect", "detections", "log", "detections");
  auto run = g.start(library, rec.sink());

  auto bits = [&] {
    return plc.with_map([](modbus_mapping_t& m) {
      return std::array<int, 3>{m.tab_bits[0], m.tab_bits[1], m.tab_bits[10]};  // pass, fail, part in place
    });
  };
  auto part_arrives = [&](uint32_t serial) {
    plc.with_map([&](modbus_mapping_t& m) {
      m.tab_registers[20] = uint16_t(serial >> 16);
      m.tab_registers[21] = uint16_t(serial & 0xFFFF);
      m.tab_bits[10] = 1;
    });
  };
  part_arrives(70001);  // odd: flawed
  ASSERT_TRUE(eventually([&] { return bits() == std::array<int, 3>{0, 1, 0}; }));
  part_arrives(70002);
  ASSERT_TRUE(eventually([&] { return bits() == std::array<int, 3>{1, 0, 0}; }));

  std::vector<io::InspectionRow> rows;
  ASSERT_TRUE(eventually([&] {
    const auto days = io::list_log_days(folder);
    if (!days.empty()) rows = io::read_day_rows(folder, days.front());
    return rows.size() == 2;
  }));
  run.stop();
  EXPECT_FALSE(rec.stopped() && rec.stopped()->error);

  EXPECT_EQ(rows[0].part, "70001");
  EXPECT_EQ(rows[0].verdict, "fail");
  EXPECT_EQ(rows[0].labels, std::vector<std::string>{"scratch"});
  EXPECT_FLOAT_EQ(rows[0].worst_score, 0.9f);
  EXPECT_EQ(rows[1].part, "70002");
  EXPECT_EQ(rows[1].verdict, "pass");
  EXPECT_EQ(rows[1].image, "");
  const auto picture = media::read_picture(io::inspection_picture_path(folder, rows[0].image));
  EXPECT_EQ(picture.width, 64u);
  EXPECT_GT(picture.samples[(10 * 64 + 42) * channel_count(picture.layout)], 200);  // the flaw

  const auto summary = io::inspection_day_summary(folder, io::list_log_days(folder).front());
  EXPECT_EQ(summary.total, 2u);
  EXPECT_EQ(summary.failed, 1u);
  ASSERT_EQ(summary.rejects.size(), 1u);
  EXPECT_EQ(summary.rejects[0].part, "70001");
}

}  // namespace
}  // namespace zorq::nodes

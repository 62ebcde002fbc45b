/*
 * Drives project files, graph validation, runs, frame grabbing and the block catalogue through the
 * command table. The file tests need no block kinds, while the graph tests pass `test_kinds()` to
 * the fixture. `run_graph` answers with a run number and the run then reports through the
 * fixture's event sink, so tests wait there for a `stopped` event before they judge what arrived.
 * Graph errors come back as an object with a message and the block concerned, file errors as plain
 * text.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "ipc/fixture.h"
#include "ipc/test_kinds.h"

namespace zorq::ipc {
namespace {

namespace fs = std::filesystem;
using test::CommandFixture;
using test::counter_graph;
using test::test_kinds;

TEST(ProjectFiles, OnlyZorqAndJsonFilesAreProjects) {
  CommandFixture f;
  for (const std::string name : {"Line.ZORQ", "line.Json"}) {
    const std::string path = (f.dir / name).string();
    EXPECT_TRUE(f.call("write_graph_file", Json{{"path", path}, {"contents", "{}"}}).ok) << name;
    EXPECT_EQ(f.ok("read_graph_file", Json{{"path", path}}), "{}");
  }
  // The last extension decides, so `line.zorq.bak` is out, and a leading dot starts a hidden name
  // rather than an extension, so `.zorq` has none. None of these files exist, yet the refusal is
  // about the name, which is therefore checked first.
  for (const std::string name : {"line.zorq.bak", "line", ".zorq"}) {
    const std::string path = (f.dir / name).string();
    EXPECT_EQ(f.refused("read_graph_file", Json{{"path", path}}), path + " is not an ZORQ project (.zorq or .json)");
    EXPECT_EQ(f.refused("write_graph_file", Json{{"path", path}, {"contents", "{}"}}),
              path + " is not an ZORQ project (.zorq or .json)");
  }
}

TEST(ProjectFiles, SavesAnyWellFormedJsonThroughATemporaryFile) {
  CommandFixture f;
  const fs::path target = f.dir / "line.zorq";
  zorq::test::write_file(target, "{\"old\":true}");
  // An array and a bare number are no graphs but are saved all the same: the command checks the
  // JSON syntax and not the meaning, and keeps the text as sent.
  for (const std::string ok : {"[]", "42", "{\"version\":1}"}) {
    EXPECT_TRUE(f.call("write_graph_file", Json{{"path", target.string()}, {"contents", ok}}).ok);
    EXPECT_EQ(zorq::test::read_file(target), ok);
  }
  // One text stops too early and the other goes on after a complete value. Both must be caught
  // before the target is touched, which still holds the last good save of the loop above.
  for (const std::string bad : {"{", "{} x"}) {
    const Json r = f.refused("write_graph_file", Json{{"path", target.string()}, {"contents", bad}});
    EXPECT_EQ(r.get<std::string>().rfind("refusing to save invalid JSON: ", 0), 0u) << r;
    EXPECT_NE(r.get<std::string>().find("line 1 column"), std::string::npos) << r;
    EXPECT_EQ(zorq::test::read_file(target), "{\"version\":1}");
  }
  EXPECT_FALSE(fs::exists(f.dir / "line.zorq-saving"));
}

TEST(ProjectFiles, AFailedSaveLeavesNoTemporaryFile) {
  CommandFixture f;
  const fs::path target = f.dir / "missing" / "line.zorq";
  // A missing parent folder is not created, and the message names the requested file rather than
  // the temporary one.
  EXPECT_EQ(f.refused("write_graph_file", Json{{"path", target.string()}, {"contents", "{}"}}),
            "cannot save " + target.string() + ": No such file or directory");
  fs::create_directories(f.dir / "ro");
  // A file cannot replace a folder, so here it is the final name that fails while the folder
  // around it can be written. A temporary file made on the way must be removed.
  fs::create_directories(f.dir / "ro" / "line.zorq");  // a folder where the file should go
  const Json r = f.refused("write_graph_file", Json{{"path", (f.dir / "ro" / "line.zorq").string()}, {"contents", "{}"}});
  EXPECT_EQ(r.get<std::string>().rfind("cannot save ", 0), 0u);
  EXPECT_FALSE(fs::exists(f.dir / "ro" / "line.zorq-saving"));
}

TEST(ProjectFiles, ReadingSkipsAByteOrderMarkAndRefusesOtherBytes) {
  CommandFixture f;
  // The three bytes EF BB BF are dropped from the reply, so the editor receives text that starts
  // with the brace.
  zorq::test::write_file(f.dir / "bom.zorq", "\xEF\xBB\xBF{\"version\":1}");
  EXPECT_EQ(f.ok("read_graph_file", Json{{"path", (f.dir / "bom.zorq").string()}}), "{\"version\":1}");
  // In UTF-8 the byte E9 opens a three-byte sequence, but a quote follows it, so the text is
  // invalid. It is refused rather than repaired with replacement characters.
  zorq::test::write_file(f.dir / "latin1.zorq", "{\"name\":\"caf\xe9\"}");
  EXPECT_EQ(f.refused("read_graph_file", Json{{"path", (f.dir / "latin1.zorq").string()}}),
            "cannot read " + (f.dir / "latin1.zorq").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(f.refused("read_graph_file", Json{{"path", (f.dir / "none.zorq").string()}}),
            "cannot read " + (f.dir / "none.zorq").string() + ": No such file or directory");
}

// A project "file" that is a FIFO or a link to a device is refused at once rather than
// waited on or read without end.
TEST(ProjectFiles, ReadingRefusesWhatIsNoRegularFile) {
  CommandFixture f;
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here. A reader
  // that opened it first would hang the test.
  ASSERT_EQ(::mkfifo((f.dir / "pipe.zorq").c_str(), 0600), 0);
  // The link has an accepted extension and leads to a device without an end, so the type of its
  // target has to be checked.
  fs::create_symlink("/dev/zero", f.dir / "zero.json");
  for (const std::string name : {"pipe.zorq", "zero.json"}) {
    const std::string path = (f.dir / name).string();
    EXPECT_EQ(f.refused("read_graph_file", Json{{"path", path}}),
              "cannot read " + path + ": " + name + " is not a regular file");
  }
}

TEST(ValidateGraph, AnswersTheOrderOrPointsAtTheBlock) {
  CommandFixture f(test_kinds());
  EXPECT_EQ(f.ok("validate_graph", Json{{"json", counter_graph(1)}}), Json::array({"count"}));
  // Joins a `frames` output to an `events` input. Both blocks and both ports are meant to be
  // known, which leaves the connection as the error.
  const auto mismatch = R"({"version":1,"nodes":[{"id":"cam","kind":"test.frames"},{"id":"out","kind":"test.sink"}],
    "edges":[{"from":{"node":"cam","port":"frames"},"to":{"node":"out","port":"events"}}]})";
  const Json r = f.refused("validate_graph", Json{{"json", mismatch}});
  EXPECT_EQ(r["node"], "out") << "the receiving block";
  EXPECT_FALSE(r["message"].get<std::string>().empty());
  const Json parse = f.refused("validate_graph", Json{{"json", "{"}});
  // Text that does not parse has no block to point at. The key is still present with null, so the
  // editor can read it in both cases.
  EXPECT_TRUE(parse["node"].is_null());
  std::vector<std::string> keys;
  for (auto it = parse.begin(); it != parse.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"message", "node"}));
}

// Handed to the sink's `wait`, which calls it with its lock held, so it must not call back into
// the sink. After 20 seconds `wait` returns without a match, and the checks that follow then have
// to notice.
bool stopped(const std::vector<test::RecordingSink::Event>& events) {
  for (const auto& e : events) {
    if (e.name == "zorq://run" && e.payload["type"] == "stopped") return true;
  }
  return false;
}

TEST(RunGraph, EventsOfOneBlockArriveInOrderAndTheRunEnds) {
  CommandFixture f(test_kinds());
  EXPECT_EQ(f.ok("run_graph", Json{{"json", counter_graph(200)}, {"projectPath", nullptr}}), (Json{{"run", 1}}));
  const auto events = f.events.wait(stopped);
  int next = 0;
  Json last;
  for (const auto& e : events) {
    ASSERT_EQ(e.name, "zorq://run");
    // Other reports may come between the ticks, so just the tick messages are counted. They must
    // run from 0 to 199 without a gap or a swap.
    if (e.payload["type"] == "log" && e.payload["message"].get<std::string>().rfind("tick ", 0) == 0) {
      EXPECT_EQ(e.payload["message"], "tick " + std::to_string(next)) << "out of order";
      ++next;
    }
    last = e.payload;
  }
  EXPECT_EQ(next, 200);
  // `last` is the final event received, so this also checks that nothing followed `stopped` in
  // what was recorded.
  EXPECT_EQ(last, Json::parse(R"({"type":"stopped","error":null,"node":null,"run":1})"));
  // A run that ended stays until it is taken out; stopping twice is fine.
  EXPECT_EQ(f.ok("stop_graph"), nullptr);
  EXPECT_EQ(f.ok("stop_graph"), nullptr);
}

TEST(RunGraph, AFailingBlockIsNamedInTheStoppedEvent) {
  CommandFixture f(test_kinds());
  // The second argument is the failure text. The event puts the block's id in front of it and also
  // gives the id by itself in `node`.
  f.ok("run_graph", Json{{"json", counter_graph(1, "camera unplugged")}});
  const auto events = f.events.wait(stopped);
  EXPECT_EQ(events.back().payload,
            Json::parse(R"({"type":"stopped","error":"count: camera unplugged","node":"count","run":1})"));
}

TEST(RunGraph, EachRunTagsItsEventsAndGraphRunningForgetsAnEndedRun) {
  CommandFixture f(test_kinds());
  EXPECT_EQ(f.ok("graph_running"), nullptr);
  auto stops = [](size_t n) {
    // The inner lambda copies `n` because it outlives the call that made it. The sink keeps the
    // events of both runs, so the second wait asks for two stops.
    return [n](const std::vector<test::RecordingSink::Event>& events) {
      return size_t(std::count_if(events.begin(), events.end(),
                                  [](const auto& e) { return e.payload["type"] == "stopped"; })) == n;
    };
  };
  f.ok("run_graph", Json{{"json", counter_graph(3)}});
  f.events.wait(stops(1));
  EXPECT_EQ(f.ok("graph_running"), nullptr) << "the run ended by itself";
  // The number goes on from the ended run, which lets a listener tell late events of run 1 from
  // those of run 2.
  EXPECT_EQ(f.ok("run_graph", Json{{"json", counter_graph(3)}}), (Json{{"run", 2}}));
  const auto events = f.events.wait(stops(2));
  std::vector<uint64_t> runs;
  for (const auto& e : events) runs.push_back(e.payload.at("run").get<uint64_t>());
  ASSERT_FALSE(runs.empty());
  // Sorted run numbers mean that no event of run 1 arrived after the first one of run 2.
  EXPECT_TRUE(std::is_sorted(runs.begin(), runs.end()));
  EXPECT_EQ(runs.front(), 1u);
  EXPECT_EQ(runs.back(), 2u);
  EXPECT_EQ(f.ok("graph_running"), nullptr);
}

TEST(RunGraph, LiveCommandsNeedARun) {
  CommandFixture f(test_kinds());
  // Without a run, setting a parameter answers false, whereas a block command is refused.
  EXPECT_EQ(f.ok("set_node_param", Json{{"node", "count"}, {"key", "speed"}, {"value", 2}}), false);
  EXPECT_EQ(f.refused("node_command", Json{{"node", "count"}, {"command", "pause"}}), "nothing is running");
  // A kind that is not registered stops the run before it starts, and the error names the block by
  // its id.
  const Json bad = f.refused("run_graph", Json{{"json", R"({"version":1,"nodes":[{"id":"a","kind":"nope"}],"edges":[]})"}});
  EXPECT_EQ(bad["node"], "a");
}

TEST(RunGraph, LiveParametersReachTheRunningBlock) {
  CommandFixture f(test_kinds());
  // The calls below need a run that is still going, so this one has to last until `stop_graph`.
  f.ok("run_graph", Json{{"json", counter_graph(0)}});
  EXPECT_EQ(f.ok("set_node_param", Json{{"node", "count"}, {"key", "speed"}, {"value", 2.5}}), true);
  // False means the running block did not take the value, which is no error. A block that is not
  // in the graph is one, as the next call shows.
  EXPECT_EQ(f.ok("set_node_param", Json{{"node", "count"}, {"key", "count"}, {"value", 3}}), false) << "not hot";
  EXPECT_EQ(f.refused("set_node_param", Json{{"node", "ghost"}, {"key", "speed"}, {"value", 1}}),
            "node `ghost` is not part of the running graph");
  EXPECT_EQ(f.ok("node_command", Json{{"node", "count"}, {"command", "pause"}}), nullptr);
  f.ok("stop_graph");
}

TEST(GrabFrame, RefusesWithAUiErrorNamingTheBlock) {
  CommandFixture f(test_kinds());
  // The time is negative as well, but the complaint is about the missing source upstream.
  const Json r = f.refused("grab_frame", Json{{"json", counter_graph(1)}, {"node", "count"}, {"atSeconds", -5}});
  // Asserted because looking up a key in a plain text refusal would throw instead of failing with
  // a readable message.
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r["message"], "`count` has no camera or other frame source upstream; connect one first");
  const Json bad = f.refused("grab_frame", Json{{"json", "{"}, {"node", "count"}});
  // The request names `count`, yet a graph that cannot be parsed is not blamed on that block.
  EXPECT_TRUE(bad["node"].is_null());
}

TEST(Registry, CatalogueIsTheRegistrysDescriptorsByKindId) {
  CommandFixture f(test_kinds());
  const Json reply = f.ok("node_registry");
  // The reply has the single member `specs`, keyed by kind id; the size here is not the number of
  // kinds.
  ASSERT_EQ(reply.size(), 1u);
  std::vector<std::string> kinds;
  for (auto it = reply["specs"].begin(); it != reply["specs"].end(); ++it) kinds.push_back(it.key());
  EXPECT_EQ(kinds, (std::vector<std::string>{"test.counter", "test.frames", "test.sink"}));
  const Json& counter = reply["specs"]["test.counter"];
  EXPECT_EQ(counter["category"], "source");
  EXPECT_EQ(counter["params"][2]["hot"], true);
  // A parameter that cannot change during a run leaves the key out instead of saying false, so
  // readers must treat a missing `hot` as false.
  EXPECT_FALSE(counter["params"][0].contains("hot"));
}

}  // namespace
}  // namespace zorq::ipc

/*
 * Checks how crash reports are written, read, trimmed and discarded, how the user's consent is
 * stored, and how a dying process leaves a report behind. Most tests write JSON files into a
 * temporary folder, some by hand to get past the writer's own rules, and look at what the reader
 * returns. The death test crashes child processes that share the parent's folder, so the parent
 * can read what they saved. The command tests reach the same files through the command table, with
 * the reports under crash-reports and the consent in settings.json.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include "app/crash.h"
#include "ipc/app_state.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "core/json.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Overwrites the generated id and time so that file names and sort order are known in advance. All
// other fields are the same in each report, apart from the session when one is given.
Report report(std::string id, uint64_t time, std::string session = "1") {
  Report r = crash_report_new("panic", std::move(session), "boom", "src/a.cpp:3", "node:cam", "trace", "tail");
  r.id = std::move(id);
  r.time = time;
  return r;
}

std::vector<std::string> ids(const std::vector<Report>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.id);
  return out;
}

TEST(CrashReport, FileIsPrettyWithEveryKeyAndNoFinalLineFeed) {
  TempDir dir;
  Report r = crash_report_new("unclean_exit", "42", "gone", std::nullopt, std::nullopt, std::nullopt, "");
  write_crash_report(dir.path(), r);
  const std::string text = test::read_file(dir / (r.id + ".json"));
  // rfind with position 0 matches at the start and nowhere else, so this is a prefix test.
  EXPECT_EQ(text.rfind("{\n  \"id\": \"", 0), 0u);
  // Empty optional fields are written as null, not left out.
  EXPECT_NE(text.find("\n  \"location\": null,\n  \"thread\": null,\n  \"backtrace\": null,\n"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  // The part before the first dash is generated and unknown here, so it is cut out of the id and
  // put back in front of the kind.
  EXPECT_EQ(r.id, fmt::format("{}-unclean_exit", r.id.substr(0, r.id.find('-'))));
  EXPECT_EQ(r.app_version, "0.2.7");
  const auto back = read_crash_reports(dir.path());
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].to_json(), r.to_json());
}

TEST(CrashReport, KeepsTheNewestTwenty) {
  TempDir dir;
  // Written by hand, because write_crash_report trims on each call. The single call below then
  // faces 26 reports and removes the six oldest, 100 to 105, which leaves 106 to 124 and 200.
  for (int i = 0; i < 25; ++i) test::write_file(dir / fmt::format("{}.json", 100 + i), dump_json(report(std::to_string(100 + i), 100 + i).to_json(), 2));
  write_crash_report(dir.path(), report("200", 200));
  const auto kept = read_crash_reports(dir.path());
  ASSERT_EQ(kept.size(), 20u);
  EXPECT_EQ(kept.front().id, "106");
  EXPECT_EQ(kept.back().id, "200");
  EXPECT_FALSE(fs::exists(dir / "105.json"));
}

TEST(CrashReport, TrimmingDeletesNothingOutsideTheFolder) {
  TempDir dir;
  fs::create_directories(dir / "reports");
  test::write_file(dir / "victim.json", "keep me");
  // The id inside the file names a path, while the file has a plain name. With time 1 it is the
  // oldest and first in line for trimming, so a path built from the id would reach victim.json one
  // level up.
  test::write_file(dir / "reports" / "odd.json", dump_json(report("../victim", 1).to_json(), 2));
  for (int i = 0; i < 20; ++i) write_crash_report(dir / "reports", report(std::to_string(100 + i), 100 + i));
  EXPECT_EQ(test::read_file(dir / "victim.json"), "keep me");
  // The twentieth write makes 21 reports. The oldest cannot be removed by its id, and no newer
  // report is deleted in its place.
  EXPECT_EQ(read_crash_reports(dir / "reports").size(), 21u) << "the odd one stays, as no plain name points at it";
}

TEST(CrashReport, ListsOldestFirstThenByIdBytes) {
  TempDir dir;
  // Three reports share time 7, so their ids decide: "5" comes before "5-a" because a prefix sorts
  // first. The one with time 3 leads although its id is the largest.
  for (const auto& r : {report("5-b", 7), report("5-a", 7), report("5", 7), report("9-a", 3)}) {
    test::write_file(dir / (r.id + ".json"), dump_json(r.to_json(), 2));
  }
  EXPECT_EQ(ids(read_crash_reports(dir.path())), (std::vector<std::string>{"9-a", "5", "5-a", "5-b"}));
}

TEST(CrashReport, SkipsWhatIsNotAReport) {
  TempDir dir;
  const std::string good = dump_json(report("1-panic", 1).to_json(), 2);
  test::write_file(dir / "1-panic.json", good);
  // The content is valid in this file and the next, so the name alone rules them out: the
  // extension must be .json in lower case.
  test::write_file(dir / "notes.txt", good);
  test::write_file(dir / "2-panic.JSON", good);
  test::write_file(dir / "settings.json", "{\n  \"crash_reports\": \"ask\"\n}");
  // A byte order mark makes a report invalid, whereas the consent settings are read with one.
  test::write_file(dir / "3-panic.json", "\xEF\xBB\xBF" + good);
  Json no_tail = report("4-panic", 4).to_json();
  // Unlike location, thread and backtrace, the log tail is a required key, even if its text is
  // empty.
  no_tail.erase("log_tail");
  test::write_file(dir / "4-panic.json", no_tail.dump());
  // A repeated key spoils the whole report, even when both values are equal.
  test::write_file(dir / "5-panic.json",
                   R"({"id":"5","id":"5","kind":"panic","session":"1","time":5,"app_version":"0.2.7","os":"x","message":"m","log_tail":""})");
  EXPECT_EQ(ids(read_crash_reports(dir.path())), std::vector<std::string>{"1-panic"});
}

TEST(CrashReport, ReadsOptionalFieldsAsNullAndTheArrayForm) {
  TempDir dir;
  // The keys may come in any order, the unknown "extra" is ignored, and the missing optional keys
  // read as empty.
  test::write_file(dir / "a.json",
                   R"({"log_tail":"","id":"6-panic","kind":"panic","session":"1","time":6,"app_version":"0.2.7","os":"x","message":"m","extra":1})");
  // The array form has no keys, so position gives the meaning: location, thread and backtrace sit
  // at indexes 7, 8 and 9, and the nulls have to be there to keep the places.
  test::write_file(dir / "b.json", R"(["7-panic","panic","1",7,"0.2.7","x","m",null,"t",null,"tail"])");
  const auto reports = read_crash_reports(dir.path());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].location, std::nullopt);
  EXPECT_EQ(reports[0].thread, std::nullopt);
  EXPECT_EQ(reports[1].thread, "t");
  EXPECT_EQ(reports[1].log_tail, "tail");
}

TEST(CrashReport, DiscardDeletesOnlyWellFormedIds) {
  TempDir dir;
  fs::create_directories(dir / "reports");
  test::write_file(dir / "keep.json", "{}");  // one level up: reachable only through a path in the id
  test::write_file(dir / "reports" / "a.b.json", "{}");
  test::write_file(dir / "reports" / "1-panic.json", "{}");
  // Mixes refused ids with a good one in a single call: a dot, an empty id and a path are passed
  // over, and the well-formed id after them is still handled.
  remove_crash_report_files(dir / "reports", {"a.b", "", "../keep", "1-panic"});
  EXPECT_TRUE(fs::exists(dir / "keep.json"));
  EXPECT_TRUE(fs::exists(dir / "reports" / "a.b.json"));
  EXPECT_FALSE(fs::exists(dir / "reports" / "1-panic.json"));
}

TEST(LogTail, LastLinesOfTheLastBytes) {
  TempDir dir;
  EXPECT_EQ(log_tail(dir / "missing.log"), "");

  // Windows line ends become plain line feeds, and the final one is dropped.
  test::write_file(dir / "crlf.log", "one\r\ntwo\r\nthree\r\n");
  EXPECT_EQ(log_tail(dir / "crlf.log"), "one\ntwo\nthree");

  std::string many;
  for (int i = 0; i < 250; ++i) many += fmt::format("line {}\n", i);
  test::write_file(dir / "many.log", many);
  const std::string tail = log_tail(dir / "many.log");
  EXPECT_EQ(tail.rfind("line 50\n", 0), 0u);
  EXPECT_EQ(tail.substr(tail.size() - 8), "line 249");

  // 70 000 bytes: reading starts 65 536 bytes from the end, in the middle of a character.
  std::string big(70000 - 4, 'a');
  // The two bytes of one character are set on either side of the cut at 70000 − 65536 = 4464. The
  // lead byte at 4463 is left out and the continuation byte at 4464 is the first one read, which
  // cannot be decoded alone.
  big[70000 - 65536 - 1] = '\xC3';
  big[70000 - 65536] = '\xA9';
  big += "\nend";
  test::write_file(dir / "big.log", big);
  const std::string big_tail = log_tail(dir / "big.log");
  EXPECT_EQ(big_tail.rfind("\xEF\xBF\xBD", 0), 0u) << "a cut character becomes U+FFFD";
  EXPECT_EQ(big_tail.substr(big_tail.size() - 4), "\nend");
}

TEST(Consent, ReadsAskUnlessValid) {
  TempDir dir;
  EXPECT_EQ(load_crash_consent(dir.path()), Consent::Ask);
  // Extra keys and a byte order mark are accepted. An unknown value, a repeated key or text after
  // the object makes the answer Ask, so a damaged file never counts as consent.
  const std::pair<std::string, Consent> cases[] = {
      {"{\"crash_reports\":\"never\"}", Consent::Never},
      {"\xEF\xBB\xBF{\"crash_reports\":\"always\",\"other\":1}", Consent::Always},
      {"{}", Consent::Ask},
      {"{\"crash_reports\":\"sometimes\"}", Consent::Ask},
      {"{\"crash_reports\":\"never\",\"crash_reports\":\"never\"}", Consent::Ask},
      {"{\"crash_reports\":\"never\"} trailing", Consent::Ask},
  };
  for (const auto& [text, consent] : cases) {
    test::write_file(dir / "settings.json", text);
    EXPECT_EQ(load_crash_consent(dir.path()), consent) << text;
  }
  // Saving over the broken text of the last case must succeed and leave just the new setting.
  save_crash_consent(dir.path(), Consent::Never);
  EXPECT_EQ(test::read_file(dir / "settings.json"), "{\n  \"crash_reports\": \"never\"\n}");
  EXPECT_EQ(load_crash_consent(dir.path()), Consent::Never);
}

TEST(UncleanExit, OneReportPerSessionWithThePreviousLog) {
  TempDir dir;
  fs::create_directories(dir / "logs");
  test::write_file(dir / "logs" / "zorq.prev.log", "last words\n");
  report_unclean_exit(dir.path(), "111", dir / "logs" / "zorq.prev.log");
  // The same session reported twice must not add a second report, so a repeated call does no harm.
  report_unclean_exit(dir.path(), "111", dir / "logs" / "zorq.prev.log");
  auto reports = read_crash_reports(dir / "crash-reports");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "unclean_exit");
  EXPECT_EQ(reports[0].session, "111");
  EXPECT_EQ(reports[0].log_tail, "last words");
  EXPECT_EQ(reports[0].message, UNCLEAN_EXIT_MESSAGE);

  // A run that ended in a panic report already has its report.
  write_crash_report(dir / "crash-reports", report("9-panic", 9, "222"));
  // The match is by session, whatever the kind of the report. The total is therefore two: one for
  // session 111 and the panic report for 222.
  report_unclean_exit(dir.path(), "222", dir / "logs" / "zorq.prev.log");
  EXPECT_EQ(read_crash_reports(dir / "crash-reports").size(), 2u);
}

TEST(CrashStatus, CarriesConsentReportsAndFolders) {
  TempDir dir;
  write_crash_report(dir / "crash-reports", report("1-panic", 1));
  const Json status = crash_status(dir.path());
  EXPECT_EQ(status["consent"], "ask");
  EXPECT_EQ(status["reports"].size(), 1u);
  EXPECT_EQ(status["can_send"], false);
  EXPECT_EQ(status["version"], "0.2.7");
  EXPECT_EQ(status["log_dir"], (dir / "logs").string());
  EXPECT_EQ(status["reports_dir"], (dir / "crash-reports").string());
  std::vector<std::string> keys;
  // The keys are compared as a list, so their order in the JSON is fixed as well as their names.
  for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"consent", "reports", "can_send", "version", "log_dir", "reports_dir"}));
}

// Ends the process, so it must run inside a death test's child. The handler is installed there too
// and does not touch the test process itself. The join is never passed, as the thread brings down
// the whole process first.
void crash_in_thread(const fs::path& dir, int how) {
  install_crash_handler("77", dir / "zorq.log", dir / "reports");
  std::thread t([how] {
    pthread_setname_np(pthread_self(), "node:cam");
    // An exception that leaves a thread's function calls std::terminate, which is why the parent
    // sees SIGABRT for this case. The other case dies of the raised SIGSEGV itself.
    if (how == 0) throw std::runtime_error("frame buffer too small");
    std::raise(SIGSEGV);
  });
  t.join();
}

TEST(CrashHandlerDeathTest, SavesAPanicReportThenHandsOver) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  TempDir dir;
  test::write_file(dir / "zorq.log", "before the end\n");
  // The process must still end by the original signal after the report is saved, so that the
  // system sees a real crash and not a normal exit.
  EXPECT_EXIT(crash_in_thread(dir.path(), 0), testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(crash_in_thread(dir.path(), 1), testing::KilledBySignal(SIGSEGV), "");
  const auto reports = read_crash_reports(dir / "reports");
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.kind, "panic");
    EXPECT_EQ(r.session, "77");
    EXPECT_EQ(r.thread, "node:cam");
    EXPECT_EQ(r.log_tail, "before the end");
    EXPECT_TRUE(r.backtrace.has_value() && !r.backtrace->empty());
  }
  // The two children may save in the same millisecond, so the order of the reports is not relied
  // on. After sorting, "fatal" comes before "frame".
  std::vector<std::string> messages{reports[0].message, reports[1].message};
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages[0].rfind("fatal signal 11", 0), 0u) << messages[0];
  EXPECT_EQ(messages[1], "frame buffer too small");
}

// The four commands, through the command layer as the editor calls them.
class CrashCommands : public testing::Test {
 protected:
  // Passes the folder and the node library to the state, so both must be declared before it;
  // members are built in declaration order.
  CrashCommands() : state_(ipc::AppPaths{dir_.path(), dir_ / "gpu-runtime", {}, {}, false}, registry_) {
    add_crash_commands(table_);
  }
  // Builds a new context for each call over the same state and table, so what one command changes
  // on disk is seen by the next. The name must be registered, as the lookup result is dereferenced
  // unchecked.
  ipc::Reply call(const std::string& name, const Json& args) {
    ipc::CommandContext ctx{state_, events_};
    return ipc::run_command(*table_.find(name), args, ctx);
  }
  TempDir dir_;
  runtime::NodeLibrary registry_;
  ipc::AppState state_;
  ipc::NullEventSink events_;
  ipc::CommandTable table_;
};

TEST_F(CrashCommands, ConsentNeverDeletesTheReportsButLaterOnesAreStillSaved) {
  write_crash_report(dir_ / "crash-reports", report("1-panic", 1));
  EXPECT_EQ(call("crash_reports", Json::object()).value()["reports"].size(), 1u);
  const auto set = call("set_crash_consent", Json{{"consent", "never"}});
  EXPECT_TRUE(set.ok) << set.json;
  // A command without a result answers with JSON null, not with an empty text.
  EXPECT_EQ(set.json, "null");
  const Json status = call("crash_reports", Json::object()).value();
  EXPECT_EQ(status["consent"], "never");
  EXPECT_TRUE(status["reports"].empty());
  // Choosing never clears what is there at that moment. The writer takes a folder and a report and
  // knows nothing of consent, so a later crash is still recorded locally.
  write_crash_report(dir_ / "crash-reports", report("2-panic", 2));
  EXPECT_EQ(call("crash_reports", Json::object()).value()["reports"].size(), 1u);
}

TEST_F(CrashCommands, RefusalsAndDiscard) {
  const auto bad = call("set_crash_consent", Json{{"consent", "sometimes"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.value(),
            "invalid args `consent` for command `set_crash_consent`: unknown variant `sometimes`, expected one of "
            "`ask`, `always`, `never`");
  // An empty list and a real id get the same refusal, so the answer does not depend on what was
  // asked to be sent.
  for (const Json& ids : {Json::array(), Json::array({"1-panic"})}) {
    const auto send = call("send_crash_reports", Json{{"ids", ids}});
    EXPECT_FALSE(send.ok);
    EXPECT_EQ(send.value(), std::string(NO_REPORT_SERVER));
  }
  write_crash_report(dir_ / "crash-reports", report("3-panic", 3));
  EXPECT_TRUE(call("discard_crash_reports", Json{{"ids", {"3-panic"}}}).ok);
  EXPECT_TRUE(read_crash_reports(dir_ / "crash-reports").empty());
}

TEST(CrashReports, TwoInOneMillisecondAreBothKept) {
  TempDir dir;
  write_crash_report(dir / "crash-reports", report("5-panic", 5));
  // Same id and time as the first, so without a changed id the second file would replace the
  // first.
  write_crash_report(dir / "crash-reports", report("5-panic", 5));
  const auto all = read_crash_reports(dir / "crash-reports");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].id, all[1].id);
}

}  // namespace
}  // namespace zorq::app

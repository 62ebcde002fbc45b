/*
 * Keeps crash reports as JSON files in one folder and serves the commands that list and discard
 * them and set the consent. Once install_crash_handler has run, std::terminate and the fatal
 * signals both lead to save_panic, where a shared flag lets the first one write and the others
 * pass. The process then still ends through the earlier handler or the default action, with an
 * alarm limiting how long the report may take. A session that ended without a report can be given
 * one by report_unclean_exit. Consent is stored apart, in settings.json, and does not decide
 * whether a report is written.
 */
#include "app/crash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <fmt/format.h>
#include <fstream>
#include <mutex>

#include "app/version.h"
#include "core/error.h"
#include "core/fileio.h"
#include "ipc/app_state.h"
#include "ipc/dispatcher.h"
#include "platform/thread.h"

namespace zorq::app {
namespace fs = std::filesystem;
namespace {

// The first bounds what is read from the log, the second what is kept of it.
constexpr size_t TAIL_BYTES = 65536;
constexpr size_t TAIL_LINES = 200;

uint64_t unix_ms_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock set before 1970 gives a negative count, which would wrap to a huge number if it were
  // cast.
  return ms > 0 ? uint64_t(ms) : 0;
}

// An id becomes a file name. Without dots or slashes it stays one plain name inside the folder it
// is joined to, and an empty id would name just ".json".
bool well_formed_id(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Matches whole words in lower case; it must know every word that consent_word writes, or a saved
// choice would read back as Ask.
std::optional<Consent> consent_from(std::string_view word) {
  if (word == "ask") return Consent::Ask;
  if (word == "always") return Consent::Always;
  if (word == "never") return Consent::Never;
  return std::nullopt;
}

}  // namespace

std::string_view consent_word(Consent c) noexcept {
  switch (c) {
    case Consent::Always: return "always";
    case Consent::Never: return "never";
    case Consent::Ask: break;
  }
  return "ask";
}

// Empty optional fields are written as null; parse takes null and a missing key alike.
Json Report::to_json() const {
  Json j = Json::object();
  j["id"] = id;
  j["kind"] = kind;
  j["session"] = session;
  j["time"] = time;
  j["app_version"] = app_version;
  j["os"] = os;
  j["message"] = message;
  j["location"] = opt_json(location);
  j["thread"] = opt_json(thread);
  j["backtrace"] = opt_json(backtrace);
  j["log_tail"] = log_tail;
  return j;
}

// Accepts an object with named keys or an array of the 11 values in the order to_json sets them. A
// new field therefore needs a place in both branches, in the array length and, if it must be
// present, in the list of required keys.
Report Report::parse(std::string_view text) {
  const JsonText doc = JsonText::parse(text);
  const JsonNode& root = doc.root();
  Report r;
  auto opt_string = [&](const JsonNode& n) -> std::optional<std::string> {
    if (n.type == JsonNode::Type::Null) return std::nullopt;
    return doc.string(n);
  };
  if (root.type == JsonNode::Type::Array) {
    const auto& items = root.items;
    if (items.size() != 11) doc.fail(root.end, fmt::format("invalid length {}, expected struct Report with 11 elements", items.size()));
    r.id = doc.string(items[0]);
    r.kind = doc.string(items[1]);
    r.session = doc.string(items[2]);
    r.time = doc.u64(items[3]);
    r.app_version = doc.string(items[4]);
    r.os = doc.string(items[5]);
    r.message = doc.string(items[6]);
    r.location = opt_string(items[7]);
    r.thread = opt_string(items[8]);
    r.backtrace = opt_string(items[9]);
    r.log_tail = doc.string(items[10]);
    return r;
  }
  RecordReader reader(doc, root, "struct Report");
  reader.read([&](const JsonMember& m) {
    const auto& k = m.key;
    if (k == "id") r.id = doc.string(m.value);
    else if (k == "kind") r.kind = doc.string(m.value);
    else if (k == "session") r.session = doc.string(m.value);
    else if (k == "time") r.time = doc.u64(m.value);
    else if (k == "app_version") r.app_version = doc.string(m.value);
    else if (k == "os") r.os = doc.string(m.value);
    else if (k == "message") r.message = doc.string(m.value);
    else if (k == "location") r.location = opt_string(m.value);
    else if (k == "thread") r.thread = opt_string(m.value);
    else if (k == "backtrace") r.backtrace = opt_string(m.value);
    else if (k == "log_tail") r.log_tail = doc.string(m.value);
    else return false;
    return true;
  });
  // location, thread and backtrace are not in this list, so a report without them still parses.
  for (auto key : {"id", "kind", "session", "time", "app_version", "os", "message", "log_tail"}) reader.require(key);
  return r;
}

// The id carries milliseconds and the time whole seconds: at 5123 ms a panic gets the id
// "5123-panic" and time 5.
Report crash_report_new(std::string kind, std::string session, std::string message, std::optional<std::string> location,
                        std::optional<std::string> thread, std::optional<std::string> backtrace, std::string log_tail) {
  const uint64_t ms = unix_ms_now();
  Report r;
  // Formatted before kind is moved from on the next line.
  r.id = fmt::format("{}-{}", ms, kind);
  r.kind = std::move(kind);
  r.session = std::move(session);
  r.time = ms / 1000;
  r.app_version = std::string(APP_VERSION);
  r.os = std::string(OS_TEXT);
  r.message = std::move(message);
  r.location = std::move(location);
  r.thread = std::move(thread);
  r.backtrace = std::move(backtrace);
  r.log_tail = std::move(log_tail);
  return r;
}

// Claims a free name, fills the file, then deletes the oldest reports above the limit. The new
// report is on disk before the counting, so it counts towards the limit.
void write_crash_report(const fs::path& dir, const Report& report) {
  context_cannot_create(dir, [&] { fs::create_directories(dir); });
  // Two reports in one millisecond share an id: the later one takes the next free name,
  // claimed with an exclusive create so that two threads never pick the same.
  Report named = report;
  for (int n = 2;; ++n) {
    const int fd = ::open((dir / (named.id + ".json")).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    // Only a name already taken is worth another try; after other errors the loop ends and the
    // write below is still attempted.
    if (errno != EEXIST || n > 1000) break;
    // Built from the original id, so the suffixes do not pile up: "5123-panic", "5123-panic-2",
    // "5123-panic-3".
    named.id = fmt::format("{}-{}", report.id, n);
  }
  // Replaces the empty file claimed above, under the same name, and stores the id that was really
  // taken so that it matches the file.
  write_file_atomic(dir / (named.id + ".json"), dump_json(named.to_json(), 2));
  const auto all = read_crash_reports(dir);
  if (all.size() <= MAX_CRASH_REPORTS) return;
  // Ids come from the files themselves: only plain ones name a file to delete.
  std::vector<std::string> oldest;
  // The list is sorted oldest first, so with two reports too many, entries 0 and 1 go.
  for (size_t i = 0; i < all.size() - MAX_CRASH_REPORTS; ++i) oldest.push_back(all[i].id);
  remove_crash_report_files(dir, oldest);
}

// Returns the reports oldest first, which the pruning in write_crash_report depends on. A folder
// that is missing or can't be opened gives an empty list, and one bad file does not hide the
// others.
std::vector<Report> read_crash_reports(const fs::path& dir) {
  std::vector<Report> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    try {
      out.push_back(Report::parse(read_text_file(p)));
    } catch (const std::exception&) {
      // not a report: left where it is
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Report& a, const Report& b) {
    // Times are whole seconds, so ties are likely; comparing ids then keeps the result independent
    // of the order in which the folder lists its files.
    if (a.time != b.time) return a.time < b.time;
    return a.id < b.id;
  });
  return out;
}

// Errors are dropped, so a file already gone does not stop the rest from being removed. Ids that
// are not plain are passed over.
void remove_crash_report_files(const fs::path& dir, const std::vector<std::string>& ids) {
  std::error_code ec;
  for (const auto& id : ids) {
    if (well_formed_id(id)) fs::remove(dir / (id + ".json"), ec);
  }
}

// Returns at most the last TAIL_LINES lines, joined without a final newline, or an empty string if
// the file can't be opened.
std::string log_tail(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // A file of 100000 bytes is read from offset 34464. The cut may fall inside a line or a
  // multi-byte character, so the first line can be partial and the bytes are passed through
  // lossy_utf8 before they are split.
  if (!ec && size >= TAIL_BYTES) in.seekg(std::streamoff(size - TAIL_BYTES));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text = lossy_utf8(bytes);
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  // A final newline adds no empty line: "a\nb\n" gives a and b. A carriage return is removed only
  // in front of a newline, so one at the end of an unfinished last line stays.
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // With 250 lines the first one kept is index 50.
  const size_t first = lines.size() > TAIL_LINES ? lines.size() - TAIL_LINES : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += '\n';
    out += lines[i];
  }
  return out;
}

// Falls back to Ask whenever the choice can't be read: no file, broken JSON or an unknown word. A
// choice that is in doubt is thus put to the user again.
Consent load_crash_consent(const fs::path& data_dir) {
  try {
    const std::string text = read_text_file(data_dir / "settings.json");
    JsonReadOptions options;
    options.skip_byte_order_marks = true;
    const JsonText doc = JsonText::parse(text, options);
    Consent consent = Consent::Ask;
    RecordReader reader(doc, doc.root(), "struct Settings");
    bool valid = true;
    reader.read([&](const JsonMember& m) {
      if (m.key != "crash_reports") return false;
      const auto c = consent_from(doc.string(m.value));
      if (!c) valid = false;
      else consent = *c;
      return true;
    });
    return valid ? consent : Consent::Ask;
  } catch (const std::exception&) {
    return Consent::Ask;
  }
}

// Writes the file anew with this one key and does not merge it with the earlier content.
void save_crash_consent(const fs::path& data_dir, Consent consent) {
  Json j = Json::object();
  j["crash_reports"] = std::string(consent_word(consent));
  write_file_atomic(data_dir / "settings.json", dump_json(j, 2));
}

Json crash_status(const fs::path& data_dir) {
  const fs::path reports_dir = data_dir / "crash-reports";
  Json reports = Json::array();
  for (const auto& r : read_crash_reports(reports_dir)) reports.push_back(r.to_json());
  Json j = Json::object();
  j["consent"] = std::string(consent_word(load_crash_consent(data_dir)));
  j["reports"] = std::move(reports);
  // Goes with send_crash_reports, which throws on each call; the two have to change together.
  j["can_send"] = false;
  j["version"] = std::string(APP_VERSION);
  j["log_dir"] = ipc::path_json(data_dir / "logs");
  j["reports_dir"] = ipc::path_json(reports_dir);
  return j;
}

// A session that crashed through the handlers already has its report, with more detail than can be
// known afterwards, so it is left alone. Repeated calls for one session add nothing once a report
// exists.
void report_unclean_exit(const fs::path& data_dir, const std::string& previous_session, const fs::path& previous_log) {
  const fs::path dir = data_dir / "crash-reports";
  for (const auto& r : read_crash_reports(dir)) {
    if (r.session == previous_session) return;
  }
  // A failed write is swallowed: a missing report about the last run must not disturb the current
  // one.
  try {
    write_crash_report(dir, crash_report_new("unclean_exit", previous_session, std::string(UNCLEAN_EXIT_MESSAGE),
                                             std::nullopt, std::nullopt, std::nullopt, log_tail(previous_log)));
  } catch (const std::exception&) {
  }
}

// ---------------------------------------------------------------------------------------------
// The handler of unrecoverable errors

namespace {

// Filled in before the handlers are installed; they only read it.
struct CrashSetup {
  std::string session;
  fs::path log_file;
  fs::path reports_dir;
  std::terminate_handler previous_terminate = nullptr;
};

// Null until install_crash_handler has run, and save_panic then does nothing.
CrashSetup* crash_setup = nullptr;
// Set by the first crash and never cleared. After on_terminate has written its report, abort()
// raises SIGABRT and enters on_fatal_signal, which would otherwise write a second one.
std::atomic<bool> crash_reported{false};

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// Runs parallel to FATAL_SIGNALS: the same index means the same signal.
struct sigaction previous_actions[std::size(FATAL_SIGNALS)];

// Writing the report is not signal-safe: after heap damage it can wait forever on a lock that
// the crashed thread holds, and a wedged process ignores the quit signals too. An alarm bounds
// it and then ends the process by the fatal signal after all.
constexpr unsigned REPORT_LIMIT_SECONDS = 5;
// Zero while nothing has crashed, then the signal the process is to end by; on_report_overdue has
// no other way to learn it.
std::atomic<int> dying_by{0};

// The action the fatal signal gets once the report is done: the handler that was there before
// (a sanitizer's, say), else the default; never "ignore", which would leave the process running.
void restore_action(int sig) {
  for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    if (FATAL_SIGNALS[i] != sig) continue;
    const struct sigaction& previous = previous_actions[i];
    // sa_handler and sa_sigaction may share storage, so sa_handler is looked at only when
    // SA_SIGINFO is not set.
    const bool handler = (previous.sa_flags & SA_SIGINFO) != 0 ||
                         (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN);
    if (handler) {
      ::sigaction(sig, &previous, nullptr);
    } else {
      ::signal(sig, SIG_DFL);
    }
  }
}

// Signal-safe only: the report did not finish in time.
void on_report_overdue(int) {
  const int sig = dying_by.load();
  static constexpr char note[] = "zorq-studio: the crash report did not finish in time\n";
  (void)!::write(STDERR_FILENO, note, sizeof note - 1);
  ::signal(sig, SIG_DFL);
  // The stuck handler may still have this signal blocked on the thread, and a blocked signal would
  // only stay pending. Once unblocked, raise ends the process at once; _exit is the fallback, with
  // 128 plus the signal number, so 134 for SIGABRT, which is 6.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void arm_report_limit(int sig) {
  int expected = 0;
  // The exchange succeeds only from 0, so the abort that follows on_terminate neither restarts the
  // alarm nor changes the signal.
  if (!dying_by.compare_exchange_strong(expected, sig)) return;  // armed by the first crash
  ::signal(SIGALRM, on_report_overdue);
  // The crashed thread may have SIGALRM blocked, and the limit has to work even if it is the only
  // thread left to take it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGALRM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::alarm(REPORT_LIMIT_SECONDS);
}

// Runs inside the terminate and signal handlers, so no exception may get out of it.
void save_panic(std::string message) {
  // The pointer is tested first, so a call before the setup does not use up the flag.
  if (!crash_setup || crash_reported.exchange(true)) return;
  try {
    write_crash_report(crash_setup->reports_dir,
                       crash_report_new("panic", crash_setup->session, std::move(message), std::nullopt,
                                        platform::current_thread_name(), platform::stack_trace(2),
                                        log_tail(crash_setup->log_file)));
  } catch (...) {
    // the handler that was there before still runs
  }
}

// Takes the message from the active exception. std::terminate can also run without one, and a
// thrown value need not be a std::exception; both keep the plain "panic".
void on_terminate() {
  arm_report_limit(SIGABRT);  // terminate ends in abort
  std::string message = "panic";
  if (auto ep = std::current_exception()) {
    try {
      // An exception_ptr can't be inspected directly; throwing it again is how its type and text
      // are reached.
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      message = error_text(e);
    } catch (...) {
    }
  }
  save_panic(std::move(message));
  // A terminate handler is meant not to return, so abort() is reached when there was none before
  // or it came back all the same.
  if (crash_setup && crash_setup->previous_terminate) crash_setup->previous_terminate();
  std::abort();
}

// The order matters: the alarm is set before the report can hang, and the earlier action is
// restored before the signal is raised again. The parent process can then see the true signal as
// the cause of the end.
void on_fatal_signal(int sig, siginfo_t*, void*) {
  arm_report_limit(sig);
  // On the way down anyway: the report is worth the risk of calls that are not signal-safe.
  save_panic(fmt::format("fatal signal {} ({})", sig, ::strsignal(sig)));
  restore_action(sig);
  // Still blocked while this handler runs: delivered as it returns, or at once by abort().
  ::raise(sig);
}

}  // namespace

// To be called once: a second call would record on_terminate and on_fatal_signal as the handlers
// that were there before.
void install_crash_handler(std::string session, fs::path log_file, fs::path reports_dir) {
  // Static because the handlers may need it at any later moment, long after this call has
  // returned.
  static CrashSetup setup;
  setup.session = std::move(session);
  setup.log_file = std::move(log_file);
  setup.reports_dir = std::move(reports_dir);
  // Published after its fields are set and before a handler is installed, so a crash in between
  // finds either nothing or a filled setup.
  crash_setup = &setup;
  setup.previous_terminate = std::set_terminate(on_terminate);
  // The report is written from the handler, on this stack when the main thread crashed: its
  // file reads alone take 64 KiB, so a stack of that size overflowed into a second crash.
  static char alt_stack[1024 * 1024];
  // An alternate stack belongs to the thread that registers it, here the caller; handlers on other
  // threads run on those threads' own stacks.
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);
  for (size_t i = 0; i < std::size(FATAL_SIGNALS); ++i) {
    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK is what lets a stack overflow be reported, since the normal stack then has no
    // room for a handler. SA_SIGINFO selects the form with three arguments.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // With an empty mask the handler blocks just its own signal, so SIGALRM can still interrupt a
    // report that hangs.
    sigemptyset(&sa.sa_mask);
    ::sigaction(FATAL_SIGNALS[i], &sa, &previous_actions[i]);
  }
}

// ---------------------------------------------------------------------------------------------
// Commands

void add_crash_commands(ipc::CommandTable& table) {
  using ipc::RunsOn;
  table.add("crash_reports", RunsOn::Handler,
            [](const ipc::Args&, ipc::CommandContext& ctx) { return crash_status(ctx.state.data_dir()); });
  table.add("set_crash_consent", RunsOn::Handler, [](const ipc::Args& args, ipc::CommandContext& ctx) {
    // The result is dereferenced without a test, so each word listed here has to be one that
    // consent_from knows.
    const Consent consent = *consent_from(args.variant("consent", {"ask", "always", "never"}));
    const fs::path data = ctx.state.data_dir();
    // Saved before the deletion below, so if the choice can't be stored the exception leaves the
    // reports in place.
    save_crash_consent(data, consent);
    // Never also clears what was collected before, not just what might come later.
    if (consent == Consent::Never) {
      std::vector<std::string> ids;
      for (const auto& r : read_crash_reports(data / "crash-reports")) ids.push_back(r.id);
      remove_crash_report_files(data / "crash-reports", ids);
    }
    return Json(nullptr);
  });
  // Reads its argument and then throws, so a call with unusable ids can fail on those first.
  table.add("send_crash_reports", RunsOn::Task, [](const ipc::Args& args, ipc::CommandContext&) -> Json {
    (void)args.texts("ids");
    throw Error(std::string(NO_REPORT_SERVER));
  });
  table.add("discard_crash_reports", RunsOn::Handler, [](const ipc::Args& args, ipc::CommandContext& ctx) {
    const auto ids = args.texts("ids");
    // The ids come from the caller and are not compared with the stored reports; an unknown one
    // simply removes nothing.
    remove_crash_report_files(ctx.state.data_dir() / "crash-reports", ids);
    return Json(nullptr);
  });
}

}  // namespace zorq::app

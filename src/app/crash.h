#pragma once
// Crash reports: saved on this computer when the program hits an unrecoverable error or when a
// start finds that the previous run did not end cleanly; at most 20 kept. The user's consent
// to sending them is kept in "settings.json" (this build sends nothing).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace zorq::ipc {
class CommandTable;
}

namespace zorq::app {

inline constexpr size_t MAX_CRASH_REPORTS = 20;
inline constexpr std::string_view NO_REPORT_SERVER =
    "this build has no crash report server; the reports stay on this computer";

struct Report {
  std::string id;       // "{unix ms}-{kind}"
  std::string kind;     // "panic" or "unclean_exit"
  std::string session;  // the session id of the run the report is about
  uint64_t time = 0;    // unix seconds
  std::string app_version;
  std::string os;
  std::string message;
  std::optional<std::string> location;
  std::optional<std::string> thread;
  std::optional<std::string> backtrace;
  std::string log_tail;

  Json to_json() const;
  // The object form (keys in any order; location, thread and backtrace may be missing) or an
  // array of the eleven values. Throws Error when the text is not a report.
  static Report parse(std::string_view text);
};

enum class Consent { Ask, Always, Never };
std::string_view consent_word(Consent c) noexcept;

Report crash_report_new(std::string kind, std::string session, std::string message,
                        std::optional<std::string> location, std::optional<std::string> thread,
                        std::optional<std::string> backtrace, std::string log_tail);
// Saves the report and keeps the newest 20. Throws Error when the report cannot be written.
void write_crash_report(const std::filesystem::path& dir, const Report& report);
// The readable reports, oldest first (by time, then id). Never fails.
std::vector<Report> read_crash_reports(const std::filesystem::path& dir);
// Deletes "{id}.json" for every id made only of ASCII letters, digits, '-' and '_'.
void remove_crash_report_files(const std::filesystem::path& dir, const std::vector<std::string>& ids);
// The last 200 lines of the last 64 KiB of the file, joined by '\n'; empty when unreadable.
std::string log_tail(const std::filesystem::path& file);

// "settings.json" in the data folder; Ask when missing or not valid.
Consent load_crash_consent(const std::filesystem::path& data_dir);
// Throws Error naming the file when it cannot be written.
void save_crash_consent(const std::filesystem::path& data_dir, Consent consent);

// {consent, reports, can_send, version, log_dir, reports_dir}
Json crash_status(const std::filesystem::path& data_dir);

inline constexpr std::string_view UNCLEAN_EXIT_MESSAGE =
    "ZORQ Studio closed unexpectedly (a crash outside ZORQ's own code, the process being ended, or the "
    "computer shutting down while it ran)";

// The report for a previous run that left its session marker behind, unless a report of that
// session exists already. Failures are ignored.
void report_unclean_exit(const std::filesystem::path& data_dir, const std::string& previous_session,
                         const std::filesystem::path& previous_log);

// Installs the handler of unrecoverable errors (an uncaught exception, a fatal signal): it saves
// a "panic" report for this session, then hands over to the handler that was there before.
void install_crash_handler(std::string session, std::filesystem::path log_file, std::filesystem::path reports_dir);

// crash_reports, set_crash_consent, send_crash_reports, discard_crash_reports.
void add_crash_commands(ipc::CommandTable& table);

}  // namespace zorq::app

#pragma once
// Application updates: asking the release endpoints for a newer version, and fetching,
// verifying and starting the installer of one.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "models/http.h"

namespace zorq::ipc {
class CommandTable;
}

namespace zorq::app {

struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // "" when none
  std::string build;  // "" when none
  std::string text() const;
};
// A semantic version (no leading "v"); none when the text is not one.
std::optional<Semver> parse_semver(std::string_view text);
// <0, 0, >0 in semantic-version order (pre-release below release; build compared last).
int semver_compare(const Semver& a, const Semver& b);

// An RFC 3339 date-time written as "2026-03-01 8:05:00.0 +00:00:00"; none when not RFC 3339.
std::optional<std::string> format_release_date(std::string_view rfc3339);

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // https only
  std::string public_key;              // base64 of a minisign public-key file
  std::string current_version;
  std::string target = "linux";
  std::string arch = "x86_64";
  std::string installer_kind = "deb";
  models::HttpLimits limits{};
  std::filesystem::path temp_dir;  // where the installer is written; empty: the system's
  // A longer package is cut off and removed while it arrives: a peer that never ends its body
  // must not fill the disk.
  uint64_t max_package_bytes = 1ull << 30;
};

// The deployment's endpoints and key, and the running version.
UpdaterSettings default_updater_settings();
// Replaces the endpoints of default_updater_settings with this one (browser tests' stand-in).
void set_update_endpoint_for_tests(std::optional<std::string> endpoint);

struct OfferedRelease {
  Semver version;
  Semver current;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // already in the reply's form
  std::string url;
  std::string signature;
};

// Replaces the four placeholders (encoded forms first) in an endpoint text.
std::string expand_endpoint(std::string_view endpoint, const UpdaterSettings& settings);

// Throws Error "The configured updater endpoint must use a secure protocol like `https`." or
// "Updater does not have any endpoints set."
void check_updater_settings(const UpdaterSettings& settings);

// Asks the endpoints in order; none when no newer release is offered. Throws Error with the
// failure's text (see the update check's rules).
std::optional<OfferedRelease> update_check_run(const UpdaterSettings& settings);

// {"version", "current", "notes", "date"}
Json update_info_json(const OfferedRelease& release);

// What the installation needs from around it.
struct InstallHooks {
  std::function<void(std::string_view event, const Json& payload)> emit;
  std::function<void()> before_exit;  // removes the session marker
  // Ends the process once the installer runs; tests record instead.
  std::function<void()> exit_process;
  std::vector<std::string> program_args;  // this run's arguments without the program
  // The folder the package is streamed into (the data folder's "update"); removed afterwards.
  std::filesystem::path download_dir;
};

// Streams the package into hooks.download_dir, verifies it, starts its installer as an argument
// vector and calls exit_process. Throws Error with the failure's text; nothing is installed then.
void update_download_and_install(const UpdaterSettings& settings, const OfferedRelease& release,
                                 const InstallHooks& hooks);

// The installer inside a package: the package itself when it is an executable (ELF or "#!"),
// or the first executable member of a ZIP archive. Throws Error "invalid updater binary
// format", "binary for the current target not found in the archive" or the ZIP reader's text.
std::string installer_from_package(std::string_view package);

// `update_check` and `update_install` with these settings. `exit_process` ends the program once
// the installer runs (none: at once with code 0).
void add_update_commands(ipc::CommandTable& table, UpdaterSettings settings,
                         std::function<void()> exit_process = {});

}  // namespace zorq::app

// The editor's command calls against the program's command table: nothing the editor calls may
// be missing, and a command the editor never calls needs a reason to exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "app/crash.h"
#include "app/gpu_pack.h"
#include "app/update.h"
#include "ipc/commands/commands.h"
#include "shell/window.h"
#include "support/test_util.h"

namespace zorq::app {
namespace {

namespace fs = std::filesystem;

// Commands the editor does not call, and who does.
const std::map<std::string, std::string> kNotFromTheEditor = {};
// Commands the editor calls that the main table does not serve, and what serves them.
const std::map<std::string, std::string> kServedElsewhere = {
    {"data_move_continue", "the data-move window's own table while the data folder moves"},
};

std::set<std::string> editor_calls() {
  const std::regex call(R"((?:call|textErrors|invoke|callQuiet)\(\s*'([a-z_0-9]+)')");
  const std::regex progress(R"(withProgress\(\s*'[^']*',\s*'([a-z_0-9]+)')");
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(fs::path(ZORQ_SOURCE_DIR) / "frontend" / "src")) {
    const auto ext = entry.path().extension();
    if (ext != ".ts" && ext != ".tsx") continue;
    const std::string text = zorq::test::read_file(entry.path());
    for (const std::regex* re : {&call, &progress})
      for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) names.insert((*it)[1]);
  }
  return names;
}

TEST(CommandCatalogue, EveryEditorCallIsServedAndEveryCommandIsCalled) {
  ipc::CommandTable table;
  ipc::add_standard_commands(table);
  add_crash_commands(table);
  add_update_commands(table, default_updater_settings());
  add_gpu_pack_commands(table);
  shell::add_window_commands(table, std::make_shared<std::atomic<shell::NativeWindow*>>(nullptr));
  const auto served = table.names();
  const std::set<std::string> backend(served.begin(), served.end());
  const std::set<std::string> calls = editor_calls();
  ASSERT_GT(calls.size(), 20u) << "the editor's calls were not found";

  for (const auto& name : calls)
    EXPECT_TRUE(backend.count(name) || kServedElsewhere.count(name)) << "the editor calls " << name << ", which no one serves";
  for (const auto& [name, where] : kServedElsewhere) EXPECT_TRUE(calls.count(name)) << name << " (" << where << ") is never called";
  for (const auto& name : backend)
    EXPECT_TRUE(calls.count(name) || kNotFromTheEditor.count(name)) << name << " is served but the editor never calls it";
  for (const auto& [name, why] : kNotFromTheEditor) {
    EXPECT_TRUE(backend.count(name)) << name << " is listed as called elsewhere (" << why << ") but not served";
    EXPECT_FALSE(calls.count(name)) << name << " is listed as not called, but the editor calls it";
  }
}

}  // namespace
}  // namespace zorq::app

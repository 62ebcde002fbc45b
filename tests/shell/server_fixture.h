/*
 * Builds the whole command path in one process: a command table, the dispatcher that runs it, the
 * event hub and the HTTP server over both. The constructors fill the table, then SetUp starts the
 * server, so a derived fixture can add commands in its own constructor and change limits by
 * overriding options().
 */
#pragma once
// A local server on a free loopback port with the standard commands and a few of the test's own:
// t_quick answers at once, t_long waits for the gate, t_emit sends n events.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ipc/app_state.h"
#include "ipc/commands/commands.h"
#include "ipc/test_kinds.h"
#include "shell/event_hub.h"
#include "shell/server.h"
#include "shell/test_client.h"
#include "support/test_util.h"

namespace zorq::shell {
namespace {

using test::EditorClient;
using test::Gate;

// "console.log("hi");\n" compressed with Brotli.
const unsigned char SCRIPT_BR[] = {0xb,  0x9,  0x80, 0x63, 0x6f, 0x6e, 0x73, 0x6f, 0x6c, 0x65, 0x2e, 0x6c,
                                   0x6f, 0x67, 0x28, 0x22, 0x68, 0x69, 0x22, 0x29, 0x3b, 0xa,  0x3};
const std::string_view PAGE = "<!doctype html><title>t</title>";
// The last field is the unpacked size: 19 for the script's text, and the stored size itself for
// the page, which is not compressed.
const Asset ASSETS[] = {
    {"/index.html", "text/html; charset=utf-8", reinterpret_cast<const unsigned char*>(PAGE.data()), PAGE.size(), false,
     PAGE.size()},
    {"/assets/app-1.js", "text/javascript; charset=utf-8", SCRIPT_BR, sizeof SCRIPT_BR, true, 19},
};
const AssetTable TABLE{ASSETS, "'sha256-abc'"};

class ServerTest : public testing::Test {
 protected:
  ServerTest()
      : registry_(ipc::test::test_kinds()),
        state_(ipc::AppPaths{dir_.path(), dir_ / "gpu-runtime", {}, {}, false}, registry_) {
    ipc::add_standard_commands(table_);
    table_.add("t_long", ipc::RunsOn::Task, [this](const ipc::Args&, ipc::CommandContext&) { return Json(gate_.wait()); });
    table_.add("t_quick", ipc::RunsOn::Handler, [](const ipc::Args&, ipc::CommandContext&) { return Json("quick"); });
    table_.add("t_emit", ipc::RunsOn::Handler, [](const ipc::Args& a, ipc::CommandContext& ctx) {
      for (int64_t i = 0; i < a.i64("n"); ++i) ctx.events.emit("zorq://test", Json(i));
      return Json(nullptr);
    });
    dispatcher_ = std::make_unique<ipc::Dispatcher>(table_, ipc::CommandContext{state_, hub_});
  }
  // The server is made here because a virtual call in the constructor would reach only this
  // class's options().
  void SetUp() override {
    server_ = std::make_unique<LocalServer>(options(), TABLE, *dispatcher_, hub_);
    server_->start();
  }
  virtual ServerOptions options() const {
    ServerOptions o;
    o.port = 0;
    o.ping_interval = std::chrono::milliseconds(100);
    return o;
  }
  // The gate opens first, or a command blocked in wait() would never return. The server then stops
  // before the dispatcher it passes commands to. server_ is null if SetUp never made it.
  ~ServerTest() override {
    gate_.release();
    if (server_) server_->stop();
    dispatcher_->shutdown();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", server_->port());
    // Bodies stay as sent, so a test can compare the compressed bytes.
    c.set_decompress(false);
    return c;
  }
  EditorClient editor(std::string id = "page") { return EditorClient(server_->port(), server_->secret(), std::move(id)); }
  std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Order matters: state_ is built from dir_ and registry_, and members are destroyed in reverse,
  // so the server goes before the dispatcher and hub it was given.
  zorq::test::TempDir dir_;
  runtime::NodeLibrary registry_;
  ipc::AppState state_;
  ipc::CommandTable table_;
  EventHub hub_;
  std::unique_ptr<ipc::Dispatcher> dispatcher_;
  std::unique_ptr<LocalServer> server_;
  Gate gate_;
};

}  // namespace
}  // namespace zorq::shell

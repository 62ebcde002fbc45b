#pragma once
// The local server: serves the editor's files, one event stream per page and one POST per
// command, on 127.0.0.1 only, to requests that carry this launch's secret.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "ipc/dispatcher.h"
#include "shell/assets.h"
#include "shell/event_hub.h"

namespace zorq::shell {

struct ServerOptions {
  uint16_t port = 47821;  // 0: any free port
  std::string secret;     // empty: a new random one
  // Threads that answer requests; every open event stream holds one, so there are fewer
  // streams than threads and the rest always answer commands.
  size_t threads = 64;
  size_t max_event_streams = 32;
  // The largest command body: a whole project document or a picture as a data URL fits.
  size_t max_command_bytes = size_t{64} << 20;
  // A connection has this long to send a request's line and headers (after connecting or after
  // its previous reply); an idle connection is closed then.
  std::chrono::milliseconds head_timeout{5000};
  std::chrono::milliseconds ping_interval{15000};
};

class LocalServer {
 public:
  // Binds at once, for this server alone; throws Error "port {port} is in use by another
  // program; start with --port 0 or another port", "cannot listen on 127.0.0.1:{port}:
  // {reason}", or when the threads do not outnumber the event streams.
  LocalServer(ServerOptions options, const AssetTable& assets, ipc::Dispatcher& dispatcher, EventHub& hub);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  uint16_t port() const noexcept;
  const std::string& secret() const noexcept;
  // "http://127.0.0.1:{port}/?token={secret}": the address that lets a page in.
  std::string launch_url() const;
  std::string origin() const;

  // Serves on a thread of its own until stop(); returns once requests are answered.
  void start();
  // Ends every event stream, stops answering and waits for the server's threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zorq::shell

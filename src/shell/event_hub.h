#pragma once
// The server-sent-event streams of the pages: one per page (its client id), each with its own
// queue, so that emitting an event or a reply only enqueues and never waits for a page.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"

namespace zorq::shell {

class EventHub final : public ipc::EventSink {
 public:
  struct Limits {
    size_t queued_event_bytes = 32u << 20;           // events beyond this are dropped for a slow page
    std::chrono::seconds keep_unconnected{60};       // a stream nobody reads is forgotten after this
  };

  class Stream;

  EventHub() : EventHub(Limits{}) {}
  explicit EventHub(Limits limits) : limits_(limits) {}
  ~EventHub() override;

  // "event: zorq" to every connected page.
  void emit(std::string_view event, const Json& payload) noexcept override;
  // "event: reply" to the page `client`, also when its stream is not (yet) connected.
  void reply(const std::string& client, const Json& call_id, const ipc::Reply& reply) noexcept;

  // A new connection of `client`'s stream; an older connection of the same client ends. None
  // when `max_streams` other pages are connected already.
  std::shared_ptr<Stream> connect(const std::string& client, size_t max_streams = SIZE_MAX);

  // The next frames to send, waiting at most `wait`: empty on time-out; none when this
  // connection has ended (hub closing, or replaced by a newer one).
  std::optional<std::vector<std::string>> next(const std::shared_ptr<Stream>& stream, std::chrono::milliseconds wait);
  // The connection went away (the page left or a write failed).
  void disconnect(const std::shared_ptr<Stream>& stream);

  // The stream's own socket, from the moment its response head is out: a reply that finds
  // nothing queued before it and nobody writing is sent straight to it as one chunk of the
  // response, without blocking, by the thread that replies. What the socket does not take at
  // once waits for the stream's thread.
  void attach(const std::shared_ptr<Stream>& stream, int socket);
  // The stream's thread: waits up to `wait` for frames and hands them, with what a direct send
  // left, to `write` as chunks of the response (a ping on time-out). Ended: this connection is
  // over and no direct send uses its socket any more.
  enum class Pumped { Written, Ended, WriteFailed };
  using ChunkWriter = std::function<bool(std::string_view chunks)>;
  Pumped pump(const std::shared_ptr<Stream>& stream, std::chrono::milliseconds wait, const ChunkWriter& write);

  // Ends every connection (the server is stopping).
  void close();

  size_t connected_streams() const;

 private:
  struct Entry;
  std::shared_ptr<Entry> entry_locked(const std::string& client);
  static bool send_direct(Entry& e, std::unique_lock<std::mutex>& lock, const std::string& frame);
  static void detach_locked(Stream& stream, std::unique_lock<std::mutex>& lock);
  void prune_locked(std::chrono::steady_clock::time_point now);

  const Limits limits_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Entry>> clients_;
  bool closed_ = false;
};

// "event: {name}\ndata: {json}\n\n"
std::string sse_frame(std::string_view name, std::string_view json);
// One chunk of a chunked response body: its size in hex, CRLF, the bytes, CRLF.
void append_chunk(std::string& out, std::string_view bytes);

}  // namespace zorq::shell

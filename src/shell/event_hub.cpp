#include "shell/event_hub.h"

#include <sys/socket.h>

#include <fmt/format.h>

#include "core/json.h"

namespace zorq::shell {

// The queue of one page. Guarded by its own mutex, so a slow page never holds the hub.
struct EventHub::Entry {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::string> frames;
  size_t event_bytes = 0;
  uint64_t generation = 0;  // the connection that may read
  bool connected = false;
  bool closed = false;
  // The socket of the current connection once replies may go straight to it; the socket a
  // direct send writes to now; whether the stream's thread writes; the tail of a chunk the
  // socket did not take at once; threads waiting for a direct send to end.
  int socket = -1;
  int sending_to = -1;
  bool pumping = false;
  std::string unsent;
  int awaiting_send = 0;
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

class EventHub::Stream {
 public:
  Stream(std::string client, std::shared_ptr<Entry> entry, uint64_t generation)
      : client(std::move(client)), entry(std::move(entry)), generation(generation) {}
  const std::string client;
  const std::shared_ptr<Entry> entry;
  const uint64_t generation;
  int socket = -1;  // once attached; under the entry's mutex
};

std::string sse_frame(std::string_view name, std::string_view json) {
  std::string out;
  out.reserve(name.size() + json.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  out += json;
  out += "\n\n";
  return out;
}

void append_chunk(std::string& out, std::string_view bytes) {
  out += fmt::format("{:x}\r\n", bytes.size());
  out += bytes;
  out += "\r\n";
}

EventHub::~EventHub() { close(); }

std::shared_ptr<EventHub::Entry> EventHub::entry_locked(const std::string& client) {
  auto& e = clients_[client];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

// With the lock held on entry and on return; false when the frame must be queued instead.
bool EventHub::send_direct(Entry& e, std::unique_lock<std::mutex>& lock, const std::string& frame) {
  if (e.socket < 0 || e.sending_to >= 0 || e.pumping || e.closed || !e.frames.empty() || !e.unsent.empty())
    return false;
  const int socket = e.socket;
  const uint64_t generation = e.generation;
  e.sending_to = socket;
  lock.unlock();
  std::string chunk;
  chunk.reserve(frame.size() + 16);
  append_chunk(chunk, frame);
  const ssize_t n = ::send(socket, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  lock.lock();
  e.sending_to = -1;
  // The rest goes after it from the stream's thread; after a failed send its write fails too and
  // ends the stream. A connection that ended meanwhile takes nothing more.
  const size_t sent = n > 0 ? size_t(n) : 0;
  if (sent < chunk.size() && e.socket == socket && e.generation == generation) e.unsent = chunk.substr(sent);
  if (!e.unsent.empty() || !e.frames.empty() || e.awaiting_send > 0) e.cv.notify_all();
  return true;
}

// No direct send starts on the stream's socket after this, and none is under way on return.
void EventHub::detach_locked(Stream& stream, std::unique_lock<std::mutex>& lock) {
  Entry& e = *stream.entry;
  if (stream.socket < 0) return;
  if (e.socket == stream.socket) e.socket = -1;
  ++e.awaiting_send;
  e.cv.wait(lock, [&] { return e.sending_to != stream.socket; });
  --e.awaiting_send;
  stream.socket = -1;
}

void EventHub::prune_locked(std::chrono::steady_clock::time_point now) {
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool stale;
    {
      std::lock_guard lock(it->second->mutex);
      stale = !it->second->connected && now - it->second->since > limits_.keep_unconnected;
    }
    it = stale ? clients_.erase(it) : std::next(it);
  }
}

void EventHub::emit(std::string_view event, const Json& payload) noexcept {
  std::string frame;
  try {
    Json message = Json::object();
    message["event"] = std::string(event);
    message["payload"] = payload;
    frame = sse_frame("zorq", dump_json(message));
  } catch (...) {
    return;
  }
  std::vector<std::shared_ptr<Entry>> targets;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (auto& [_, e] : clients_) targets.push_back(e);
  }
  for (auto& e : targets) {
    std::lock_guard lock(e->mutex);
    // Only pages that listen get events; one that cannot keep up loses the newest ones.
    if (!e->connected || e->closed || e->event_bytes + frame.size() > limits_.queued_event_bytes) continue;
    e->event_bytes += frame.size();
    e->frames.push_back(frame);
    e->cv.notify_one();
  }
}

void EventHub::reply(const std::string& client, const Json& call_id, const ipc::Reply& reply) noexcept {
  std::string frame;
  try {
    std::string json = "{\"id\":";
    json += dump_json(call_id);
    json += reply.ok ? ",\"ok\":true,\"result\":" : ",\"ok\":false,\"error\":";
    json += reply.json;
    json += '}';
    frame = sse_frame("reply", json);
  } catch (...) {
    return;
  }
  std::shared_ptr<Entry> e;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    prune_locked(std::chrono::steady_clock::now());
    e = entry_locked(client);
  }
  std::unique_lock lock(e->mutex);
  if (send_direct(*e, lock, frame)) return;
  e->frames.push_back(std::move(frame));
  e->cv.notify_one();
}

std::shared_ptr<EventHub::Stream> EventHub::connect(const std::string& client, size_t max_streams) {
  std::lock_guard lock(mutex_);
  prune_locked(std::chrono::steady_clock::now());
  size_t others = 0;
  for (const auto& [id, e] : clients_) {
    std::lock_guard elock(e->mutex);
    if (id != client && e->connected && !e->closed) ++others;
  }
  if (others >= max_streams) return nullptr;
  auto e = entry_locked(client);
  std::lock_guard elock(e->mutex);
  if (closed_) e->closed = true;
  ++e->generation;
  e->connected = true;
  e->socket = -1;  // the older connection's, until this one attaches
  e->unsent.clear();
  e->cv.notify_all();  // an older connection of this page ends
  return std::make_shared<Stream>(client, e, e->generation);
}

std::optional<std::vector<std::string>> EventHub::next(const std::shared_ptr<Stream>& stream,
                                                       std::chrono::milliseconds wait) {
  Entry& e = *stream->entry;
  std::unique_lock lock(e.mutex);
  auto ended = [&] { return e.closed || e.generation != stream->generation; };
  e.cv.wait_for(lock, wait, [&] { return ended() || !e.frames.empty(); });
  if (ended()) return std::nullopt;
  std::vector<std::string> out(std::make_move_iterator(e.frames.begin()), std::make_move_iterator(e.frames.end()));
  e.frames.clear();
  e.event_bytes = 0;
  return out;
}

void EventHub::attach(const std::shared_ptr<Stream>& stream, int socket) {
  Entry& e = *stream->entry;
  std::lock_guard lock(e.mutex);
  if (e.generation != stream->generation || e.closed) return;
  e.socket = socket;
  stream->socket = socket;
}

EventHub::Pumped EventHub::pump(const std::shared_ptr<Stream>& stream, std::chrono::milliseconds wait,
                                const ChunkWriter& write) {
  Entry& e = *stream->entry;
  std::unique_lock lock(e.mutex);
  auto ended = [&] { return e.closed || e.generation != stream->generation; };
  const bool ready = e.cv.wait_for(lock, wait, [&] {
    return ended() || (e.sending_to < 0 && (!e.frames.empty() || !e.unsent.empty()));
  });
  if (ended()) {
    detach_locked(*stream, lock);
    return Pumped::Ended;
  }
  if (!ready && e.sending_to >= 0) return Pumped::Written;  // a reply is going out: no ping needed
  std::string chunks = std::move(e.unsent);
  e.unsent.clear();
  for (const std::string& f : e.frames) append_chunk(chunks, f);
  e.frames.clear();
  e.event_bytes = 0;
  if (chunks.empty()) append_chunk(chunks, ": ping\n\n");
  e.pumping = true;
  lock.unlock();
  const bool ok = write(chunks);
  lock.lock();
  e.pumping = false;
  return ok ? Pumped::Written : Pumped::WriteFailed;
}

void EventHub::disconnect(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  Entry& e = *stream->entry;
  std::unique_lock elock(e.mutex);
  // No direct send may still use this connection's socket once it is closed.
  detach_locked(*stream, elock);
  if (e.generation != stream->generation) return;  // a newer connection took over
  e.unsent.clear();
  e.connected = false;
  e.since = std::chrono::steady_clock::now();
  e.frames.clear();  // a page that comes back is a new page: its calls are gone with it
  e.event_bytes = 0;
}

void EventHub::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [_, e] : clients_) {
    std::lock_guard elock(e->mutex);
    e->closed = true;
    e->cv.notify_all();
  }
}

size_t EventHub::connected_streams() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [_, e] : clients_) {
    std::lock_guard elock(e->mutex);
    if (e->connected && !e->closed) ++n;
  }
  return n;
}

}  // namespace zorq::shell

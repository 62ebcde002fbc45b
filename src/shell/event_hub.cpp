#include "shell/event_hub.h"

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
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
};

class EventHub::Stream {
 public:
  Stream(std::string client, std::shared_ptr<Entry> entry, uint64_t generation)
      : client(std::move(client)), entry(std::move(entry)), generation(generation) {}
  const std::string client;
  const std::shared_ptr<Entry> entry;
  const uint64_t generation;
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

EventHub::~EventHub() { close(); }

std::shared_ptr<EventHub::Entry> EventHub::entry_locked(const std::string& client) {
  auto& e = clients_[client];
  if (!e) e = std::make_shared<Entry>();
  return e;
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
  std::lock_guard lock(e->mutex);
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

void EventHub::disconnect(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(mutex_);
  Entry& e = *stream->entry;
  std::lock_guard elock(e.mutex);
  if (e.generation != stream->generation) return;  // a newer connection took over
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

/*
 * Reads the event stream on a thread of its own and sorts what arrives into replies, events and
 * comments, while commands are posted from the caller's thread over a new connection each. One
 * mutex guards what the reader shares, and one condition variable wakes the waiting methods after
 * each change. Call open_stream before waiting for anything; the waits also return early once the
 * stream has ended.
 */
#pragma once
// The editor's side of the local server, for tests: takes the launch secret, holds one event
// stream, and invokes commands by POST, matching replies by call id.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/json.h"

namespace zorq::test {

struct SseMessage {
  std::string event;
  Json data;
};

class EditorClient {
 public:
  EditorClient(uint16_t port, std::string secret, std::string client = "test-page")
      : port_(port), secret_(std::move(secret)), client_(std::move(client)) {}
  ~EditorClient() { close(); }

  // The event stream is requested with the cookie alone; commands send the header too.
  httplib::Headers headers(bool with_token_header = true) const {
    httplib::Headers h{{"Cookie", "zorq_token=" + secret_}};
    if (with_token_header) h.emplace("X-Zorq-Token", secret_);
    return h;
  }

  // Opens the event stream; true once the server answered it.
  bool open_stream() {
    // Call this once per client: assigning to a std::thread that is still joinable terminates the
    // program.
    reader_ = std::thread([this] {
      httplib::Client cli("127.0.0.1", port_);
      cli.set_read_timeout(std::chrono::seconds(60));
      cli.Get(("/events?client=" + client_).c_str(), headers(false),
              [this](const httplib::Response& res) {
                std::lock_guard l(m_);
                status_ = res.status;
                cv_.notify_all();
                // Returning false cancels the request, so a refused stream sets ended_ soon after
                // status_.
                return res.status == 200;
              },
              [this](const char* data, size_t n) {
                std::lock_guard l(m_);
                buffer_.append(data, n);
                parse_locked();
                cv_.notify_all();
                return !closing_;
              });
      std::lock_guard l(m_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock l(m_);
    // Zero means no answer yet. ended_ covers a connection that failed without any status.
    cv_.wait_for(l, std::chrono::seconds(20), [&] { return status_ != 0 || ended_; });
    return status_ == 200;
  }

  // How long a POST and its reply may take.
  void set_deadline(std::chrono::seconds limit) { deadline_ = limit; }

  // Posts the command; the HTTP status of the POST (-1 when none came in time).
  int post(const std::string& command, const Json& args, int64_t id) {
    Json body{{"id", id}, {"client", client_}, {"args", args}};
    return post_text(command, body.dump());
  }
  int post_text(const std::string& command, const std::string& body) {
    httplib::Client cli("127.0.0.1", port_);
    cli.set_tcp_nodelay(true);
    cli.set_connection_timeout(deadline_);
    cli.set_read_timeout(deadline_);
    cli.set_write_timeout(deadline_);
    auto res = cli.Post(("/ipc/" + command).c_str(), headers(), body, "application/json");
    return res ? res->status : -1;
  }

  // Posts and waits for the reply: {"id", "ok", "result"/"error"}.
  Json invoke(const std::string& command, const Json& args = Json::object()) {
    const int64_t id = next_id_++;
    // Anything but 202 means no reply will follow, so null is returned at once instead of after
    // the deadline.
    if (post(command, args, id) != 202) return nullptr;
    return wait_reply(id, deadline_);
  }

  // Replies stay in the map, so one that came before this call is found at once and can be read
  // again. Null means none arrived before the limit or the stream's end.
  Json wait_reply(int64_t id, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    cv_.wait_for(l, limit, [&] { return replies_.count(id) > 0 || ended_; });
    auto it = replies_.find(id);
    return it == replies_.end() ? Json(nullptr) : it->second;
  }

  // Waits until `done(events)` holds for the "zorq" events received so far.
  template <class Pred>
  std::vector<Json> wait_events(Pred done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // The predicate runs with m_ held, so it must not call this client's locking methods. After a
    // timeout the events so far are returned, and the caller has to check them.
    std::unique_lock l(m_);
    cv_.wait_for(l, limit, [&] { return done(events_) || ended_; });
    return events_;
  }

  // The event stream's HTTP status (0 before an answer).
  int stream_status() {
    std::lock_guard l(m_);
    return status_;
  }

  std::vector<std::string> comments() {
    std::lock_guard l(m_);
    return comments_;
  }
  bool ended() {
    std::lock_guard l(m_);
    return ended_;
  }
  bool wait_ended(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return ended_; });
  }

  void close() {
    {
      // The lock is released before the join, since the reader needs m_ to finish. The reader
      // notices closing_ only when data arrives, so the server's pings keep this wait short.
      std::lock_guard l(m_);
      closing_ = true;
    }
    if (reader_.joinable()) reader_.join();
  }

  int64_t next_id() { return next_id_++; }

 private:
  // The caller holds m_. A frame ends at a blank line; an unfinished one stays in buffer_ until
  // more bytes come.
  void parse_locked() {
    size_t end;
    while ((end = buffer_.find("\n\n")) != std::string::npos) {
      const std::string frame = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      if (frame.rfind(':', 0) == 0) {
        comments_.push_back(frame);
        continue;
      }
      std::string event, data;
      size_t pos = 0;
      while (pos < frame.size()) {
        size_t nl = frame.find('\n', pos);
        // The frame was cut before its blank line, so its last line has no newline.
        if (nl == std::string::npos) nl = frame.size();
        const std::string line = frame.substr(pos, nl - pos);
        if (line.rfind("event: ", 0) == 0) event = line.substr(7);
        if (line.rfind("data: ", 0) == 0) data += line.substr(6);
        pos = nl + 1;
      }
      Json j = Json::parse(data);
      if (event == "reply") {
        replies_[j["id"].get<int64_t>()] = j;
      } else if (event == "zorq") {
        events_.push_back(j);
      }
    }
  }

  uint16_t port_;
  std::string secret_;
  std::string client_;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string buffer_;
  std::map<int64_t, Json> replies_;
  std::vector<Json> events_;
  std::vector<std::string> comments_;
  int status_ = 0;
  bool ended_ = false;
  bool closing_ = false;
  // Shared by invoke and next_id, so ids taken by hand never clash with those of invoke.
  std::atomic<int64_t> next_id_{1};
  std::chrono::seconds deadline_{30};
};

}  // namespace zorq::test

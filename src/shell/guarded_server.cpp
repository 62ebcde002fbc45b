#include "shell/guarded_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace zorq::shell {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t CHUNK = 16u << 10;

// What the request being answered on this thread leaves to run after its reply, and the gate
// whose worker this thread is.
thread_local std::function<void()>* after_reply_slot = nullptr;
thread_local void* answering_gate = nullptr;
thread_local int answered_fd = -1;

// Milliseconds until `t`, rounded up so that a wait never ends just before it.
int ms_until(Clock::time_point t) {
  const auto left = t - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : int(ms);
}

// True once `fd` is ready for `events` (or failed, which the next call reports); false at `deadline`.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, ms_until(deadline));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// Writes everything; fails when the peer takes nothing for the time-out.
bool send_all(int fd, std::string_view bytes, std::chrono::milliseconds timeout) {
  size_t off = 0;
  auto deadline = Clock::now() + timeout;
  while (off < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += size_t(n);
      deadline = Clock::now() + timeout;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && would_block() && wait_ready(fd, POLLOUT, deadline)) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

std::string plain_response(int status, std::string_view reason, std::string_view text) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, reason, text.size(), text);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  ip.clear();
  port = 0;
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  auto* sa = reinterpret_cast<sockaddr*>(&a);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return;
  char host[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  ip = host;
}

}  // namespace

std::optional<uint64_t> declared_body_length(const httplib::Request& req) {
  if (req.has_header("Transfer-Encoding")) return std::nullopt;
  const size_t count = req.get_header_value_count("Content-Length");
  if (count == 0) return 0;
  if (count > 1) return std::nullopt;
  const std::string text = req.get_header_value("Content-Length");
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + uint64_t(ch - '0');
  }
  return n;
}

class GuardedServer::Connection {
 public:
  explicit Connection(int fd) : fd(fd) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  std::string buf;  // read from the socket, not yet handed to the server from `pos` on
  size_t pos = 0;
  size_t scanned = 0;  // where the search for the end of the head resumes
  Clock::time_point deadline;
  bool draining = false;  // answered and closing: what still arrives is read off and dropped
  size_t drained = 0;
  size_t served = 0;
  bool registered = false;  // in the epoll set (one report at a time)
  // The two ends' addresses, asked of the system once per connection.
  struct Address {
    bool known = false;
    std::string ip;
    int port = 0;
  };
  Address remote, local;
  // The request being answered: bytes handed on, where its head ended, its declared body.
  uint64_t delivered = 0;
  std::optional<uint64_t> head_end;
  std::optional<uint64_t> body_length;

  size_t buffered() const { return buf.size() - pos; }
  void compact() {
    buf.erase(0, pos);
    pos = 0;
    scanned = 0;
  }
  bool head_complete() {
    const size_t from = std::max(pos, scanned >= 3 ? scanned - 3 : size_t{0});
    scanned = buf.size();
    return buf.find("\r\n\r\n", from) != std::string::npos;
  }
};

namespace {

// The server reads and writes a connection through this: first what the waiting thread has
// already read, then the socket, each read and write bounded by the time-out. The first write of
// a reply (its head) is held until the next one, a read or the reply's end, so that a head and
// its body leave in one segment.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(GuardedServer::Connection& c, std::chrono::milliseconds timeout) : c_(c), timeout_(timeout) {}

  bool is_readable() const override {
    if (c_.buffered() > 0) return true;
    return flush() && wait_ready(c_.fd, POLLIN, Clock::now() + timeout_);
  }
  bool is_writable() const override { return wait_ready(c_.fd, POLLOUT, Clock::now() + timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!flush()) return -1;
    if (c_.buffered() == 0) {
      c_.buf.clear();
      c_.pos = 0;
      c_.scanned = 0;
      const auto deadline = Clock::now() + timeout_;
      for (;;) {
        if (!wait_ready(c_.fd, POLLIN, deadline)) return -1;
        const bool direct = size >= CHUNK;  // large reads skip the buffer
        if (!direct) c_.buf.resize(CHUNK);
        const ssize_t n = ::recv(c_.fd, direct ? ptr : c_.buf.data(), direct ? size : CHUNK, 0);
        if (!direct) c_.buf.resize(n > 0 ? size_t(n) : 0);
        if (n > 0) {
          if (!direct) break;
          c_.delivered += uint64_t(n);
          return n;
        }
        if (n == 0) return 0;
        if (errno != EINTR && !would_block()) return -1;
      }
    }
    const size_t n = std::min(size, c_.buffered());
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    c_.delivered += n;
    return ssize_t(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wrote_) {
      wrote_ = true;
      held_.assign(ptr, size);
      return ssize_t(size);
    }
    if (held_.empty()) return send_all(c_.fd, std::string_view(ptr, size), timeout_) ? ssize_t(size) : -1;
    held_.append(ptr, size);
    return flush() ? ssize_t(size) : -1;
  }

  // Sends a held head; false when the connection failed.
  bool flush() const {
    if (held_.empty()) return true;
    const bool ok = send_all(c_.fd, held_, timeout_);
    held_.clear();
    return ok;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { known(c_.remote, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { known(c_.local, false, ip, port); }
  socket_t socket() const override { return c_.fd; }

 private:
  void known(GuardedServer::Connection::Address& a, bool peer, std::string& ip, int& port) const {
    if (!a.known) {
      address_of(c_.fd, peer, a.ip, a.port);
      a.known = true;
    }
    ip = a.ip;
    port = a.port;
  }

  GuardedServer::Connection& c_;
  const std::chrono::milliseconds timeout_;
  bool wrote_ = false;
  mutable std::string held_;
};

// The stream of the request being answered on this thread.
thread_local ConnectionStream* answered_stream = nullptr;

}  // namespace

// Every idle worker waits (epoll) for the next request head of any idle connection, and each
// readiness is reported once, to one of them: the worker woken for a connection reads it and,
// once its head is whole, answers it itself, so a request reaches its handler without a
// hand-over between threads. The system wakes the worker that began waiting last, so the one
// that answered a connection's previous request usually takes its next one too. Workers arm a
// connection again after each reply. One timer, set to the earliest deadline of the waiting
// connections, is reported to one worker, which closes what is due: no worker is woken to learn
// of a new deadline.
class GuardedServer::Gate {
 public:
  Gate(GuardedServer& server, ConnectionLimits limits) : server_(server), limits_(limits) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wake_;
    // Edge-triggered: each expiry is reported once, to one worker.
    epoll_event tick{};
    tick.events = EPOLLIN | EPOLLET;
    tick.data.fd = timer_;
    if (epoll_ < 0 || wake_ < 0 || timer_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0 ||
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &tick) != 0) {
      const std::string reason = std::strerror(errno);
      close_fds();
      throw Error("cannot start the local server's connection thread: " + reason);
    }
    for (size_t i = 0; i < std::max<size_t>(1, limits_.workers); ++i) {
      workers_.emplace_back([this] {
        pthread_setname_np(pthread_self(), "zorq-http");
        work();
      });
    }
  }
  ~Gate() {
    stop();
    close_fds();
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  const ConnectionLimits& limits() const { return limits_; }

  void admit(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>(fd);
    c->deadline = Clock::now() + limits_.head_timeout;
    park(std::move(c));
  }

  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      // Requests being answered end at their next read or write.
      for (int fd : serving_) ::shutdown(fd, SHUT_RDWR);
    }
    wake();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(m_);
    parked_.clear();
  }

  // Whether a worker other than the calling one is free to answer requests.
  bool another_idle() const { return idle_.load() > 0; }

 private:
  void close_fds() {
    for (int* fd : {&epoll_, &wake_, &timer_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }

  // With the lock held: the timer goes off no later than `t`.
  void set_timer_locked(Clock::time_point t) {
    if (t >= timer_at_) return;
    timer_at_ = t;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    itimerspec spec{};
    // Zero would disarm it; a time already past goes off at once.
    spec.it_value.tv_sec = std::max<int64_t>(0, since / 1'000'000'000);
    spec.it_value.tv_nsec = std::max<int64_t>(1, since % 1'000'000'000);
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
  }

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }

  // Asks for the connection's next readiness (one report, then it is asked for again).
  bool arm(Connection& c) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = c.fd;
    if (::epoll_ctl(epoll_, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) != 0) return false;
    c.registered = true;
    return true;
  }

  // Among the connections waiting for their next bytes (closed instead when stopping or when its
  // socket failed); beyond the limit the one closest to its deadline is closed.
  void park(std::unique_ptr<Connection> c) {
    std::unique_ptr<Connection> shed;
    {
      std::lock_guard lock(m_);
      if (stopping_ || !arm(*c)) return;
      const int fd = c->fd;
      set_timer_locked(c->deadline);
      parked_[fd] = std::move(c);
      if (parked_.size() > limits_.max_waiting) {
        auto oldest = std::min_element(parked_.begin(), parked_.end(), [](const auto& a, const auto& b) {
          return a.second->deadline < b.second->deadline;
        });
        shed = std::move(oldest->second);
        parked_.erase(oldest);
      }
    }
  }

  // The connection a readiness report names, now this thread's; none when another thread took
  // it meanwhile (to expire or shed it).
  std::unique_ptr<Connection> claim(int fd) {
    std::lock_guard lock(m_);
    auto it = parked_.find(fd);
    if (it == parked_.end()) return nullptr;
    auto c = std::move(it->second);
    parked_.erase(it);
    return c;
  }

  // Sends what is left of the reply side's end, then reads off what the peer still sends for a
  // short while: closing with unread input would reset the connection and could lose the reply.
  void start_closing(Connection& c) {
    ::shutdown(c.fd, SHUT_WR);
    c.draining = true;
    c.buf.clear();
    c.pos = 0;
    c.deadline = Clock::now() + limits_.linger;
  }

  void refuse(Connection& c, int status, std::string_view reason, std::string_view text) {
    const std::string response = plain_response(status, reason, text);
    [[maybe_unused]] const ssize_t n = ::send(c.fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    start_closing(c);
  }

  // Returns the next connection to answer, with its head whole (none when stopping).
  std::unique_ptr<Connection> wait_for_head() {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (stopping_) return nullptr;
      }
      epoll_event ev{};
      ++idle_;
      const int n = ::epoll_wait(epoll_, &ev, 1, -1);
      --idle_;
      if (n <= 0) continue;
      if (ev.data.fd == timer_) {
        uint64_t ticks;
        [[maybe_unused]] const ssize_t r = ::read(timer_, &ticks, sizeof ticks);
        expire();
        continue;
      }
      if (ev.data.fd == wake_) {
        std::lock_guard lock(m_);
        if (stopping_) {
          wake();  // the next worker ends too
          return nullptr;
        }
        uint64_t v;
        [[maybe_unused]] const ssize_t r = ::read(wake_, &v, sizeof v);
        continue;
      }
      if (auto c = claim(ev.data.fd)) {
        if (auto ready = on_readable(std::move(c))) return ready;
      }
    }
  }

  // Reads what has come; the connection once its head is whole, otherwise it waits again (or is closed).
  std::unique_ptr<Connection> on_readable(std::unique_ptr<Connection> c) {
    const int fd = c->fd;
    if (c->draining) {
      char scratch[CHUNK];
      for (;;) {
        const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
        if (n > 0 && (c->drained += size_t(n)) <= limits_.linger_bytes) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) park(std::move(c));
        return nullptr;  // ended, failed or sent too much: closed
      }
    }
    for (;;) {
      // At most one byte past the limit, so that an over-long head is seen as such.
      const size_t room = std::min(CHUNK, limits_.max_head_bytes + 1 - c->buffered());
      const size_t old = c->buf.size();
      c->buf.resize(old + room);
      const ssize_t n = ::recv(fd, c->buf.data() + old, room, 0);
      c->buf.resize(old + (n > 0 ? size_t(n) : 0));
      if (n > 0) {
        if (c->head_complete()) return c;
        if (c->buffered() > limits_.max_head_bytes) {
          refuse(*c, 431, "Request Header Fields Too Large",
                 fmt::format("the request's line and headers are longer than {} bytes", limits_.max_head_bytes));
          park(std::move(c));
          return nullptr;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && would_block()) park(std::move(c));
      return nullptr;  // otherwise the peer left before sending a whole request
    }
  }

  // The timer went off: closes the connections that are due and sets it for the next one.
  void expire() {
    const auto now = Clock::now();
    std::vector<std::unique_ptr<Connection>> due;
    {
      std::lock_guard lock(m_);
      timer_at_ = Clock::time_point::max();
      auto next = Clock::time_point::max();
      for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->second->deadline <= now) {
          due.push_back(std::move(it->second));
          it = parked_.erase(it);
        } else {
          next = std::min(next, it->second->deadline);
          ++it;
        }
      }
      if (next != Clock::time_point::max()) set_timer_locked(next);
    }
    for (auto& c : due) {
      if (c->draining || c->buffered() == 0) continue;  // an idle connection just closes
      refuse(*c, 408, "Request Timeout",
             fmt::format("the request's headers did not arrive within {} ms", limits_.head_timeout.count()));
      park(std::move(c));
    }
  }

  void work() {
    while (auto c = wait_for_head()) answer(std::move(c));
  }

  // Answers the connection's requests whose heads are in hand, then parks it.
  void answer(std::unique_ptr<Connection> c) {
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (stopping_) return;
        serving_.insert(c->fd);
      }
      bool keep = false;
      std::function<void()> after;
      after_reply_slot = &after;
      answering_gate = this;
      answered_fd = c->fd;
      try {
        keep = server_.serve(*c);
      } catch (...) {
        keep = false;
      }
      after_reply_slot = nullptr;
      answering_gate = nullptr;
      answered_fd = -1;
      {
        std::lock_guard lock(m_);
        serving_.erase(c->fd);
      }
      if (keep) {
        c->compact();
        c->deadline = Clock::now() + limits_.head_timeout;
      } else {
        start_closing(*c);
      }
      const bool next_in_hand = keep && c->head_complete();
      if (!next_in_hand) park(std::move(c));
      if (after) after();
      if (!next_in_hand) return;
    }
  }

  GuardedServer& server_;
  const ConnectionLimits limits_;
  int epoll_ = -1;
  int wake_ = -1;   // stopping
  int timer_ = -1;  // the earliest deadline of a waiting connection

  std::mutex m_;
  bool stopping_ = false;
  Clock::time_point timer_at_ = Clock::time_point::max();  // none set
  std::atomic<size_t> idle_{0};  // workers waiting for heads
  std::unordered_map<int, std::unique_ptr<Connection>> parked_;
  std::set<int> serving_;
  std::vector<std::thread> workers_;
};

namespace {

// Taking a new connection in only hands its socket to the waiting thread, so it runs at once on
// the accepting thread; the end of listening closes every connection.
class Entrance final : public httplib::TaskQueue {
 public:
  explicit Entrance(GuardedServer& server) : server_(server) {}
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override { server_.close_connections(); }

 private:
  GuardedServer& server_;
};

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : gate_(std::make_unique<Gate>(*this, limits)) {
  new_task_queue = [this] { return new Entrance(*this); };
  keep_alive_timeout_sec_ = std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.head_timeout).count());
}

GuardedServer::~GuardedServer() { gate_->stop(); }

void GuardedServer::close_connections() { gate_->stop(); }

bool GuardedServer::may_run_after_reply() {
  return answering_gate && static_cast<Gate*>(answering_gate)->another_idle();
}

void GuardedServer::after_reply(std::function<void()> job) {
  if (after_reply_slot) *after_reply_slot = std::move(job);
}

int GuardedServer::answered_socket() { return answered_fd; }

bool GuardedServer::write_answered(std::string_view bytes) {
  if (answered_fd < 0 || !answering_gate || (answered_stream && !answered_stream->flush())) return false;
  return send_all(answered_fd, bytes, static_cast<Gate*>(answering_gate)->limits().io_timeout);
}

uint16_t GuardedServer::bind_exclusively(const std::string& ip, uint16_t port, int& error) {
  error = 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    error = EINVAL;
    return 0;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return 0;
  }
  // SO_REUSEADDR only lets a port whose last connections linger in TIME_WAIT be bound again; a
  // port that anyone listens on stays refused.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    error = errno;
    ::close(fd);
    return 0;
  }
  svr_sock_ = fd;
  return ntohs(addr.sin_port);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  gate_->admit(sock);
  return true;
}

bool GuardedServer::serve(Connection& c) {
  ConnectionStream stream(c, gate_->limits().io_timeout);
  c.delivered = 0;
  c.head_end.reset();
  c.body_length.reset();
  const bool last = ++c.served >= keep_alive_max_count_;
  bool client_closes = false;
  struct Answering {
    explicit Answering(ConnectionStream& s) { answered_stream = &s; }
    ~Answering() { answered_stream = nullptr; }
  };
  bool ok;
  {
    Answering answering(stream);
    ok = process_request(stream, last, client_closes, [&c](httplib::Request& req) {
      c.head_end = c.delivered;
      c.body_length = declared_body_length(req);
    });
  }
  ok = stream.flush() && ok;
  if (!ok || client_closes || last || !c.head_end || !c.body_length) return false;
  // A body left unread (a refused request) must not be read as the next request.
  return c.delivered - *c.head_end == *c.body_length;
}

}  // namespace zorq::shell

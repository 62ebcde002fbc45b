/*
 * Exchanges Modbus TCP frames with a PLC over one non-blocking socket, with one request
 * outstanding at a time. The read and write calls go through modbus_retry, which runs
 * modbus_request and, if that fails on an open connection, runs it once more on a new one. A
 * request connects when no socket is open, sends twelve bytes, reads a seven-byte header, and
 * takes the body length from it before reading the rest. The free functions build and check frames
 * without touching the socket, so they can be used on bytes alone. Socket waits share wait_ready,
 * which enforces the deadline and notices a stop; a stop travels as ModbusStopped and is not
 * retried.
 */
#include "io/modbus.h"

#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace zorq::io {

namespace {

using Clock = std::chrono::steady_clock;

// The longest single wait while a stop check is set, so a stop is seen within it.
constexpr auto kStopSlice = std::chrono::milliseconds(50);
// Largest body an answer may announce (length field 254 minus the unit byte).
constexpr size_t kMaxBody = 253;

Error system_error_text(int err) { return Error(std::system_category().message(err)); }

// Holds its own copy of the address, so it stays valid after the resolver's list is freed.
// sockaddr_storage has room for both IPv4 and IPv6.
struct ResolvedAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_UNSPEC;
  int socktype = SOCK_STREAM;
  int protocol = 0;
};

// Splits "host:port" at the last colon; "[v6]:port" keeps the text in brackets.
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  // "[::1]:502" gives host "::1" and port "502". The brackets are needed because an IPv6 address
  // contains colons itself; text after "]" other than ":" is refused.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The limit of five digits is checked before stoul, so the conversion cannot overflow or meet a
  // non-digit. "65536" passes here and fails the range test below.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(port) <= 65535;
}

// For EAI_SYSTEM the real cause is in errno, so `err` must be the errno saved on the thread that
// called getaddrinfo, straight after the call.
Error resolver_error(int rc, int err) {
  if (rc == EAI_SYSTEM) return system_error_text(err);
  return Error(gai_strerror(rc));
}

// The first address of `host`. Literal addresses are read at once; names go to the
// system resolver on a helper thread so the wait honours the time-out and the stop check.
ResolvedAddress resolve_first(const std::string& address, std::chrono::milliseconds timeout,
                              const std::function<bool()>& should_stop) {
  const std::string context = "cannot resolve " + address;
  std::string host, port;
  if (!split_host_port(address, host, port)) throw Error(context, Error("invalid socket address"));

  auto take_first = [&](addrinfo* res) {
    if (!res) throw Error(context);
    ResolvedAddress out;
    std::memcpy(&out.addr, res->ai_addr, std::min<size_t>(res->ai_addrlen, sizeof out.addr));
    out.len = static_cast<socklen_t>(std::min<size_t>(res->ai_addrlen, sizeof out.addr));
    out.family = res->ai_family;
    out.socktype = res->ai_socktype;
    out.protocol = res->ai_protocol;
    return out;
  };

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST forbids a name lookup, so this first call does not wait on the network. A host
  // name makes it fail, which leads to the helper thread below.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) == 0) {
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);
    return take_first(res);
  }

  // Shared by the waiting caller and the helper thread. After a time-out or stop the caller leaves
  // while the lookup still runs; whichever side drops the last reference frees the address list.
  struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    int rc = 0;
    int err = 0;
    addrinfo* res = nullptr;
    ~Lookup() {
      if (res) freeaddrinfo(res);
    }
  };
  auto lookup = std::make_shared<Lookup>();
  try {
    // host and port are captured by copy because the detached thread may outlive this function and
    // its locals.
    std::thread([lookup, host, port] {
      addrinfo h{};
      h.ai_family = AF_UNSPEC;
      h.ai_socktype = SOCK_STREAM;
      h.ai_flags = AI_NUMERICSERV;
      addrinfo* r = nullptr;
      int rc = getaddrinfo(host.c_str(), port.c_str(), &h, &r);
      // errno is saved before the lock is taken, since later calls may change it.
      int err = errno;
      std::lock_guard lock(lookup->mutex);
      lookup->rc = rc;
      lookup->err = err;
      lookup->res = r;
      lookup->done = true;
      lookup->done_cv.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    throw Error(context, e);
  }
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(lookup->mutex);
  // The mutex is held while the stop check runs and is released only inside wait_for. Testing
  // `done` first means a finished lookup is used even if the deadline has just passed.
  while (!lookup->done) {
    if (should_stop && should_stop()) throw ModbusStopped(fmt::format("PLC {}: stopped", address));
    auto now = Clock::now();
    if (now >= deadline) throw Error(context, system_error_text(ETIMEDOUT));
    lookup->done_cv.wait_for(lock, std::min<Clock::duration>(deadline - now, kStopSlice));
  }
  if (lookup->rc != 0) throw Error(context, resolver_error(lookup->rc, lookup->err));
  return take_first(lookup->res);
}

// Modbus sends the high byte first: bytes 0x01 0x2C give 300.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::string modbus_exception_text(uint8_t code) {
  switch (code) {
    case 1: return "function not supported (code 1)";
    case 2: return "address does not exist on the PLC (code 2); check the address and whether it counts from 0 or 1";
    case 3: return "value not allowed (code 3)";
    case 4: return "PLC device failure (code 4)";
    case 6: return "PLC busy (code 6)";
    case 10:
    case 11: return fmt::format("gateway could not reach the device (code {}); check the unit id", code);
    default: return fmt::format("exception code {}", code);
  }
}

// `word` is the count for a read or the value for a write. The fixed 6 counts the bytes after the
// length field: unit, function, address and word. Transaction 1, unit 1, function 3, address 100,
// word 10 gives 00 01 00 00 00 06 01 03 00 64 00 0A.
std::array<uint8_t, 12> modbus_encode_request(uint16_t transaction, uint8_t unit, uint8_t function,
                                              uint16_t address, uint16_t word) {
  return {static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction), 0, 0, 0, 6, unit, function,
          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), static_cast<uint8_t>(word >> 8),
          static_cast<uint8_t>(word)};
}

// The length field also counts the unit byte, which is already in the header, so a length of 5
// leaves 4 bytes to read. The minimum of 2 guarantees a function byte, and the maximum of 254
// keeps the body within the kMaxBody buffer of modbus_request.
size_t modbus_answer_body_length(std::span<const uint8_t, 7> header, const std::string& plc) {
  const uint16_t length = be16(header.data() + 4);
  if (length < 2 || length > 254) throw Error(fmt::format("PLC {}: malformed answer", plc));
  return size_t(length) - 1;
}

// Returns the body without its function byte, for the decoders below. The transaction is compared
// before the function, so an answer to an earlier request is reported as such.
std::vector<uint8_t> modbus_decode_answer(std::span<const uint8_t, 7> header, std::span<const uint8_t> body,
                                          uint16_t transaction, uint8_t function, const std::string& plc) {
  if (body.empty() || body.size() != modbus_answer_body_length(header, plc))
    throw Error(fmt::format("PLC {}: malformed answer", plc));
  if (be16(header.data()) != transaction) throw Error(fmt::format("PLC {}: answer to another request", plc));
  const uint8_t got = body[0];
  // A refusal repeats the function with its top bit set, so function 3 comes back as 0x83,
  // followed by the exception code. When that code byte is absent, 0 is reported.
  if (got == static_cast<uint8_t>(function | 0x80)) {
    const uint8_t code = body.size() > 1 ? body[1] : 0;
    throw Error(fmt::format("PLC {} refused the request: {}", plc, modbus_exception_text(code)));
  }
  if (got != function) throw Error(fmt::format("PLC {}: unexpected answer (function {:#04x})", plc, got));
  return {body.begin() + 1, body.end()};
}

// data[0] is the number of bytes that follow, and bits are packed lowest first. Ten bits need two
// bytes, and bit 9 is bit 1 of data[2]. More bytes than `count` needs are accepted and ignored.
std::vector<bool> modbus_decode_bits(std::span<const uint8_t> data, uint16_t count, const std::string& plc) {
  if (data.empty() || size_t(data[0]) != data.size() - 1 || size_t(data[0]) * 8 < count)
    throw Error(fmt::format("PLC {}: malformed answer to a read", plc));
  std::vector<bool> bits(count);
  for (size_t i = 0; i < count; ++i) bits[i] = (data[1 + i / 8] >> (i % 8)) & 1;
  return bits;
}

// Unlike the bit decoder, this needs an exact size: three registers mean data[0] is 6 and data
// holds 7 bytes, with the last register at offset 5.
std::vector<uint16_t> modbus_decode_registers(std::span<const uint8_t> data, uint16_t count,
                                              const std::string& plc) {
  const size_t bytes = size_t(count) * 2;
  if (data.empty() || size_t(data[0]) != bytes || data.size() != 1 + bytes)
    throw Error(fmt::format("PLC {}: malformed answer to a read", plc));
  std::vector<uint16_t> regs(count);
  for (size_t i = 0; i < count; ++i) regs[i] = be16(data.data() + 1 + 2 * i);
  return regs;
}

// A successful single write is answered with the same address and value, so any difference or
// other length counts as failure.
void modbus_check_write_echo(std::span<const uint8_t> data, uint16_t address, uint16_t value,
                             const std::string& plc) {
  if (data.size() != 4 || be16(data.data()) != address || be16(data.data() + 2) != value)
    throw Error(fmt::format("PLC {}: unexpected answer to a write", plc));
}

ModbusClient::ModbusClient(std::string address, uint8_t unit, std::chrono::milliseconds timeout)
    : address_(std::move(address)), unit_(unit), timeout_(timeout) {}

ModbusClient::~ModbusClient() { close(); }

// The source's descriptor becomes -1, so its destructor cannot close the socket that now belongs
// here.
ModbusClient::ModbusClient(ModbusClient&& other) noexcept
    : address_(std::move(other.address_)),
      unit_(other.unit_),
      timeout_(other.timeout_),
      fd_(std::exchange(other.fd_, -1)),
      transaction_(other.transaction_),
      should_stop_(std::move(other.should_stop_)) {}

ModbusClient& ModbusClient::operator=(ModbusClient&& other) noexcept {
  // Without this test, assigning a client to itself would close its own connection.
  if (this != &other) {
    close();
    address_ = std::move(other.address_);
    unit_ = other.unit_;
    timeout_ = other.timeout_;
    fd_ = std::exchange(other.fd_, -1);
    transaction_ = other.transaction_;
    should_stop_ = std::move(other.should_stop_);
  }
  return *this;
}

// Setting -1 makes repeated calls harmless and tells modbus_request to connect again.
void ModbusClient::close() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Returns when poll reports anything, including an error or hang-up. A requested stop wins over an
// expired deadline. With a stop check set, 120 ms left is waited as about 50, 50 and 20 ms;
// without one, a single poll may take all of it.
void ModbusClient::wait_ready(short events, Clock::time_point deadline) {
  for (;;) {
    if (stop_requested()) throw ModbusStopped(fmt::format("PLC {}: stopped", address_));
    auto now = Clock::now();
    if (now >= deadline) throw system_error_text(ETIMEDOUT);
    auto left = deadline - now;
    if (should_stop_) left = std::min<Clock::duration>(left, kStopSlice);
    // Rounded up to at least 1 ms, because a remainder of 0.4 ms cut to 0 would make poll return
    // at once and the loop spin until the deadline.
    const int ms = static_cast<int>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, ms);
    if (rc > 0) return;  // ready, or an error the next call will report
    if (rc < 0 && errno != EINTR) throw system_error_text(errno);
  }
}

// Resolving and connecting each get the full time-out, one after the other. On any failure fd_ is
// left at -1, which modbus_retry reads as a reason not to try again.
void ModbusClient::connect() {
  const ResolvedAddress target = resolve_first(address_, timeout_, should_stop_);
  const std::string context = "cannot connect to PLC " + address_;
  int fd = ::socket(target.family, target.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, target.protocol);
  if (fd < 0) throw Error(context, system_error_text(errno));
  fd_ = fd;
  try {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target.addr), target.len) != 0) {
      // A non-blocking connect normally reports EINPROGRESS and carries on in the background;
      // after EINTR it does too.
      if (errno != EINPROGRESS && errno != EINTR) throw Error(context, system_error_text(errno));
      try {
        wait_ready(POLLOUT, Clock::now() + timeout_);
      } catch (const ModbusStopped&) {
        throw;
      } catch (const std::exception& e) {
        throw Error(context, e);
      }
      // The socket also becomes writable when the connection fails, so the outcome has to be read
      // from SO_ERROR.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) throw Error(context, system_error_text(err));
    }
    // Turns off Nagle's algorithm, so a small request is not held back to be merged with later
    // data.
    int one = 1;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) throw system_error_text(errno);
  } catch (...) {
    close();
    throw;
  }
}

// One deadline covers the whole buffer, and it is consulted only when the socket cannot take more.
// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
// process.
void ModbusClient::send_all(const uint8_t* data, size_t size) {
  const auto deadline = Clock::now() + timeout_;
  while (size > 0) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
    if (n > 0) {
      data += n;
      size -= size_t(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_ready(POLLOUT, deadline);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      throw system_error_text(n < 0 ? errno : EPIPE);
    }
  }
}

// TCP may split a frame anywhere, so seven bytes can arrive as four and then three; the loop
// gathers them. A result of 0 means the peer closed the connection.
void ModbusClient::read_exact(uint8_t* data, size_t size, Clock::time_point deadline) {
  while (size > 0) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) {
      data += n;
      size -= size_t(n);
    } else if (n == 0) {
      throw Error("the connection was closed");
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(POLLIN, deadline);
    } else if (errno != EINTR) {
      throw system_error_text(errno);
    }
  }
}

// On failures other than a stop the socket stays open once connected, which lets modbus_retry tell
// a failed exchange from a failed connect. The transaction number wraps from 65535 to 0.
std::vector<uint8_t> ModbusClient::modbus_request(uint8_t function, uint16_t address, uint16_t word) {
  transaction_ = static_cast<uint16_t>(transaction_ + 1);
  const uint16_t tid = transaction_;
  const auto request = modbus_encode_request(tid, unit_, function, address, word);
  // Kept outside `step`, so connection errors keep their own text and are not reported as a failed
  // send.
  if (fd_ < 0) connect();

  auto step = [&](const char* what, auto&& op) {
    try {
      op();
    } catch (const ModbusStopped&) {
      close();  // the stream may hold half a frame
      throw;
    } catch (const std::exception& e) {
      throw Error(fmt::format("PLC {}: {}", address_, what), e);
    }
  };

  step("send failed", [&] { send_all(request.data(), request.size()); });
  std::array<uint8_t, 7> header{};
  // The answer usually is not there yet: wait first, then read.
  step("no answer", [&] {
    // Waiting for the first byte and reading the whole header share this deadline; the body gets a
    // new one.
    const auto deadline = Clock::now() + timeout_;
    wait_ready(POLLIN, deadline);
    read_exact(header.data(), header.size(), deadline);
  });
  const size_t body_len = modbus_answer_body_length(header, address_);
  std::array<uint8_t, kMaxBody> body{};
  step("answer cut short", [&] { read_exact(body.data(), body_len, Clock::now() + timeout_); });
  return modbus_decode_answer(header, std::span<const uint8_t>(body.data(), body_len), tid, function, address_);
}

// Any Error after connecting leads to one more attempt, a refusal by the PLC included. This covers
// a connection the PLC dropped while idle. A write may therefore reach the PLC twice, with the
// same address and value both times.
std::vector<uint8_t> ModbusClient::modbus_retry(uint8_t function, uint16_t address, uint16_t word) {
  try {
    return modbus_request(function, address, word);
  } catch (const ModbusStopped&) {
    close();
    throw;
  } catch (const Error&) {
    if (fd_ < 0) throw;  // resolving or connecting failed: no second attempt
  }
  // A late answer to the first attempt could still arrive on the old stream, so the second attempt
  // starts on a new connection.
  close();
  try {
    return modbus_request(function, address, word);
  } catch (...) {
    close();
    throw;
  }
}

std::vector<bool> ModbusClient::modbus_read_bits(ModbusArea area, uint16_t address, uint16_t count) {
  if (area != ModbusArea::Coil && area != ModbusArea::DiscreteInput)
    throw Bug("modbus_read_bits needs a coil or discrete input area");
  // The function code is the area's enum value plus one, so renumbering ModbusArea would change
  // the requests sent.
  const auto data = modbus_retry(static_cast<uint8_t>(area) + 1, address, count);
  return modbus_decode_bits(data, count, address_);
}

std::vector<uint16_t> ModbusClient::modbus_read_registers(ModbusArea area, uint16_t address, uint16_t count) {
  if (area != ModbusArea::HoldingRegister && area != ModbusArea::InputRegister)
    throw Bug("modbus_read_registers needs a holding or input register area");
  const auto data = modbus_retry(static_cast<uint8_t>(area) + 1, address, count);
  return modbus_decode_registers(data, count, address_);
}

// `value` is sent as given. For a coil, Modbus takes 0xFF00 as on and 0 as off.
void ModbusClient::modbus_write_single(uint8_t function, uint16_t address, uint16_t value) {
  if (function != kModbusWriteCoil && function != kModbusWriteRegister)
    throw Bug("modbus_write_single needs function 5 or 6");
  const auto data = modbus_retry(function, address, value);
  modbus_check_write_echo(data, address, value, address_);
}

}  // namespace zorq::io

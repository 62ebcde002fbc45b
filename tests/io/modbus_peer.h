#pragma once
// A real Modbus TCP server on 127.0.0.1 (libmodbus), on an ephemeral port, served
// by one thread; used as the PLC in tests and in the benchmark.
#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorq::test {

class LibmodbusServer {
 public:
  // One single write (function 5 or 6) as the server took it, and when it came in.
  struct Write {
    std::chrono::steady_clock::time_point at;
    int function;
    int address;
    int value;
  };

  explicit LibmodbusServer(int bits = 64, int input_bits = 64, int registers = 64, int input_registers = 64) {
    ctx_ = modbus_new_tcp("127.0.0.1", 0);
    if (!ctx_) throw std::runtime_error("modbus_new_tcp failed");
    // Without it an unknown function is answered only after the default 500 ms.
    modbus_set_response_timeout(ctx_, 0, 50000);
    map_ = modbus_mapping_new(bits, input_bits, registers, input_registers);
    listen_ = modbus_tcp_listen(ctx_, 16);
    if (!map_ || listen_ < 0) {
      cleanup();
      throw std::runtime_error("cannot start the Modbus test server");
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { loop(); });
  }

  ~LibmodbusServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    cleanup();
  }
  LibmodbusServer(const LibmodbusServer&) = delete;
  LibmodbusServer& operator=(const LibmodbusServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }

  // Runs `f(map)` while the server thread cannot touch the tables.
  template <class F>
  auto with_map(F&& f) {
    std::lock_guard lock(mutex_);
    return f(*map_);
  }

  // Every single write applied so far, in order.
  std::vector<Write> writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  // Closes every client connection from the server side; returns once done.
  void drop_clients() {
    std::unique_lock lock(drop_mutex_);
    drop_ = true;
    drop_cv_.wait(lock, [&] { return !drop_; });
  }

 private:
  void loop() {
    std::vector<uint8_t> query(MODBUS_TCP_MAX_ADU_LENGTH);
    while (!stop_) {
      {
        std::lock_guard lock(drop_mutex_);
        if (drop_) {
          for (int c : clients_) ::close(c);
          clients_.clear();
          drop_ = false;
          drop_cv_.notify_all();
        }
      }
      fd_set set;
      FD_ZERO(&set);
      FD_SET(listen_, &set);
      int top = listen_;
      for (int c : clients_) {
        FD_SET(c, &set);
        top = std::max(top, c);
      }
      timeval tv{0, 20000};
      if (::select(top + 1, &set, nullptr, nullptr, &tv) <= 0) continue;
      if (FD_ISSET(listen_, &set)) {
        int c = ::accept(listen_, nullptr, nullptr);
        if (c >= 0) {
          clients_.push_back(c);
          ++accepted_;
        }
      }
      for (size_t i = 0; i < clients_.size();) {
        int c = clients_[i];
        if (!FD_ISSET(c, &set)) {
          ++i;
          continue;
        }
        std::lock_guard lock(mutex_);
        modbus_set_socket(ctx_, c);
        int rc = modbus_receive(ctx_, query.data());
        if (rc > 0) {
          ++requests_;
          note_write(query.data(), rc);  // before the answer lets the client go on
          modbus_reply(ctx_, query.data(), rc, map_);
          ++i;
        } else if (rc == -1) {
          ::close(c);
          clients_.erase(clients_.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          ++i;
        }
      }
    }
    for (int c : clients_) ::close(c);
    clients_.clear();
  }

  // Under mutex_. A request is the 7-byte header, the function, the address and the value.
  void note_write(const uint8_t* q, int length) {
    if (length < 12 || (q[7] != 5 && q[7] != 6)) return;
    writes_.push_back({std::chrono::steady_clock::now(), q[7], (q[8] << 8) | q[9], (q[10] << 8) | q[11]});
  }

  void cleanup() {
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    if (map_) modbus_mapping_free(map_);
    map_ = nullptr;
    if (ctx_) {
      modbus_set_socket(ctx_, -1);
      modbus_free(ctx_);
    }
    ctx_ = nullptr;
  }

  modbus_t* ctx_ = nullptr;
  modbus_mapping_t* map_ = nullptr;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::vector<int> clients_;
  std::vector<Write> writes_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::mutex drop_mutex_;
  std::condition_variable drop_cv_;
  bool drop_ = false;
};

}  // namespace zorq::test

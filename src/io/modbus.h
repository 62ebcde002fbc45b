#pragma once
// A small Modbus TCP master: one connection, one request at a time, MBAP framing.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace zorq::io {

// The four data areas; a read uses function code area + 1.
enum class ModbusArea : uint8_t { Coil = 0, DiscreteInput = 1, HoldingRegister = 2, InputRegister = 3 };

inline constexpr uint8_t kModbusWriteCoil = 5;
inline constexpr uint8_t kModbusWriteRegister = 6;
inline constexpr uint16_t kModbusCoilOn = 0xFF00;
inline constexpr uint16_t kModbusCoilOff = 0x0000;

// Thrown when the caller's stop check asked the client to give up; never retried.
class ModbusStopped : public Error {
 public:
  using Error::Error;
};

// The text of a Modbus exception code.
std::string modbus_exception_text(uint8_t code);

// Frame coding, kept apart from the socket so it can be checked on its own.
// `plc` is the address text used in messages.
std::array<uint8_t, 12> modbus_encode_request(uint16_t transaction, uint8_t unit, uint8_t function,
                                              uint16_t address, uint16_t word);
// The body length (length field - 1) announced by a 7-byte answer header;
// "malformed answer" when the length field is outside 2..254.
size_t modbus_answer_body_length(std::span<const uint8_t, 7> header, const std::string& plc);
// Checks a whole answer (header and body) against its request; returns the data
// after the function code.
std::vector<uint8_t> modbus_decode_answer(std::span<const uint8_t, 7> header, std::span<const uint8_t> body,
                                          uint16_t transaction, uint8_t function, const std::string& plc);
std::vector<bool> modbus_decode_bits(std::span<const uint8_t> data, uint16_t count, const std::string& plc);
std::vector<uint16_t> modbus_decode_registers(std::span<const uint8_t> data, uint16_t count,
                                              const std::string& plc);
void modbus_check_write_echo(std::span<const uint8_t> data, uint16_t address, uint16_t value,
                             const std::string& plc);

class ModbusClient {
 public:
  // `address` is "host:port" (an IPv6 host may be in brackets); nothing is opened yet.
  ModbusClient(std::string address, uint8_t unit, std::chrono::milliseconds timeout);
  ~ModbusClient();
  ModbusClient(ModbusClient&& other) noexcept;
  ModbusClient& operator=(ModbusClient&& other) noexcept;
  ModbusClient(const ModbusClient&) = delete;
  ModbusClient& operator=(const ModbusClient&) = delete;

  // Checked between short waits (at most 50 ms) so a run's stop is seen promptly;
  // once it returns true the current operation ends with ModbusStopped.
  void set_stop_check(std::function<bool()> should_stop) { should_stop_ = std::move(should_stop); }

  // One raw transaction; the data after the function code of the answer.
  std::vector<uint8_t> modbus_request(uint8_t function, uint16_t address, uint16_t word);
  // modbus_request with one reconnect and one repetition after a failure on an open connection.
  std::vector<uint8_t> modbus_retry(uint8_t function, uint16_t address, uint16_t word);

  // Area Coil or DiscreteInput; `count` bits, the first at `address`.
  std::vector<bool> modbus_read_bits(ModbusArea area, uint16_t address, uint16_t count);
  // Area HoldingRegister or InputRegister; `count` registers.
  std::vector<uint16_t> modbus_read_registers(ModbusArea area, uint16_t address, uint16_t count);
  // Function 5 (value 0xFF00 on / 0x0000 off) or 6.
  void modbus_write_single(uint8_t function, uint16_t address, uint16_t value);

  const std::string& address() const noexcept { return address_; }
  uint8_t unit() const noexcept { return unit_; }
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  uint16_t transaction() const noexcept { return transaction_; }
  bool connected() const noexcept { return fd_ >= 0; }
  void close() noexcept;

 private:
  void connect();
  void send_all(const uint8_t* data, size_t size);
  // Reads exactly `size` bytes before the deadline; throws a bare cause on failure.
  void read_exact(uint8_t* data, size_t size, std::chrono::steady_clock::time_point deadline);
  // Waits until the socket is ready for `events` or the deadline passes (then ETIMEDOUT).
  void wait_ready(short events, std::chrono::steady_clock::time_point deadline);
  bool stop_requested() const { return should_stop_ && should_stop_(); }

  std::string address_;
  uint8_t unit_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  uint16_t transaction_ = 0;
  std::function<bool()> should_stop_;
};

}  // namespace zorq::io

/*
 * Exercises the Modbus TCP client over loopback sockets, and its decoding functions directly on
 * byte arrays. Ordinary reads, writes and refusals run against a real libmodbus server, while
 * malformed, truncated or missing answers come from a scripted peer whose handler picks the raw
 * bytes. Retries are judged from outside, by the connections the peer accepted, the client's
 * transaction counter and whether the client is still connected. Both servers run in a thread of
 * their own, so tests read their state through locked or atomic accessors once the client call has
 * returned. Error texts are compared literally, so rewording one in the client breaks tests here.
 */
#include "io/modbus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "io/modbus_peer.h"
#include "io/scripted_peer.h"
#include "support/test_util.h"

namespace zorq::io {
namespace {

using namespace std::chrono_literals;
using test::answer_frame;
using test::closed_port;
using test::LibmodbusServer;
using test::ModbusFrame;
using test::ScriptedReply;
using test::ScriptedServer;

// Turns a failure into a string that can be compared. Only Error is caught, so an exception of an
// unrelated type escapes and fails the test, and a call that succeeds yields a text that matches
// none of the expected messages.
template <class Op>
std::string error_of(Op&& op) {
  try {
    op();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

// ---- against libmodbus as the PLC ----

class LibmodbusPlc : public ::testing::Test {
 protected:
  // Must stay declared before the client, whose initializer asks for an address that exists only
  // once the server has its port. Destruction runs the other way round, so the client is gone
  // before the server thread is joined. GoogleTest builds a new fixture for each test, so the
  // counters start at zero.
  LibmodbusServer server;
  ModbusClient client{server.address(), 1, 2000ms};
};

TEST_F(LibmodbusPlc, ReadsEveryAreaAndWritesCoilsAndRegisters) {
  const std::vector<bool> coils{true, false, true, true, false, false, false, true, true, false};
  const std::vector<bool> inputs{false, true, true, false, true, false, false, false, true, true, false, true};
  // Inputs start at 3, holding registers at 5 and input registers at 40, so a client that ignored
  // the start address would read other values. 0x1234 would expose swapped bytes.
  server.with_map([&](modbus_mapping_t& m) {
    for (size_t i = 0; i < coils.size(); ++i) m.tab_bits[i] = coils[i];
    for (size_t i = 0; i < inputs.size(); ++i) m.tab_input_bits[3 + i] = inputs[i];
    m.tab_registers[5] = 0x1234;
    m.tab_registers[6] = 0xFFFF;
    m.tab_input_registers[40] = 0x8001;
    return 0;
  });

  EXPECT_EQ(client.modbus_read_bits(ModbusArea::Coil, 0, 10), coils);
  EXPECT_EQ(client.modbus_read_bits(ModbusArea::DiscreteInput, 3, 12), inputs);
  EXPECT_EQ(client.modbus_read_registers(ModbusArea::HoldingRegister, 5, 2), (std::vector<uint16_t>{0x1234, 0xFFFF}));
  EXPECT_EQ(client.modbus_read_registers(ModbusArea::InputRegister, 40, 1), (std::vector<uint16_t>{0x8001}));

  client.modbus_write_single(kModbusWriteCoil, 7, kModbusCoilOn);
  // The write call waits for the answer, and the server changes its table before answering, under
  // the lock that with_map takes, so the new value can be checked at once.
  EXPECT_EQ(server.with_map([](modbus_mapping_t& m) { return int(m.tab_bits[7]); }), 1);
  // Coil 0 was set to true above, so reading 0 afterwards proves that the write took effect.
  client.modbus_write_single(kModbusWriteCoil, 0, kModbusCoilOff);
  client.modbus_write_single(kModbusWriteRegister, 9, 0xBEEF);
  EXPECT_EQ(server.with_map([](modbus_mapping_t& m) { return int(m.tab_bits[0]); }), 0);
  EXPECT_EQ(server.with_map([](modbus_mapping_t& m) { return m.tab_registers[9]; }), 0xBEEF);
  EXPECT_EQ(client.modbus_read_registers(ModbusArea::HoldingRegister, 9, 1), (std::vector<uint16_t>{0xBEEF}));

  // One connection carried every request, numbered from 1.
  EXPECT_EQ(server.accepted(), 1);
  // Four reads, three writes and the final read make 8; a hidden retry would raise this number.
  EXPECT_EQ(client.transaction(), 8);
}

TEST_F(LibmodbusPlc, ExceptionRepliesAreRetriedOnceAndNamed) {
  // The server's tables hold 64 entries, so address 1000 here and coil 500 below are both refused
  // by libmodbus itself.
  EXPECT_EQ(error_of([&] { client.modbus_read_registers(ModbusArea::HoldingRegister, 1000, 1); }),
            "PLC " + server.address() +
                " refused the request: address does not exist on the PLC (code 2); check the address and "
                "whether it counts from 0 or 1");
  // The first refusal closes the connection and the request is repeated on a second one; the
  // second refusal is reported and leaves the client disconnected.
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_FALSE(client.connected());

  EXPECT_EQ(error_of([&] { client.modbus_write_single(kModbusWriteCoil, 500, kModbusCoilOn); }),
            "PLC " + server.address() +
                " refused the request: address does not exist on the PLC (code 2); check the address and "
                "whether it counts from 0 or 1");
  // The client recovers by itself on the next call.
  EXPECT_EQ(client.modbus_read_bits(ModbusArea::Coil, 0, 1).size(), 1u);
}

TEST_F(LibmodbusPlc, ConnectionDroppedByThePlcIsReopenedOnce) {
  server.with_map([](modbus_mapping_t& m) { return m.tab_registers[0] = 42; });
  ASSERT_EQ(client.modbus_read_registers(ModbusArea::HoldingRegister, 0, 1)[0], 42);
  // Returns only after the server thread has closed the sockets. Without that wait the next read
  // could still be answered on the old connection, and the counts below would be wrong.
  server.drop_clients();
  EXPECT_EQ(client.modbus_read_registers(ModbusArea::HoldingRegister, 0, 1)[0], 42);
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(client.transaction(), 3);  // the failed attempt used 2, the repetition 3
  EXPECT_TRUE(client.connected());
}

TEST(ModbusConnect, UnreachablePlcCostsOneAttemptPerCall) {
  const std::string address = "127.0.0.1:" + std::to_string(closed_port());
  ModbusClient client(address, 1, 1000ms);
  EXPECT_EQ(error_of([&] { client.modbus_read_bits(ModbusArea::Coil, 0, 1); }),
            "cannot connect to PLC " + address + ": Connection refused");
  // A failed connect is not repeated: the one attempt took number 1, and a second would have made
  // it 2.
  EXPECT_EQ(client.transaction(), 1);
  EXPECT_FALSE(client.connected());
}

TEST(ModbusConnect, BadAddressTextsCannotBeResolved) {
  // In order: no port separator, an empty port, a port above 65535, and a host under .invalid, a
  // top-level domain reserved so that it does not resolve.
  for (std::string address : {"no-port-here", "127.0.0.1:", "127.0.0.1:70000", "host.invalid:502"}) {
    SCOPED_TRACE(address);
    ModbusClient client(address, 1, 500ms);
    const std::string text = error_of([&] { client.modbus_read_bits(ModbusArea::Coil, 0, 1); });
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The reason that follows the prefix is left unchecked.
    EXPECT_EQ(text.rfind("cannot resolve " + address + ": ", 0), 0u) << text;
    EXPECT_EQ(client.transaction(), 1);
  }
}

// ---- against a peer that answers what the test says ----

TEST(ModbusFraming, RequestsCarryTheMbapHeaderAndCountedTransactionIds) {
  // A read gets byte count 4 and two registers, high byte first, so 0x01 0x02 becomes 0x0102. Any
  // other request gets its function, address and value echoed, which is what the client expects
  // after a write.
  ScriptedServer peer([](const ModbusFrame& req, int, int) {
    if (req[7] == 3) return ScriptedReply::send(answer_frame(req, {3, 4, 0x01, 0x02, 0xAB, 0xCD}));
    return ScriptedReply::send(answer_frame(req, {req[7], req[8], req[9], req[10], req[11]}));
  });
  ModbusClient client(peer.address(), 17, 2000ms);
  EXPECT_EQ(client.modbus_read_registers(ModbusArea::HoldingRegister, 0x0102, 2),
            (std::vector<uint16_t>{0x0102, 0xABCD}));
  client.modbus_write_single(kModbusWriteCoil, 7, kModbusCoilOn);
  const auto reqs = peer.requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Transaction 1, protocol 0, length 6, unit 17, function 3, address 0x0102, count 2. The length
  // covers what follows it: one unit byte, one function byte and two 16-bit fields.
  EXPECT_EQ(reqs[0], (ModbusFrame{0, 1, 0, 0, 0, 6, 17, 3, 0x01, 0x02, 0, 2}));
  EXPECT_EQ(reqs[1], (ModbusFrame{0, 2, 0, 0, 0, 6, 17, 5, 0, 7, 0xFF, 0}));
}

TEST(ModbusFraming, BitsComeLeastSignificantFirstAndExtraBytesAreAllowed) {
  ScriptedServer peer([](const ModbusFrame& req, int, int) {
    // Bit 0 of the first byte is coil 0, so 0b10000101 gives coils 0, 2 and 7, and 0b00000010
    // gives coil 9. Ten coils need two bytes; the third is extra, but the byte count of 3 agrees
    // with the data, so the answer is accepted.
    return ScriptedReply::send(answer_frame(req, {1, 3, 0b1000'0101, 0b0000'0010, 0xFF}));
  });
  ModbusClient client(peer.address(), 1, 2000ms);
  EXPECT_EQ(client.modbus_read_bits(ModbusArea::Coil, 0, 10),
            (std::vector<bool>{true, false, true, false, false, false, false, true, false, true}));
}

// One row of the table below. The reply function runs again for a repeated request, so it has to
// build its frame from the request it is given: the transaction id differs between attempts.
struct BadAnswerCase {
  const char* name;
  std::function<ScriptedReply(const ModbusFrame&)> reply;
  std::function<void(ModbusClient&)> op;
  std::string message;  // after "PLC {address}"
  // Frame faults cost one reconnect and repetition; a well-framed answer of the
  // wrong size or echo is the PLC's word and is reported at once.
  bool retried = true;
};

void read_two_registers(ModbusClient& c) { c.modbus_read_registers(ModbusArea::HoldingRegister, 0, 2); }

TEST(ModbusFraming, BadAnswersAreReportedAfterOneRepetitionOnAFreshConnection) {
  // The length field counts the unit byte plus the body, so 1 leaves no room for a function code
  // and 255 means a 254-byte body, one more than the 253 the fuzz test below permits. 0x83 and
  // 0x85 are functions 3 and 5 with the top bit set, which marks an exception. The row "body cut"
  // announces 7 bytes, sends 4 and closes.
  const std::vector<BadAnswerCase> cases{
      {"another transaction",
       [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {3, 4, 0, 1, 0, 2}, 1)); },
       read_two_registers, ": answer to another request"},
      {"length 1",
       [](const ModbusFrame& r) { return ScriptedReply::send({r[0], r[1], 0, 0, 0, 1, 1, 3, 4}); },
       read_two_registers, ": malformed answer"},
      {"length 255",
       [](const ModbusFrame& r) { return ScriptedReply::send({r[0], r[1], 0, 0, 0, 255, 1, 3}); },
       read_two_registers, ": malformed answer"},
      {"exception without code",
       [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {0x83})); }, read_two_registers,
       " refused the request: exception code 0"},
      {"gateway exception",
       [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {0x83, 11})); }, read_two_registers,
       " refused the request: gateway could not reach the device (code 11); check the unit id"},
      {"unlisted exception",
       [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {0x83, 9})); }, read_two_registers,
       " refused the request: exception code 9"},
      {"busy", [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {0x85, 6})); },
       [](ModbusClient& c) { c.modbus_write_single(kModbusWriteCoil, 1, kModbusCoilOff); },
       " refused the request: PLC busy (code 6)"},
      {"other function",
       [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {5, 0, 0, 0xFF, 0})); },
       read_two_registers, ": unexpected answer (function 0x05)"},
      {"byte count 4, six data bytes",
       [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {3, 4, 0, 1, 0, 2, 0, 3})); },
       read_two_registers, ": malformed answer to a read", false},
      {"byte count 3", [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {3, 3, 0, 1, 0})); },
       read_two_registers, ": malformed answer to a read", false},
      {"too few bits", [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {1, 1, 0xFF})); },
       [](ModbusClient& c) { c.modbus_read_bits(ModbusArea::Coil, 0, 9); }, ": malformed answer to a read", false},
      {"bit count disagrees with data",
       [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {2, 2, 0xFF})); },
       [](ModbusClient& c) { c.modbus_read_bits(ModbusArea::DiscreteInput, 0, 8); },
       ": malformed answer to a read", false},
      {"echo of another value",
       [](const ModbusFrame& r) { return ScriptedReply::send(answer_frame(r, {6, r[8], r[9], 0, 1})); },
       [](ModbusClient& c) { c.modbus_write_single(kModbusWriteRegister, 3, 2); }, ": unexpected answer to a write",
       false},
      {"hang-up", [](const ModbusFrame&) { return ScriptedReply::hang_up(); }, read_two_registers,
       ": no answer: the connection was closed"},
      {"header cut", [](const ModbusFrame& r) { return ScriptedReply::send({r[0], r[1], 0, 0}, true); },
       read_two_registers, ": no answer: the connection was closed"},
      {"body cut",
       [](const ModbusFrame& r) { return ScriptedReply::send({r[0], r[1], 0, 0, 0, 7, 1, 3, 4, 0}, true); },
       read_two_registers, ": answer cut short: the connection was closed"},
      {"silence", [](const ModbusFrame&) { return ScriptedReply::silent(); }, read_two_registers,
       ": no answer: Connection timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own peer and client, so connection and transaction numbers begin at 1
    // again. The handler refers to the row, which outlives the peer.
    ScriptedServer peer([&](const ModbusFrame& r, int, int) { return c.reply(r); });
    // Kept short because the silent row has to wait the time-out out.
    ModbusClient client(peer.address(), 1, 300ms);
    EXPECT_EQ(error_of([&] { c.op(client); }), "PLC " + peer.address() + c.message);
    const auto reqs = peer.requests();
    // The frame itself was sound, so the stream is still in step: the client keeps the connection
    // and sends nothing more.
    if (!c.retried) {
      EXPECT_EQ(peer.connections(), 1);
      EXPECT_TRUE(client.connected());
      EXPECT_EQ(reqs.size(), 1u);
      continue;
    }
    EXPECT_EQ(peer.connections(), 2);
    EXPECT_FALSE(client.connected());
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0][1], 1);
    EXPECT_EQ(reqs[1][1], 2);
    // Apart from the transaction id in the first two bytes, the repetition must be the same
    // request.
    EXPECT_TRUE(std::equal(reqs[0].begin() + 2, reqs[0].end(), reqs[1].begin() + 2));
  }
}

TEST(ModbusFraming, AFailureOnTheFirstConnectionIsHealedByTheRepetition) {
  ScriptedServer peer([](const ModbusFrame& r, int connection, int) {
    // The delta of 7 turns transaction 1 into 8, so the client rejects the value 9, reconnects and
    // takes 42 from the second connection.
    if (connection == 1) return ScriptedReply::send(answer_frame(r, {4, 2, 0, 9}, 7));
    return ScriptedReply::send(answer_frame(r, {4, 2, 0, 42}));
  });
  ModbusClient client(peer.address(), 1, 1000ms);
  EXPECT_EQ(client.modbus_read_registers(ModbusArea::InputRegister, 0, 1)[0], 42);
  EXPECT_EQ(peer.connections(), 2);
  EXPECT_TRUE(client.connected());
}

TEST(ModbusStop, AStopCheckEndsAWaitLongBeforeTheTimeOut) {
  std::atomic<bool> stop{false};
  ScriptedServer peer([&](const ModbusFrame&, int, int) {
    // Set from the peer's thread once the request has arrived, so the stop comes after sending,
    // while no answer will ever follow. The flag is atomic because the client's thread reads it,
    // and it is declared before the peer so that it outlives that thread.
    stop = true;
    return ScriptedReply::silent();
  });
  ModbusClient client(peer.address(), 1, 10000ms);
  client.set_stop_check([&] { return stop.load(); });
  try {
    client.modbus_read_bits(ModbusArea::Coil, 0, 1);
    ADD_FAILURE() << "no error";
  } catch (const ModbusStopped& e) {
    EXPECT_EQ(std::string(e.what()), "PLC " + peer.address() + ": stopped");
  }
  EXPECT_EQ(peer.connections(), 1);  // a stop is never retried
  EXPECT_FALSE(client.connected());
}

// ---- hostile input ----

// Random answers, mostly close to a real one so both outcomes are reached.
TEST(ModbusFuzz, DecoderRejectsOrAcceptsRandomAnswersSafely) {
  // A fixed seed repeats the same sequence on every run, so a failure can be reproduced. Adding or
  // removing a call to rng changes all the cases after it.
  std::mt19937 rng(20240611);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  const std::string plc = "fuzz:502";
  int accepted = 0, rejected = 0;
  for (int iter = 0; iter < 100000; ++iter) {
    const uint16_t tid = static_cast<uint16_t>(rng());
    const uint8_t function = static_cast<uint8_t>(1 + rng() % 6);
    // One count in four spans the full 16 bits, to reach sizes no answer can satisfy; the rest
    // stay below 20, where a match is likely.
    const uint16_t count = static_cast<uint16_t>(rng() % 4 == 0 ? rng() : rng() % 20);
    std::vector<uint8_t> body(rng() % 260);
    for (auto& b : body) b = byte();
    // Half the time the function code is made right, and half the time the byte count too: a
    // 9-byte body gets 7, the bytes left after those two.
    if (!body.empty() && rng() % 2) body[0] = function;
    if (body.size() > 1 && rng() % 2) body[1] = static_cast<uint8_t>(body.size() - 2);
    uint16_t length = static_cast<uint16_t>(body.size() + 1);
    if (rng() % 8 == 0) length = static_cast<uint16_t>(rng());
    const uint16_t answer_tid = rng() % 8 ? tid : static_cast<uint16_t>(rng());
    const std::array<uint8_t, 7> header{uint8_t(answer_tid >> 8), uint8_t(answer_tid), byte(), byte(),
                                        uint8_t(length >> 8), uint8_t(length), byte()};
    try {
      // The calls follow the order of a real exchange: the header gives the body length, then the
      // body is checked against the request. A fatal assertion returns from the test instead of
      // throwing, so the catch below cannot hide it.
      const size_t n = modbus_answer_body_length(header, plc);
      ASSERT_GE(n, 1u);
      ASSERT_LE(n, 253u);
      const auto data = modbus_decode_answer(header, body, tid, function, plc);
      ASSERT_EQ(data.size(), body.size() - 1);
      ASSERT_EQ(body[0], function);
      switch (rng() % 3) {
        case 0: ASSERT_EQ(modbus_decode_bits(data, count, plc).size(), count); break;
        case 1:
          ASSERT_EQ(modbus_decode_registers(data, count, plc).size(), count);
          // Accepted registers must fill the data exactly: 3 registers need one count byte plus
          // six, 7 in all.
          ASSERT_EQ(data.size(), 1u + 2u * count);
          break;
        default: modbus_check_write_echo(data, count, count, plc); ASSERT_EQ(data.size(), 4u);
      }
      ++accepted;
    } catch (const Error&) {
      ++rejected;
    }
  }
  // Guards the generator: if nearly all cases fell on one side, the loop would pass while testing
  // little.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 1000);
}

TEST(ModbusFuzz, ClientSurvivesAPeerThatSendsGarbage) {
  std::mt19937 rng(7);
  std::mutex rng_mutex;
  ScriptedServer peer([&](const ModbusFrame& r, int, int) {
    std::lock_guard lock(rng_mutex);
    std::vector<uint8_t> pdu(rng() % 300);
    for (auto& b : pdu) b = static_cast<uint8_t>(rng());
    if (!pdu.empty() && rng() % 2) pdu[0] = r[7];
    // Three answers in four get a proper header and the rest are bare random bytes. One frame in
    // four, if long enough, then has the low byte of its length overwritten. Closing after each
    // answer forces the client to reconnect again and again.
    auto frame = rng() % 4 ? answer_frame(r, pdu) : pdu;
    if (rng() % 4 == 0 && frame.size() > 6) frame[5] = static_cast<uint8_t>(rng());
    return ScriptedReply::send(frame, true);
  });
  ModbusClient client(peer.address(), 1, 500ms);
  int ok = 0;
  for (int iter = 0; iter < 400; ++iter) {
    try {
      switch (iter % 4) {
        // The counts include 0, and the default case below also sends function codes 0 to 6
        // directly.
        case 0: client.modbus_read_bits(ModbusArea::Coil, 0, static_cast<uint16_t>(iter % 40)); break;
        case 1: client.modbus_read_registers(ModbusArea::InputRegister, 0, static_cast<uint16_t>(iter % 5)); break;
        case 2: client.modbus_write_single(kModbusWriteRegister, 1, 2); break;
        default: client.modbus_request(static_cast<uint8_t>(iter % 7), 0, 1);
      }
      ++ok;
    } catch (const Error& e) {
      // Whatever the garbage was, the error must name this PLC first. A failed connect has a
      // different beginning and would be caught here.
      EXPECT_EQ(std::string(e.what()).rfind("PLC " + peer.address(), 0), 0u) << e.what();
    }
  }
  EXPECT_LT(ok, 400);
}

}  // namespace
}  // namespace zorq::io

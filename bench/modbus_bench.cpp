// Round trips per second of a one-register read against a loopback libmodbus server:
// our client beside libmodbus's own client, same server, same request.
#include <benchmark/benchmark.h>
#include <modbus.h>

#include <memory>

#include "../tests/io/modbus_peer.h"
#include "io/modbus.h"

namespace {

// The server starts on the first call and is shared by both benchmarks. Holding register 3 is set
// to 1234 before either client reads it.
zorq::test::LibmodbusServer& server() {
  static auto s = [] {
    auto p = std::make_unique<zorq::test::LibmodbusServer>();
    p->with_map([](modbus_mapping_t& m) { return m.tab_registers[3] = 1234; });
    return p;
  }();
  return *s;
}

void BM_ReadRegister_Zorq(benchmark::State& state) {
  using namespace std::chrono_literals;
  zorq::io::ModbusClient client(server().address(), 1, 1000ms);
  for (auto _ : state) {
    auto regs = client.modbus_read_registers(zorq::io::ModbusArea::HoldingRegister, 3, 1);
    benchmark::DoNotOptimize(regs);
  }
  // One item is one round trip, so items per second is the round-trip rate. Real time is used
  // because most of a trip is spent waiting, which CPU time would miss.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRegister_Zorq)->Name("read_register/ours")->UseRealTime();

void BM_ReadRegister_Libmodbus(benchmark::State& state) {
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", server().port());
  // Connecting before the loop keeps the handshake out of the timing. A null context
  // short-circuits the test, hence the check before freeing.
  if (!ctx || modbus_connect(ctx) != 0) {
    state.SkipWithError("libmodbus client cannot connect");
    if (ctx) modbus_free(ctx);
    return;
  }
  modbus_set_slave(ctx, 1);
  modbus_set_response_timeout(ctx, 1, 0);
  uint16_t value = 0;
  for (auto _ : state) {
    // The call returns the number of registers read, or -1 on failure. Breaking out still reaches
    // the close and free below.
    if (modbus_read_registers(ctx, 3, 1, &value) != 1) {
      state.SkipWithError("libmodbus read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  modbus_close(ctx);
  modbus_free(ctx);
}
BENCHMARK(BM_ReadRegister_Libmodbus)->Name("read_register/peer")->UseRealTime();

}  // namespace

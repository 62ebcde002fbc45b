/*
 * Connects a line to a PLC over Modbus TCP in two ways: an output block writes pass and fail
 * verdicts, and a source block polls one signal and sends a trigger event when it switches. The
 * output block's own thread only picks verdicts out of its input and queues them on an OutputLane;
 * the lane's thread writes them through a VerdictWriter that block and jobs own together, with the
 * status fields between them under a mutex. Its order matters: the job that clears the outputs is
 * queued first, and the lane is finished before the writer, whose last status then covers the
 * drained work. The source block does everything on one thread: read, compare with the previous
 * reading, send, clear if asked, pause.
 */
#include "nodes/output/plc.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "core/error.h"
#include "core/json.h"
#include "core/packet.h"
#include "nodes/output/output_lane.h"
#include "runtime/node.h"

namespace zorq::nodes {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using io::ModbusArea;
using io::ModbusClient;

constexpr auto kVerdictWait = 250ms;
// Limits the status line written after each verdict. With good writes at 0, 100 and 200 ms the
// first is reported at once and the others are only marked as owed; report_owed() then says the
// total once the input has been quiet for kVerdictWait.
constexpr auto kStatusGap = 1s;
// Takes the place of the poll interval after a failed read, so a PLC that is down is not asked
// again every few milliseconds.
constexpr auto kFailedPollPause = 1s;
// The longest stretch a block sleeps without looking at the stop flag.
constexpr auto kStopSlice = 20ms;
// After a stop, how long clearing a pending pulse may still take before the block gives up.
constexpr auto kFinalClearGrace = 1s;

// ---- shared by both blocks ----

NodeSpec& add_common_params(NodeSpec& spec) {
  // The limits given here are applied again by clamping in plc_client_from_params(); change both
  // together.
  return spec
      .param(ParamSpec::text("host", "PLC address", "192.168.0.10")
                 .help("IP address or host name of the PLC (or Modbus gateway)"))
      .param(ParamSpec::integer("port", "Port", 502, 1, 65535))
      .param(ParamSpec::integer("unit", "Unit id", 1, 0, 255)
                 .help("Modbus slave / unit id; most PLCs accept 1 (some 0 or 255)"));
}

ParamSpec timeout_param() { return ParamSpec::number("timeout", "Timeout (s)", 1.0, 0.1, 10.0, 0.1); }

// Text of nothing but white space gives an empty string, which is how an address of blanks ends up
// refused as not set.
std::string trim(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(space);
  return std::string(text.substr(first, last - first + 1));
}

// Throws Error when the address is blank; the numbers are clamped instead of refused. The clamp
// comes before the narrowing cast, since a unit of 256 would otherwise wrap to 0.
ModbusClient plc_client_from_params(const runtime::ParamView& view) {
  const std::string host = trim(view.text("host"));
  if (host.empty()) throw Error("set the PLC address");
  const int64_t port = std::clamp<int64_t>(view.integer("port"), 1, 65535);
  const auto unit = static_cast<uint8_t>(std::clamp<int64_t>(view.integer("unit"), 0, 255));
  const double seconds = std::clamp(view.number("timeout"), 0.1, 10.0);
  // Rounded to whole milliseconds: 0.25 s becomes 250.
  const auto timeout = std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000.0)));
  return ModbusClient(fmt::format("{}:{}", host, port), unit, timeout);
}

// Every wait of the client ends once the run is stopping.
void stop_with_run(ModbusClient& client, const runtime::NodeContext& ctx) {
  // Captures a copy of the shared pointer and not `ctx`, so the check stays valid for as long as
  // the client holds it.
  client.set_stop_check([shared = ctx.shared] { return shared->stop.load(std::memory_order_relaxed); });
}

// Sleeps for `wait` in short slices; false when the run stopped meanwhile.
bool pause_unless_stopped(const runtime::NodeContext& ctx, Steady::duration wait) {
  // A fixed deadline keeps the oversleep of the single slices from adding up. A wait of 50 ms
  // sleeps about 20, 20 and 10 ms, and the stop flag is looked at before each slice and once more
  // at the end.
  const auto deadline = Steady::now() + wait;
  for (;;) {
    if (ctx.stopped()) return false;
    const auto now = Steady::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Steady::duration>(deadline - now, kStopSlice));
  }
}

// The block's warning status: a failure is shown once until a success, or another text.
class PlcWarnings {
 public:
  // Forgetting the text lets the same failure be shown again after a recovery.
  void success() { last_.reset(); }
  void failure(const runtime::NodeContext& ctx, const std::exception& error) {
    // Counts repeats too, although only a new text is logged.
    ++failures_;
    std::string text = error_text(error);
    if (text != last_) {
      ctx.log_warn(text);
      last_ = std::move(text);
    }
  }
  // True from a failure to the next success. The blocks hold back their ordinary status meanwhile,
  // so that it does not replace the warning.
  bool shown() const noexcept { return last_.has_value(); }
  uint64_t failures() const noexcept { return failures_; }

 private:
  std::optional<std::string> last_;
  uint64_t failures_ = 0;
};

enum class Outcome { Done, Failed, Stopped };

// One group of Modbus operations, its outcome reported (a stop is not a PLC failure).
template <class Op>
Outcome attempt(const runtime::NodeContext& ctx, PlcWarnings& warnings, Op&& op) {
  // Only a stop and an Error are turned into an outcome; an exception of another type passes on to
  // the caller.
  try {
    op();
  } catch (const io::ModbusStopped&) {
    return Outcome::Stopped;
  } catch (const Error& e) {
    warnings.failure(ctx, e);
    return Outcome::Failed;
  }
  // Reached only when the whole group went through, so a group that fails halfway counts as one
  // failure.
  warnings.success();
  return Outcome::Done;
}

// ---- out.plc ----

struct CoilTarget {
  // An empty address means that verdict has no coil of its own. out_plc_factory() refuses a target
  // with both empty.
  std::optional<uint16_t> pass;
  std::optional<uint16_t> fail;
};
// One register carries both verdicts. Clearing writes 0, so the default values 1 and 2 leave 0 to
// mean that no verdict is present.
struct RegisterTarget {
  uint16_t address = 0;
  uint16_t pass_value = 0;
  uint16_t fail_value = 0;
};
using PlcVerdictTarget = std::variant<CoilTarget, RegisterTarget>;

// Writes the verdicts on the block's lane, so that in a live run a PLC that hangs never holds
// up the line. It outlives the block while a write is stuck; the block's context is used only
// while it runs.
class VerdictWriter {
 public:
  VerdictWriter(ModbusClient client, PlcVerdictTarget target, std::optional<Steady::duration> pulse,
                const runtime::NodeContext& ctx)
      : client_(std::move(client)), target_(target), pulse_(pulse), run_(ctx.shared), ctx_(&ctx) {}

  const std::string& address() const { return client_.address(); }
  std::chrono::milliseconds timeout() const { return client_.timeout(); }

  // The lane's first job: no coil is left on from before.
  bool start(OutputLane::Worker& worker) {
    // Each job sets the stop check anew before it touches the client, because the check refers to
    // the worker handed to that job.
    watch(worker);
    // A failed clear has already been warned by write() and does not keep the verdicts queued
    // behind it from being tried.
    if (write(worker, [&] { clear_outputs(); }) != Outcome::Done) return true;
    // finish() sets ctx_ to null under this same lock, so the context cannot go away between the
    // test and the log call.
    std::lock_guard lock(mutex_);
    if (ctx_) ctx_->log_info(fmt::format("Connected to PLC {}", address()));
    return true;
  }

  // True once the verdict is written, or its write failed (warned); false when the stop came
  // first.
  bool verdict(bool pass, OutputLane::Worker& worker) {
    watch(worker);
    if (stopping(worker)) {  // the run is ending: no new verdicts, but no coil left on
      // The pulse may still be on from an earlier verdict whose job returned early to make way for
      // this one.
      end_pulse(worker);
      return false;
    }
    if (write(worker, [&] { write_verdict(pass); }) == Outcome::Stopped) {
      // It may have been taken before the cut: a pulse still ends.
      if (pulse_) pulse_on_ = true;
      end_pulse(worker);
      return false;
    }
    {
      std::lock_guard lock(mutex_);
      ++(pass ? passes_ : fails_);
      const auto now = Steady::now();
      // The line is held back while a warning is shown or the last one is under a second old. The
      // owed mark then keeps the totals from being lost when no further verdict comes.
      if (ctx_ && !warnings_.shown() && (!last_status_ || now - *last_status_ >= kStatusGap)) {
        ctx_->log_info(sent_text());
        last_status_ = now;
        owed_ = false;
      } else {
        owed_ = true;
      }
    }
    // Without a pulse the output stays as written until the next verdict. pulse_on_ stays false,
    // so a stop leaves the output alone as well.
    if (!pulse_) return true;
    // Set after a failed write too: the PLC may have taken part of it, so the clear is still
    // attempted.
    pulse_on_ = true;
    // The pulse counts from the write; a newer verdict takes the coils over instead.
    for (const auto end = Steady::now() + *pulse_; !stopping(worker);) {
      // quiet_for() returns false for newer work as well as for a stop, and worker.stopping()
      // tells them apart. With a 500 ms pulse and a new verdict after 200 ms, the job returns then
      // with pulse_on_ still true, and the next job writes over the outputs. A stop leaves the
      // loop instead and clears at once. The short slices let the run's own flag be seen as well.
      const auto now = Steady::now();
      if (now >= end) break;
      if (!worker.quiet_for(std::min<Steady::duration>(end - now, kStopSlice)) && !worker.stopping()) return true;
    }
    end_pulse(worker);
    return true;
  }

  // The block's status while its input is quiet.
  void report_owed() {
    // Called from the block's thread each time its wait for input times out. It does not look at
    // kStatusGap, and clearing the mark keeps a long quiet spell from repeating the same line.
    std::lock_guard lock(mutex_);
    if (!owed_ || warnings_.shown() || !ctx_) return;
    ctx_->log_info(sent_text());
    last_status_ = Steady::now();
    owed_ = false;
  }

  // The block ends: the final status; what the lane still does afterwards is not reported.
  void finish() {
    std::lock_guard lock(mutex_);
    if (ctx_ && !warnings_.shown()) {
      // Counts each failed group of writes, clears included, for example " (2 writes failed)".
      const std::string failed =
          warnings_.failures() > 0 ? fmt::format(" ({} writes failed)", warnings_.failures()) : std::string();
      ctx_->log_info(sent_text() + failed);
    }
    // From here on a job still stuck in a write finds null and logs nothing, which lets it outlast
    // the block's context.
    ctx_ = nullptr;
  }

 private:
  bool stopping(const OutputLane::Worker& worker) const {
    // Either flag is enough: the lane's covers the end of the block, the run's covers a stop the
    // lane has not been told of yet. Relaxed order will do, as no other data is passed along with
    // the flag.
    return worker.stopping() || run_->stop.load(std::memory_order_relaxed);
  }
  // Every wait of the client ends once the run or the lane is stopping.
  void watch(const OutputLane::Worker& worker) {
    // Holds `worker` by reference, so the check is good only for the job that set it.
    client_.set_stop_check([this, &worker] { return stopping(worker); });
  }

  // The counterpart of attempt() for the lane's thread. `op` runs without the mutex; holding it
  // there would make report_owed() and finish() wait on a PLC that hangs.
  template <class Op>
  Outcome write(const OutputLane::Worker& worker, Op&& op) {
    try {
      op();
    } catch (const io::ModbusStopped&) {
      return Outcome::Stopped;
    } catch (const Error& e) {
      std::lock_guard lock(mutex_);
      // A failure while stopping is neither shown nor counted, yet the caller still gets Failed.
      if (ctx_ && !stopping(worker)) warnings_.failure(*ctx_, e);
      return Outcome::Failed;
    }
    std::lock_guard lock(mutex_);
    warnings_.success();
    return Outcome::Done;
  }

  // Switches a pulse's coil off; when stopping the PLC gets a short grace to take it.
  void end_pulse(const OutputLane::Worker& worker) {
    if (!pulse_on_) return;
    // Reset before the write, so the clear is attempted once per pulse whatever its outcome.
    pulse_on_ = false;
    // The usual check is already true when stopping and would cut the clear short. It is replaced
    // by a deadline kFinalClearGrace from now, and watch() puts the usual one back afterwards.
    if (stopping(worker))
      client_.set_stop_check([until = Steady::now() + kFinalClearGrace] { return Steady::now() >= until; });
    write(worker, [&] { clear_outputs(); });
    watch(worker);
  }

  // Reads the counters, so the caller must hold mutex_.
  std::string sent_text() const { return fmt::format("Sent {} pass · {} fail to {}", passes_, fails_, address()); }

  // Clears both configured coils, so it need not know which verdict was written last.
  void clear_outputs() {
    if (const auto* reg = std::get_if<RegisterTarget>(&target_)) {
      client_.modbus_write_single(io::kModbusWriteRegister, reg->address, 0);
      return;
    }
    const auto& coils = std::get<CoilTarget>(target_);
    if (coils.pass) client_.modbus_write_single(io::kModbusWriteCoil, *coils.pass, io::kModbusCoilOff);
    if (coils.fail) client_.modbus_write_single(io::kModbusWriteCoil, *coils.fail, io::kModbusCoilOff);
  }

  void write_verdict(bool pass) {
    if (const auto* reg = std::get_if<RegisterTarget>(&target_)) {
      client_.modbus_write_single(io::kModbusWriteRegister, reg->address, pass ? reg->pass_value : reg->fail_value);
      return;
    }
    const auto& coils = std::get<CoilTarget>(target_);
    // Swaps the roles by verdict. With the default coils a pass switches coil 1 off and then coil
    // 0 on; a fail does the reverse.
    const auto& on = pass ? coils.pass : coils.fail;
    const auto& off = pass ? coils.fail : coils.pass;
    // Off goes first so that the PLC does not see both coils on during a change, and when this
    // write throws the other coil is not switched on. A verdict without a coil of its own still
    // switches the other one off.
    if (off) client_.modbus_write_single(io::kModbusWriteCoil, *off, io::kModbusCoilOff);
    if (on) client_.modbus_write_single(io::kModbusWriteCoil, *on, io::kModbusCoilOn);
  }

  // Used on the lane's thread only.
  ModbusClient client_;
  const PlcVerdictTarget target_;
  // Empty means the output is held until the next verdict.
  const std::optional<Steady::duration> pulse_;
  // Shared ownership keeps the run's stop flag alive for a job that outlasts the block.
  const std::shared_ptr<runtime::RunShared> run_;
  // True while the output may be on and still has to be cleared. It carries over from one job to
  // the next when a newer verdict cuts a pulse short.
  bool pulse_on_ = false;

  std::mutex mutex_;  // the status below, read by the block too
  // Null once the block has ended; test it under mutex_ before each use.
  const runtime::NodeContext* ctx_;
  PlcWarnings warnings_;
  uint64_t passes_ = 0, fails_ = 0;
  // Empty until the first status, so the first good verdict is reported without delay.
  std::optional<Steady::time_point> last_status_;
  bool owed_ = false;
};

// The block's side of the output. run() moves the client into the writer, so one node serves one
// run.
class OutPlcNode final : public runtime::Node {
 public:
  OutPlcNode(ModbusClient client, PlcVerdictTarget target, std::optional<Steady::duration> pulse)
      : client_(std::move(client)), target_(target), pulse_(pulse) {}

  void run(runtime::NodeContext& ctx) override {
    const runtime::QueuePtr events = ctx.input("events");
    auto writer = std::make_shared<VerdictWriter>(std::move(client_), target_, pulse_, ctx);
    // One verdict job may take its pulse and a failing write and clear (each tried twice).
    const auto longest_job = pulse_.value_or(Steady::duration::zero()) + 8 * writer->timeout() + 1s;
    // With the default 500 ms pulse and 1 s timeout the grace is 0.5 + 8 × 1 + 1 = 9.5 s; the 8 is
    // two coils written and two cleared, each tried twice. A shorter grace could make
    // wait_for_end() give up in a live run while one slow job is still on its way.
    OutputLane lane(ctx, {.thread = fmt::format("plc:{}", ctx.node_id),
                          .subject = "PLC " + writer->address(),
                          .item = "verdict",
                          .items = "verdicts",
                          .capacity = kQueued,
                          .end_grace = std::chrono::duration_cast<std::chrono::milliseconds>(longest_job)});
    // Queued before any verdict so the outputs start cleared. It carries 0 items and so never
    // counts as a lost verdict.
    lane.offer(ctx, [writer](OutputLane::Worker& worker) { return writer->start(worker); }, 0);

    while (!ctx.stopped()) {
      // The wait looks again every kVerdictWait to say the verdicts sent while the input is
      // quiet; it counts as waiting in the run's stall watch all along.
      std::optional<Packet> packet = events->recv_timeout(kVerdictWait);
      const auto arrived = Steady::now();
      if (!packet) {
        // An empty packet means either a timeout or a closed input, and only the latter ends the
        // loop.
        if (events->is_closed()) {
          packet = events->try_recv();  // one may have come in just before the close
          if (!packet) break;
        } else {
          writer->report_owed();
          continue;
        }
      }
      const auto* event = std::get_if<SharedEvent>(&*packet);
      // Packets that are not events and events of other kinds are skipped without being counted.
      if (!event || ((*event)->kind != "pass" && (*event)->kind != "fail")) continue;
      const bool pass = (*event)->kind == "pass";
      // The job holds its own share of the writer because it may run after the block has ended.
      // The result can be ignored here: the lane itself counts and warns what it drops.
      lane.offer(ctx, [writer, pass](OutputLane::Worker& worker) { return writer->verdict(pass, worker); });
      ctx.count_packet(arrived);
    }
    // At the end of input the last pulse still runs its full length; a stop cuts it short.
    lane.finish(ctx);
    // Must follow lane.finish(), or the final status would leave out verdicts written while the
    // queue drained.
    writer->finish();
  }

 private:
  // Verdicts are only worth writing close to their part: a short queue.
  static constexpr size_t kQueued = 32;

  ModbusClient client_;
  PlcVerdictTarget target_;
  std::optional<Steady::duration> pulse_;
};

// Any negative number means no coil; 70000 is held at 65535.
std::optional<uint16_t> coil_address(int64_t value) {
  if (value < 0) return std::nullopt;
  return static_cast<uint16_t>(std::min<int64_t>(value, 65535));
}

// Clamped before narrowing, since 65536 would otherwise wrap to 0 and point at another register.
uint16_t u16_param(const runtime::ParamView& view, std::string_view key) {
  return static_cast<uint16_t>(std::clamp<int64_t>(view.integer(key), 0, 65535));
}

std::unique_ptr<runtime::Node> out_plc_factory(runtime::BuildContext& ctx) {
  const auto& view = ctx.view();
  ModbusClient client = plc_client_from_params(view);
  PlcVerdictTarget target;
  // Any text other than "register" selects the coils.
  if (view.text("write") == "register") {
    target = RegisterTarget{u16_param(view, "register"), u16_param(view, "pass_value"), u16_param(view, "fail_value")};
  } else {
    CoilTarget coils{coil_address(view.integer("pass_coil")), coil_address(view.integer("fail_coil"))};
    if (!coils.pass && !coils.fail) throw Error("set a pass coil or a fail coil (both are -1)");
    target = coils;
  }
  // 0 leaves `pulse` empty, which means hold until the next verdict, not a pulse of no length.
  const int64_t pulse_ms = std::clamp<int64_t>(view.integer("pulse_ms"), 0, 60000);
  std::optional<Steady::duration> pulse;
  if (pulse_ms > 0) pulse = std::chrono::milliseconds(pulse_ms);
  return std::make_unique<OutPlcNode>(std::move(client), target, pulse);
}

// ---- source.plc ----

std::string_view area_name(ModbusArea area) {
  switch (area) {
    case ModbusArea::Coil: return "coil";
    case ModbusArea::DiscreteInput: return "discrete input";
    case ModbusArea::HoldingRegister: return "holding register";
    case ModbusArea::InputRegister: return "input register";
  }
  return "coil";
}

// Unknown text falls back to a coil, the same as the default in source_plc_spec().
ModbusArea area_from_text(std::string_view text) {
  if (text == "discrete_input") return ModbusArea::DiscreteInput;
  if (text == "holding_register") return ModbusArea::HoldingRegister;
  if (text == "input_register") return ModbusArea::InputRegister;
  return ModbusArea::Coil;
}

// Chooses between bit and register operations, for the signal's reading and for its clearing.
bool is_bit_area(ModbusArea area) { return area == ModbusArea::Coil || area == ModbusArea::DiscreteInput; }

struct SerialRegister {
  uint16_t address = 0;
  uint16_t words = 1;
};

// Each round of run() handles at most one edge, and the PLC is asked again only after the event
// has been sent and the signal cleared, so events leave in the order they were seen.
class SourcePlcNode final : public runtime::Node {
 public:
  SourcePlcNode(ModbusClient client, ModbusArea area, uint16_t address, std::string edge, bool reset,
                std::optional<SerialRegister> serial, Steady::duration poll)
      : client_(std::move(client)),
        area_(area),
        address_(address),
        edge_(std::move(edge)),
        reset_(reset),
        serial_(serial),
        poll_(poll) {}

  void run(runtime::NodeContext& ctx) override {
    stop_with_run(client_, ctx);
    const std::string label = plc_signal_label(area_, address_);
    PlcWarnings warnings;
    uint16_t previous = 0;
    // `previous` means something only while this is true.
    bool has_previous = false;
    uint64_t triggers = 0;

    while (!ctx.stopped()) {
      uint16_t reading = 0;
      try {
        reading = read_signal();
      } catch (const io::ModbusStopped&) {
        return;
      } catch (const Error& e) {
        warnings.failure(ctx, e);
        if (!pause_unless_stopped(ctx, kFailedPollPause)) return;
        // The next good reading becomes a new starting point. If an "on" signal read 0 before the
        // outage and 1 after it, no edge is taken from that; only the handshake case below fires
        // on it.
        has_previous = false;
        continue;
      }
      warnings.success();

      bool fire = false;
      if (!has_previous) {
        ctx.log_info(fmt::format("Watching {} on PLC {} · {} triggers", label, client_.address(), triggers));
        // With the handshake a part already waiting at the start fires at once.
        fire = reset_ && edge_ != "off" && reading != 0;
      } else {
        fire = fires(previous, reading);
      }
      previous = reading;
      has_previous = true;

      if (fire) {
        // Taken before the serial number is read and the signal cleared, so both fall after this
        // time.
        const auto in_hand = Steady::now();
        std::optional<Json> part;
        if (serial_) {
          try {
            part = read_serial();
          } catch (const io::ModbusStopped&) {
            return;
          } catch (const Error& e) {
            // The trigger still goes out with a null part, so a failed read of the number does not
            // lose the part itself.
            warnings.failure(ctx, Error("reading the serial number", e));
          }
        }
        // Raised before the event is made, so the first event carries number 1.
        ++triggers;
        Json data = Json::object();
        data["part"] = part ? *part : Json(nullptr);
        data["value"] = reading;
        data["address"] = address_;
        ctx.send("events", std::make_shared<const NodeEvent>(NodeEvent::make(
                               ctx.node_id, "trigger", share_text(ctx.node_id), triggers, std::move(data))));
        // The event is sent before the clear: once the PLC sees 0 it may set the signal for the
        // next part, and a stop during the clear cannot lose this one.
        if (reset_) {
          const Outcome cleared = attempt(ctx, warnings, [&] {
            if (is_bit_area(area_))
              client_.modbus_write_single(io::kModbusWriteCoil, address_, io::kModbusCoilOff);
            else
              client_.modbus_write_single(io::kModbusWriteRegister, address_, 0);
          });
          if (cleared == Outcome::Stopped) return;
          // The cleared 0 counts as the last reading. If the PLC sets the signal again before the
          // next poll, 0 to 1 is seen as a new edge; with `previous` left at 1 that part would be
          // missed. After a failed clear it stays at 1, so the same part does not fire twice.
          if (cleared == Outcome::Done) previous = 0;
        }
        ctx.count_packet(in_hand);
        if (!warnings.shown())
          ctx.log_info(fmt::format("Watching {} on PLC {} · {} trigger{}", label, client_.address(), triggers,
                                   triggers == 1 ? "" : "s"));
      }
      // The pause follows the work, so the time between two reads is the poll interval plus what
      // the reads and writes took.
      if (!pause_unless_stopped(ctx, poll_)) return;
    }
  }

 private:
  uint16_t read_signal() {
    // Bits become 0 or 1, so fires() can treat them like register values.
    if (is_bit_area(area_)) return client_.modbus_read_bits(area_, address_, 1).at(0) ? 1 : 0;
    return client_.modbus_read_registers(area_, address_, 1).at(0);
  }

  // The serial number as decimal text, high word first.
  Json read_serial() {
    // The number comes from holding registers whatever area the signal is in. serial_ must be set.
    const auto words = client_.modbus_read_registers(ModbusArea::HoldingRegister, serial_->address, serial_->words);
    uint64_t value = 0;
    // The words 1 and 34464 give 1 × 65536 + 34464 = 100000.
    for (uint16_t w : words) value = value * 65536 + w;
    return std::to_string(value);
  }

  bool fires(uint16_t previous, uint16_t current) const {
    // Only zero against non-zero matters: a register going from 3 to 7 is no edge.
    const bool was_on = previous != 0, is_on = current != 0;
    if (edge_ == "on") return !was_on && is_on;
    if (edge_ == "off") return was_on && !is_on;
    return was_on != is_on;
  }

  ModbusClient client_;
  ModbusArea area_;
  uint16_t address_;
  // "on" or "off"; any other text makes fires() take both directions.
  std::string edge_;
  bool reset_;
  std::optional<SerialRegister> serial_;
  Steady::duration poll_;
};

std::unique_ptr<runtime::Node> source_plc_factory(runtime::BuildContext& ctx) {
  const auto& view = ctx.view();
  const ModbusArea area = area_from_text(view.text("read"));
  const bool reset = view.boolean("reset");
  // Refused while the block is built, because the handshake has to write to the address it reads.
  if (reset && (area == ModbusArea::DiscreteInput || area == ModbusArea::InputRegister))
    throw Error(fmt::format("a {} is read-only: \"Clear after reading\" needs a coil or a holding register",
                            area_name(area)));
  ModbusClient client = plc_client_from_params(view);
  std::optional<SerialRegister> serial;
  // A negative register means no serial number is read, and the events then carry a null part.
  if (const int64_t reg = view.integer("part_register"); reg >= 0)
    serial = SerialRegister{static_cast<uint16_t>(std::min<int64_t>(reg, 65535)),
                            static_cast<uint16_t>(view.text("part_words") == "2" ? 2 : 1)};
  const auto poll = std::chrono::milliseconds(std::clamp<int64_t>(view.integer("poll_ms"), 5, 1000));
  return std::make_unique<SourcePlcNode>(std::move(client), area, u16_param(view, "address"), view.text("edge"),
                                         reset, serial, poll);
}

}  // namespace

std::string plc_signal_label(ModbusArea area, uint16_t address) {
  // 32 bits wide because the sum can pass 65535: holding register 65535 becomes 105536.
  uint32_t offset = 1;
  switch (area) {
    case ModbusArea::Coil: offset = 1; break;
    case ModbusArea::DiscreteInput: offset = 10001; break;
    case ModbusArea::HoldingRegister: offset = 40001; break;
    case ModbusArea::InputRegister: offset = 30001; break;
  }
  // Holding register 0 reads "holding register 0 (40001)" and coil 0 reads "coil 0 (00001)". The
  // five digits are a minimum, so larger sums print in full.
  return fmt::format("{} {} ({:05})", area_name(area), address, uint32_t(address) + offset);
}

// The keys and option texts are matched literally in out_plc_factory(), so rename them in both
// places.
NodeSpec out_plc_spec() {
  NodeSpec spec = NodeSpec::make("out.plc", NodeCategory::Output, "PLC (Modbus TCP)",
                                 "Send each part's PASS/FAIL to a PLC")
                      .input(PortSpec::required("events", PortKind::Event));
  // add_common_params() returns the same spec it was given, so the chain goes on adding to `spec`.
  add_common_params(spec)
      .param(ParamSpec::select("write", "Write to", "coils", {"coils", "register"})
                 .help("coils: switch one coil for pass and one for fail. register: write a number (pass value or "
                       "fail value) to one holding register"))
      .param(ParamSpec::integer("pass_coil", "Pass coil", 0, -1, 65535)
                 .help("Zero-based address (coil 0 = 00001 in many PLC tools); -1 = don't signal pass"))
      .param(ParamSpec::integer("fail_coil", "Fail coil", 1, -1, 65535)
                 .help("Zero-based address; -1 = don't signal fail"))
      .param(ParamSpec::integer("register", "Register", 0, 0, 65535)
                 .help("Zero-based holding register (0 = 40001 in many PLC tools)"))
      .param(ParamSpec::integer("pass_value", "Pass value", 1, 0, 65535))
      .param(ParamSpec::integer("fail_value", "Fail value", 2, 0, 65535))
      .param(ParamSpec::integer("pulse_ms", "Pulse (ms)", 500, 0, 60000)
                 .help("Reset the coil (or the register to 0) after this long, so the PLC sees one pulse per part; "
                       "0 = keep until the next part"))
      .param(timeout_param());
  return spec;
}

// The option texts are compared literally elsewhere: "read" in area_from_text(), "edge" in run()
// and fires(), "part_words" in source_plc_factory().
NodeSpec source_plc_spec() {
  NodeSpec spec = NodeSpec::make("source.plc", NodeCategory::Source, "PLC Input (Modbus TCP)",
                                 "Trigger when a PLC signal switches on, e.g. part in position")
                      .output(PortSpec::optional("events", PortKind::Event));
  add_common_params(spec)
      .param(ParamSpec::select("read", "Read", "coil", {"coil", "discrete_input", "holding_register", "input_register"})
                 .help("What the PLC sets: a coil or discrete input (bit), or a register (on = not 0)"))
      .param(ParamSpec::integer("address", "Address", 0, 0, 65535)
                 .help("Zero-based: coil 0 = 00001, discrete input 0 = 10001, holding register 0 = 40001 in many "
                       "PLC tools"))
      .param(ParamSpec::select("edge", "Trigger when", "on", {"on", "off", "change"})
                 .help("on: switches on (0 \u2192 1, or a register becomes non-zero). off: switches off. change: "
                       "either"))
      .param(ParamSpec::boolean("reset", "Clear after reading", false)
                 .help("Handshake: write 0 back once the trigger is seen, so the PLC can set it for the next part "
                       "(coils and holding registers)"))
      .param(ParamSpec::integer("part_register", "Serial number register", -1, -1, 65535)
                 .help("Holding register with the part's number, read at each trigger; -1 = none"))
      .param(ParamSpec::select("part_words", "Serial number size", "1", {"1", "2"})
                 .help("2 = a 32-bit number in two registers, high word first"))
      .param(ParamSpec::integer("poll_ms", "Check every (ms)", 20, 5, 1000))
      .param(timeout_param());
  return spec;
}

runtime::NodeKind out_plc_kind() { return runtime::NodeKind::make(out_plc_spec(), &out_plc_factory); }

runtime::NodeKind source_plc_kind() { return runtime::NodeKind::make(source_plc_spec(), &source_plc_factory); }

}  // namespace zorq::nodes

#pragma once
// The PLC blocks over Modbus TCP: "source.plc" starts inspections when a PLC signal switches,
// "out.plc" hands each part's verdict back on coils or a holding register.
#include <cstdint>
#include <string>

#include "core/descriptor.h"
#include "io/modbus.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec out_plc_spec();
NodeSpec source_plc_spec();
runtime::NodeKind out_plc_kind();
runtime::NodeKind source_plc_kind();

// "{area} {address} ({number as PLC tools show it, 5 digits})", e.g. "coil 0 (00001)".
std::string plc_signal_label(io::ModbusArea area, uint16_t address);

}  // namespace zorq::nodes

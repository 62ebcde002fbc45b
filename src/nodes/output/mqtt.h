#pragma once
// The MQTT block ("out.mqtt"): every event that reaches it becomes one message on one topic of
// a broker. The block thread only queues; a connection thread of its own talks to the broker,
// so a slow or absent broker never holds up the graph.
#include "core/descriptor.h"
#include "runtime/registry.h"

namespace zorq::nodes {

NodeSpec out_mqtt_spec();
runtime::NodeKind out_mqtt_kind();

}  // namespace zorq::nodes

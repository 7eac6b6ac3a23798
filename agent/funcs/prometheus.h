// The process-wide Prometheus registry that mirrors the agent's figures, and its text form.
#pragma once

#include <cstdint>
#include <string>

#include "prometheus/registry.h"

namespace agent::funcs {

prometheus::Registry& PromRegistry();

// Registers the two connection families (transfer_connections_create and
// heartbeat_connections_create, label "connections"); later calls do nothing.
void RegisterConnectionGauges();
// Sets the "TransferCreate" / "HbsCreate" series (registering the families first if needed).
void SetTransferConnCreate(int64_t v);
void SetHbsConnCreate(int64_t v);

// The registry in the text exposition format.
std::string RenderPrometheus();

}  // namespace agent::funcs

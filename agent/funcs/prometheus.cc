#include "agent/funcs/prometheus.h"

#include <memory>
#include <mutex>
#include <sstream>

#include "prometheus/gauge.h"
#include "prometheus/text_serializer.h"

namespace agent::funcs {
namespace {

struct ConnGauges {
  prometheus::Gauge* transfer = nullptr;
  prometheus::Gauge* hbs = nullptr;
};

ConnGauges& connGauges() {
  static ConnGauges g = [] {
    ConnGauges out;
    auto& t = prometheus::BuildGauge()
                  .Name("transfer_connections_create")
                  .Help("connections create nums")
                  .Register(PromRegistry());
    out.transfer = &t.Add({{"connections", "TransferCreate"}});
    auto& h = prometheus::BuildGauge()
                  .Name("heartbeat_connections_create")
                  .Help("connections create nums")
                  .Register(PromRegistry());
    out.hbs = &h.Add({{"connections", "HbsCreate"}});
    return out;
  }();
  return g;
}

}  // namespace

prometheus::Registry& PromRegistry() {
  static auto* r = new prometheus::Registry();  // lives as long as the process
  return *r;
}

void RegisterConnectionGauges() { connGauges(); }

void SetTransferConnCreate(int64_t v) { connGauges().transfer->Set(static_cast<double>(v)); }
void SetHbsConnCreate(int64_t v) { connGauges().hbs->Set(static_cast<double>(v)); }

std::string RenderPrometheus() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, PromRegistry().Collect());
  return out.str();
}

}  // namespace agent::funcs

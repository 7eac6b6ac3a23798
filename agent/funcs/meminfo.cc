/*
 * Reads the kernel's memory figures once and reports used and free memory and swap, as amounts and
 * percentages. Memory figures go to gauges and values, swap figures to values only. A failed read
 * is logged and leaves the gauges as they were.
 */
#include "agent/funcs/meminfo.h"

#include "agent/funcs/prometheus.h"
#include "agent/toolkits/sys/meminfo.h"
#include "brantle/log/log.h"

namespace agent::funcs {

std::vector<MetricValue> MemMetrics() {
  auto mem = toolkits::sys::MemInfo();
  if (!mem.ok()) {
    brantle::log::ERROR("[funcs][MemMetrics] get memory info failed:", mem.status().message());
    return {};
  }
  // When MemAvailable is 0 the free amount is estimated from memory the kernel can mostly reclaim:
  // 1000 free, 200 buffers and 800 cached count as 2000.
  const uint64_t free =
      mem->MemAvailable != 0 ? mem->MemAvailable : mem->MemFree + mem->Buffers + mem->Cached;
  // Odd kernel figures must give 0, not an unsigned wrap to about 1.8e19.
  const uint64_t used = mem->MemTotal >= free ? mem->MemTotal - free : 0;
  // These stay 0 when the total is 0, as on a host without swap, which avoids a division by zero.
  double freePct = 0, usedPct = 0, swapFreePct = 0, swapUsedPct = 0;
  if (mem->MemTotal != 0) {
    // Each share is rounded by itself: 1000 free of 3000 gives 33.3 free and 66.7 used.
    freePct = RoundTenth(100.0 * static_cast<double>(free) / static_cast<double>(mem->MemTotal));
    usedPct = RoundTenth(100.0 * static_cast<double>(used) / static_cast<double>(mem->MemTotal));
  }
  if (mem->SwapTotal != 0) {
    swapFreePct =
        RoundTenth(static_cast<double>(mem->SwapFree) * 100 / static_cast<double>(mem->SwapTotal));
    swapUsedPct =
        RoundTenth(static_cast<double>(mem->SwapUsed) * 100 / static_cast<double>(mem->SwapTotal));
  }
  MemoryGauges& g = RegisterMemoryGauges();
  g.memory_used->Set(static_cast<double>(used));
  g.memory_free->Set(static_cast<double>(free));
  g.memory_used_percent->Set(usedPct);
  g.memory_free_percent->Set(freePct);
  return {GaugeValue("sys.host.memory.used", static_cast<double>(used)),
          GaugeValue("sys.host.memory.free", static_cast<double>(free)),
          GaugeValue("sys.host.memory.swap.used", static_cast<double>(mem->SwapUsed)),
          GaugeValue("sys.host.memory.swap.free", static_cast<double>(mem->SwapFree)),
          GaugeValue("sys.host.memory.free.percent", freePct),
          GaugeValue("sys.host.memory.used.percent", usedPct),
          GaugeValue("sys.host.memory.swap.free.percent", swapFreePct),
          GaugeValue("sys.host.memory.swap.used.percent", swapUsedPct)};
}

}  // namespace agent::funcs

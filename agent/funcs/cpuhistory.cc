/*
 * Builds each new pair of samples aside and swaps it in, so readers hold psLock just long enough
 * to copy two pointers. UpdateCpuStat reads the file before a lock is taken, then Push has ShiftIn
 * work out the pair.
 */
#include "agent/funcs/cpuhistory.h"

namespace agent::funcs {

ProcStatPair ShiftIn(const ProcStatPair& old, ProcStat next) {
  const auto& [slot0, slot1] = old;
  std::shared_ptr<const ProcStat> outgoing = slot0;
  if (slot0 && slot1) {
    std::shared_ptr<ProcStat> edited;  // a copy of slot 0, made on the first stalled CPU
    // With Totals of 100 in slot 1 and 150 in both slot 0 and next, the new pair holds 150 and
    // 100, so the step stays 50.
    for (auto& [name, usage] : next.Cpus) {
      auto prev = slot0->Cpus.find(name);
      if (prev == slot0->Cpus.end() || prev->second.Total != usage.Total) continue;
      usage = prev->second;
      auto older = slot1->Cpus.find(name);
      if (older == slot1->Cpus.end()) continue;
      if (!edited) edited = std::make_shared<ProcStat>(*slot0);
      edited->Cpus[name] = older->second;
    }
    if (edited) outgoing = std::move(edited);
  }
  return {std::make_shared<const ProcStat>(std::move(next)), std::move(outgoing)};
}

absl::Status CpuHistory::UpdateCpuStat(const std::string& path) {
  auto sample = toolkits::sys::CurrentProcStat(path);
  if (!sample.ok()) return sample.status();
  Push(std::move(*sample));
  return absl::OkStatus();
}

void CpuHistory::Push(ProcStat sample) {
  std::lock_guard<std::mutex> writer(writeMu_);
  // Reads the pair without psLock, since writeMu_ keeps other writers out. next is destroyed after
  // lock, so the old pair is released outside psLock.
  ProcStatPair next = ShiftIn(procStatHistory, std::move(sample));
  std::unique_lock<std::shared_mutex> lock(psLock);
  procStatHistory.swap(next);
}

bool CpuHistory::CpuPrepared() const {
  std::shared_lock<std::shared_mutex> lock(psLock);
  return procStatHistory.first && procStatHistory.second;
}

ProcStatPair CpuHistory::GetProcStats() const {
  std::shared_lock<std::shared_mutex> lock(psLock);
  return procStatHistory;
}

CpuHistory& GlobalCpuHistory() {
  static auto* h = new CpuHistory();
  return *h;
}

}  // namespace agent::funcs

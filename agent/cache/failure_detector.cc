#include "agent/cache/failure_detector.h"

namespace agent::cache {
namespace {

int64_t nextPause(int64_t current) {
  if (current == 0) return 30;
  if (current == 30) return 60;
  if (current == 60) return 120;
  return 300;
}

}  // namespace

bool FailureDetector::Paused(int64_t startTime) const {
  return startSleep_.load() > 0 && sleep_.load() > 0 &&
         startTime - startSleep_.load() < sleep_.load();
}

void FailureDetector::Judge(int64_t startTime) {
  const int64_t f = failed_.load();
  // A running pause is judged only by sends made after it ran out.
  if (f > 0 && sleep_.load() < startTime - startSleep_.load()) {
    if (f / (f + success_.load()) < 1) {
      startSleep_.store(0);
      sleep_.store(0);
    } else {
      startSleep_.store(startTime);
      sleep_.store(nextPause(sleep_.load()));
    }
  }
  success_.store(0);
  failed_.store(0);
}

}  // namespace agent::cache

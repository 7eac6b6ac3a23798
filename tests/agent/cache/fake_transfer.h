// A transfer client for the queue and spool tests: it records every batch it is handed and
// answers from a script, so that no test needs a server to make a send fail.
#pragma once

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "agent/grpc/transfer.h"

namespace testsupport {

class FakeTransfer final : public agent::grpc::TransferClient {
 public:
  struct Call {
    bool gray;
    int retry;  // -1 for the gray service
    agent::grpc::MetricValues batch;
    bool ok;
  };

  // Every call answers s from now on (after the scripted answers).
  void AnswerAlways(absl::Status s) {
    std::lock_guard<std::mutex> lock(mu_);
    always_ = std::move(s);
  }
  // The next calls answer these, in order.
  void AnswerNext(std::vector<absl::Status> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& a : answers) script_.push_back(std::move(a));
  }
  // A batch holding a value for which pred is true is answered s, ahead of the script and of
  // AnswerAlways (as a service refuses a whole request for one value it cannot take).
  void Refuse(std::function<bool(const agent::grpc::MetricValue&)> pred, absl::Status s) {
    std::lock_guard<std::mutex> lock(mu_);
    refusePred_ = std::move(pred);
    refuseWith_ = std::move(s);
  }
  // Runs on the caller's thread before each call is answered, with its number (from 1).
  void OnCall(std::function<void(int)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }

  absl::Status Update(agent::grpc::MetricValues& value, int retry) override {
    return answer(false, retry, value);
  }
  absl::Status UpdateGary(agent::grpc::MetricValues& value) override {
    return answer(true, -1, value);
  }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int CallCount(bool gray) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& c : calls_) n += c.gray == gray;
    return n;
  }
  // The batches answered with success, for one service.
  std::vector<agent::grpc::MetricValues> Delivered(bool gray = false) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<agent::grpc::MetricValues> out;
    for (const auto& c : calls_) {
      if (c.gray == gray && c.ok) out.push_back(c.batch);
    }
    return out;
  }
  int64_t ValuesDelivered(bool gray = false) {
    int64_t n = 0;
    for (const auto& b : Delivered(gray)) n += b.size();
    return n;
  }

 private:
  absl::Status answer(bool gray, int retry, const agent::grpc::MetricValues& value) {
    std::function<void(int)> hook;
    int n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = static_cast<int>(calls_.size()) + 1;
      hook = hook_;
    }
    if (hook) hook(n);
    std::lock_guard<std::mutex> lock(mu_);
    absl::Status s = always_;
    if (!script_.empty()) {
      s = std::move(script_.front());
      script_.pop_front();
    }
    if (refusePred_ && std::any_of(value.begin(), value.end(), refusePred_)) s = refuseWith_;
    calls_.push_back({gray, retry, value, s.ok()});
    return s;
  }

  std::mutex mu_;
  absl::Status always_;                                              // guarded by mu_
  std::deque<absl::Status> script_;                                  // guarded by mu_
  std::function<void(int)> hook_;                                    // guarded by mu_
  std::function<bool(const agent::grpc::MetricValue&)> refusePred_;  // guarded by mu_
  absl::Status refuseWith_;                                          // guarded by mu_
  std::vector<Call> calls_;                                          // guarded by mu_
};

}  // namespace testsupport

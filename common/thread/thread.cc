#include "common/thread/thread.h"

#include <cstdio>
#include <new>
#include <system_error>

#include "brantle/common/exit.h"

namespace common::thread {
namespace {

std::function<void()> named(std::string name, std::function<void()> fn) {
  return [name = std::move(name), fn = std::move(fn)] {
    SetName(name);
    fn();
  };
}

absl::Status failed(const std::string& name, const std::string& why) {
  return absl::ResourceExhaustedError("start thread " + name + ": " + why);
}

}  // namespace

absl::StatusOr<std::thread> Start(std::string name, std::function<void()> fn) {
  // std::thread reports pthread_create's EAGAIN (no task left under a pids limit, or no
  // memory for a stack) by throwing; this is the one place that turns it into a value.
  try {
    std::string label = name;
    return std::thread(named(std::move(label), std::move(fn)));
  } catch (const std::system_error& e) {
    return failed(name, e.code().message());
  } catch (const std::bad_alloc&) {
    return failed(name, "out of memory");
  }
}

absl::Status Go(std::string name, std::function<void()> fn) {
  auto t = Start(std::move(name), std::move(fn));
  if (!t.ok()) return t.status();
  t->detach();
  return absl::OkStatus();
}

void GoOrExit(std::string name, std::function<void()> fn) {
  absl::Status st = Go(name, std::move(fn));
  if (st.ok()) return;
  std::fprintf(stderr, "[ERROR][thread][GoOrExit] %s\n", std::string(st.message()).c_str());
  brantle::common::Exit(1);
}

}  // namespace common::thread

// Runs a piece of a test in a child process whose new tasks (threads and processes) can be
// refused, as a full pids cgroup or TasksMax refuses them on a host.
#pragma once

#include <functional>
#include <string>

namespace testsupport {

// What the child may do with its limit: Block makes every further thread or process creation
// fail with EAGAIN, Lift allows them again. Both return false when the limit could not be set.
class TaskLimit {
 public:
  virtual ~TaskLimit() = default;
  virtual bool Block() = 0;
  virtual bool Lift() = 0;
};

// Forks a child that enters a limit and returns body's value as its exit status; returns that
// status (or 128 + signal). The limit is a new pids cgroup (version 2 at /sys/fs/cgroup, or
// version 1 at /sys/fs/cgroup/pids) when one can be made, else RLIMIT_NPROC after the child
// switched to the unprivileged user 65534 (root ignores RLIMIT_NPROC). Returns -1 with the
// reason in *skip when neither is possible.
//
// Fork from a process that runs no other thread (ctest runs each test case in a process of its
// own): the child may need a lock another thread held at the fork.
int RunWithTaskLimit(const std::function<int(TaskLimit&)>& body, std::string* skip);

}  // namespace testsupport

// Follows a text file by name, as a system logger writes it, and hands out complete lines.
//
// Reads from the start of the file, then waits on change notification (inotify) rather than
// polling: a watch on the open file (writes, truncation, move, deletion) and one on its
// directory (the name appearing again). What it copes with:
// - rotation by move and recreate: the old file is read to its end before the new one is
//   opened by name (a logger keeps writing to the moved file until it reopens);
// - copy-and-truncate rotation: a file shorter than what was read is read again from 0;
// - a last line without its line feed is held back until the line feed arrives (or handed out
//   when a rotation ends that file);
// - a full notification queue: every wake-up re-examines the file, so lost events lose nothing;
// - a missing file: waits for its directory to show it (the directory is polled once a second,
//   through the clock, only while the directory itself is missing).
// Lines have no length limit.
//
// Threads: Run blocks the calling thread; Stop may be called from any other thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "common/time/clock.h"

namespace agent::toolkits::sys {

class FileFollower {
 public:
  explicit FileFollower(std::string path, common::time::Clock* clock = nullptr);
  ~FileFollower();
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  // Calls onLine with each line (without its line feed) until Stop. Returns OK after Stop, or
  // an error when notification cannot be set up at all.
  absl::Status Run(const std::function<void(std::string_view)>& onLine);
  // Ends Run at its next wait; safe before Run and more than once.
  void Stop();
  bool Stopped() const { return stopped_.load(); }

 private:
  // Opens path_ at offset 0 when it exists; adds the file watch.
  void openFile();
  void closeFile();
  // Reads what is new in the open file and hands out its complete lines.
  void drain(const std::function<void(std::string_view)>& onLine);
  // Handles truncation and replacement of the open file.
  void check(const std::function<void(std::string_view)>& onLine);
  bool addDirWatch();
  // Waits for an event or Stop; false on Stop.
  bool wait();

  const std::string path_;
  std::string dir_, base_;
  common::time::Clock* clock_;
  int inotify_ = -1;
  int stopFd_ = -1;  // an eventfd written by Stop
  std::atomic<bool> stopped_{false};
  int dirWatch_ = -1;
  int fileWatch_ = -1;
  int fd_ = -1;
  unsigned long ino_ = 0, dev_ = 0;
  long long offset_ = 0;
  std::string partial_;  // the unfinished last line of the open file
};

}  // namespace agent::toolkits::sys

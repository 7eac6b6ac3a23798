// The agent log in a temporary directory for one test, and its text.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "brantle/log/log.h"
#include "tests/support/support.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() { brantle::log::InitLogger(dir_.path(), "t_", ".log", 50, "DEBUG"); }
  // Later lines (threads that outlive the test) go to ./log, not into a removed directory.
  ~LogCapture() { brantle::log::InitLogger("log", "t_", ".log", 50, "DEBUG"); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string Text() {
    brantle::log::FlushLogger(std::chrono::seconds(5));
    return ReadFiles(dir_.path());
  }
  // How many times text occurs in the log.
  int Count(const std::string& text) {
    std::string all = Text();
    int n = 0;
    for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
    return n;
  }

 private:
  TempDir dir_;
};

}  // namespace testsupport

// The update mode: pushes one batch to the agent running on this host.
#pragma once

#include <chrono>
#include <string>

namespace agent::funcs {

struct UpdateResult {
  int status;          // the process's exit status
  std::string output;  // what goes to standard output, line feed included
};

// How long the request may go with no byte moving (writing the body or awaiting the answer):
// the agent's /api/update answers after at most two transfer calls of transfer.timeout seconds
// each; a minute on top covers the rest.
std::chrono::seconds UpdateReadTimeout(int64_t transferTimeout);

// POSTs data to 127.0.0.1:port/api/update and says what the update mode prints.
UpdateResult RunUpdate(const std::string& data, int64_t port, int64_t transferTimeout);

// Prints the outcome and ends the process with its status.
[[noreturn]] void Update(const std::string& data);

}  // namespace agent::funcs

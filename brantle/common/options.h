// The agent's command line: five options, a usage text with every option's help and default,
// and exit status 2 for anything malformed.
#pragma once

#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace brantle::common {

struct Options {
  std::string c;   // configuration file
  bool v = false;  // show version
  bool u = false;  // upload data
  bool t = false;  // test: collect once, print the values and exit
  std::string d;   // post data
};

// dir(dir(argv0)) made absolute, then "/etc/cfg.json"; "etc/cfg.json" when the working
// directory cannot be read.
std::string DefaultConfigPath(const std::string& argv0);

// The usage text (ends with a line feed).
std::string Usage(const std::string& argv0);

// Parses args (without argv[0]). Any argument that is not an option (also after "--") is an
// error. A help request is reported as NotFound("help").
absl::StatusOr<Options> ParseOptions(const std::string& argv0,
                                     const std::vector<std::string>& args);

// Parses the process's command line once; later calls return the first result. On a bad
// command line prints the error and the usage on standard error and exits with status 2; on
// -h/-help prints the usage and exits with status 0.
const Options& ProcessOptions(int argc, char** argv);

}  // namespace brantle::common

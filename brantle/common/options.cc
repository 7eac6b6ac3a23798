/*
 * Turns the command line into an Options value. ProcessOptions gathers argv and hands it to
 * ParseOptions, which starts from the default path, lets later flags overwrite earlier ones and
 * stops at the first error. ParseOptions reports help and errors as statuses; ProcessOptions does
 * the printing and ends the process. The default path comes from the text of argv[0], and the
 * working directory is read only when that gives a relative path.
 */
#include "brantle/common/options.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <optional>

#include "brantle/common/exit.h"

namespace brantle::common {
namespace {

// Lexical parent directory, the way a path is cleaned: "a/b/c" -> "a/b", "c" -> ".", "/c" -> "/".
std::string parentDir(const std::string& p) {
  size_t slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  std::string d = p.substr(0, slash);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty()) return "/";
  return d;
}

// Removes "." and ".." elements and doubled slashes.
std::string cleanPath(const std::string& p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    // The last element ends at the string's end; i then becomes size + 1, which stops the loop.
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it. With none left it is kept in a relative path
      // ("a/../../b" gives "../b") and dropped at the root ("/../b" gives "/b").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

// Accepts exact spellings only; "yes" or "tRUE" gives nullopt, which lets the caller tell a bad
// value from false.
std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return std::nullopt;
}

}  // namespace

std::string DefaultConfigPath(const std::string& argv0) {
  // "/opt/x/bin/agent" gives "/opt/x"; "bin/agent" gives ".", which the working directory then
  // makes absolute.
  std::string top = parentDir(parentDir(cleanPath(argv0.empty() ? "." : argv0)));
  if (top.empty() || top[0] != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return "etc/cfg.json";
    top = cleanPath(std::string(cwd) + "/" + top);
  }
  // Appending to the root would give "//etc/cfg.json".
  if (top == "/") return "/etc/cfg.json";
  return top + "/etc/cfg.json";
}

std::string Usage(const std::string& argv0) {
  std::string out = "Usage of " + argv0 + ":\n";
  out += "  -c string\n        configuration file, json format (default \"" +
         DefaultConfigPath(argv0) + "\")\n";
  out += "  -d string\n        post data (default \"\")\n";
  out +=
      "  -t    test: run every collector once, print the values as JSON lines and exit "
      "(default false)\n";
  out += "  -u    upload data (default false)\n";
  out += "  -v    show version (default false)\n";
  return out;
}

absl::StatusOr<Options> ParseOptions(const std::string& argv0,
                                     const std::vector<std::string>& args) {
  Options o;
  o.c = DefaultConfigPath(argv0);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The agent takes no arguments: a word among the options (agent -t foo -c cfg.json) would
    // end them, and the options after it would go unread.
    if (a.size() < 2 || a[0] != '-') {
      return absl::InvalidArgumentError("unexpected argument: " + a);
    }
    // One dash and two mean the same: "-c" and "--c".
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--"
      if (i + 1 < args.size())
        return absl::InvalidArgumentError("unexpected argument: " + args[i + 1]);
      break;
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return absl::InvalidArgumentError("bad flag syntax: " + a);
    }
    std::string name = body;
    std::optional<std::string> value;
    // Only the first '=' splits, so "-d=a=b" has the value "a=b". "-c=" has an empty value, not a
    // missing one, and does not consume the next argument.
    if (size_t eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
    }
    if (name == "h" || name == "help") return absl::NotFoundError("help");
    if (name == "v" || name == "u" || name == "t") {
      // A bare flag means true and never takes the next argument: "-v=false" works, while "-v
      // false" fails on the word "false".
      bool b = true;
      if (value) {
        auto parsed = parseBool(*value);
        if (!parsed) {
          return absl::InvalidArgumentError("invalid boolean value \"" + *value + "\" for -" +
                                            name);
        }
        b = *parsed;
      }
      (name == "v" ? o.v : name == "u" ? o.u : o.t) = b;
      continue;
    }
    if (name == "c" || name == "d") {
      if (!value) {
        if (i + 1 >= args.size()) {
          return absl::InvalidArgumentError("flag needs an argument: -" + name);
        }
        // The next argument is taken whatever it looks like, so "-c -v" sets c to "-v"; the
        // increment keeps it from being parsed again.
        value = args[++i];
      }
      (name == "c" ? o.c : o.d) = *value;
      continue;
    }
    return absl::InvalidArgumentError("flag provided but not defined: -" + name);
  }
  return o;
}

const Options& ProcessOptions(int argc, char** argv) {
  static std::once_flag once;
  static Options parsed;
  // Concurrent first callers wait here until parsing is done, so none sees a half-filled result.
  std::call_once(once, [&] {
    std::string argv0 = argc > 0 ? argv[0] : "agent";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    auto o = ParseOptions(argv0, args);
    if (!o.ok()) {
      // ParseOptions uses NotFound for help alone; its errors are InvalidArgument.
      bool help = o.status().code() == absl::StatusCode::kNotFound;
      if (!help) std::fprintf(stderr, "%s\n", std::string(o.status().message()).c_str());
      std::fputs(Usage(argv0).c_str(), stderr);
      // Exit does not return, so the dereference below is reached only with a valid result.
      Exit(help ? 0 : 2);
    }
    parsed = *o;
  });
  return parsed;
}

}  // namespace brantle::common

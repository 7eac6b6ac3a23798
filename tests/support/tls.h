// Test TLS material (tests/fixtures/tls, made by its make.sh) and a scoped environment variable,
// for the tests that fetch over https from a loopback server and point SSL_CERT_FILE at the
// test CA.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

// ca.pem (signed server.pem, for 127.0.0.1 and localhost), other-ca.pem (did not), server.key.
inline std::string TlsFixture(const std::string& name) {
  return std::string(AGENT_SOURCE_DIR) + "/tests/fixtures/tls/" + name;
}

// Sets (or with nullopt, removes) an environment variable until the object goes, then restores
// the earlier state. Only for moments when no other thread of the test reads the environment.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) saved_ = old;
    set(value);
  }
  ~ScopedEnv() { set(saved_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace testsupport

// Plugin files fetched over https from a loopback server whose certificate comes from a test CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/plugins/md5.h"
#include "agent/plugins/util.h"
#include "httplib.h"
#include "tests/support/agent_env.h"
#include "tests/support/tls.h"

namespace agent::plugins {
namespace {

using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TlsFixture;

// One constant serves as the response body, the source of the expected digest and the content
// compared on disk.
const std::string kScript = "#!/bin/sh\necho '[]'\n";

TEST(Download, OverHttpsWithTheTrustedCaThroughFewRedirectsAndChecked) {
  testsupport::AgentEnv env;
  httplib::SSLServer server(TlsFixture("server.pem").c_str(), TlsFixture("server.key").c_str());
  // /r<N>/<name>: N redirects, then the file.
  server.Get(R"(/r(\d+)/(.+))", [](const httplib::Request& req, httplib::Response& res) {
    // The count drops by one per hop: /r2/run.sh redirects to /r1/run.sh, then /r0/run.sh, which
    // answers with the script, or with 404 for another name.
    int n = std::stoi(req.matches[1]);
    if (n > 0) {
      res.set_redirect("/r" + std::to_string(n - 1) + "/" + std::string(req.matches[2]));
    } else if (req.matches[2] == "run.sh") {
      res.set_content(kScript, "application/octet-stream");
    } else {
      res.status = 404;
    }
  });
  // Binding comes before the thread starts, so the port is known here and the URLs can be built
  // from it.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  testsupport::WaitFor([&] { return server.is_running(); });
  const std::string base = "https://127.0.0.1:" + std::to_string(port);

  struct Case {
    std::string ca, url, name, digest;
    bool ok;
  };
  const std::string sum = Md5Hex(kScript);
  // Five redirects are still followed and a sixth fails the download; the other failures each
  // change one thing from the first case: digest, file name or CA.
  const Case cases[] = {
      {"ca.pem", base + "/r0/", "run.sh", sum, true},
      {"ca.pem", base + "/r5/", "run.sh", sum, true},
      {"ca.pem", base + "/r6/", "run.sh", sum, false},
      {"ca.pem", base + "/r0/", "run.sh", Md5Hex("another"), false},
      {"ca.pem", base + "/r0/", "absent.sh", sum, false},
      {"other-ca.pem", base + "/r0/", "run.sh", sum, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ca + " " + c.url + c.name);
    // Set before the download and scoped to one iteration, so a case's CA does not carry over to
    // the next.
    ScopedEnv ca("SSL_CERT_FILE", TlsFixture(c.ca));
    const std::string dir = env.dir().Join("plugins") + "/";
    // A script left by an earlier successful case would break the emptiness check below.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    absl::Status st = downloadScript(c.url, dir, c.name, c.digest);
    ASSERT_EQ(st.ok(), c.ok) << st;
    if (c.ok) {
      EXPECT_EQ(ReadFile(dir + c.name), kScript);
    } else {
      EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing is written, not even a temporary";
    }
  }
  EXPECT_TRUE(env.LogHas("[plugins][downloadScript] http server:" + base + "/r0/run.sh ,error:"));
  // listen_after_bind blocks its thread until the server stops, so the join must come second.
  server.stop();
  t.join();
}

}  // namespace
}  // namespace agent::plugins

// The local API of the real agent binary, over HTTP on 127.0.0.2 and 127.0.0.1, with the test
// transfer service behind it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "httplib.h"
#include "rapidjson/document.h"
#include "tests/support/support.h"
#include "tests/support/zk_server.h"
#include "tools/transfer_sink/sink.h"

namespace {

using testsupport::TempDir;
using testsupport::WaitFor;
using testsupport::WriteFile;
using tools::transfer_sink::TransferSink;

// The answer of /api/stats appends this text to its key names, so a value is looked up as name +
// kLabels.
constexpr const char* kLabels = "{module=agent,type=gauge,interface=Update,protocol=grpc}";

struct AgentOpts {
  std::string ip = "127.0.0.2";
  bool http = true;
  bool collect = false;  // collection loops on (cpu and memory every second)
  std::string gray;      // gray transfer path in the name service
  std::string zk;        // the name service's connect string
  int port = 0;          // 0: a free one
};

// Builds the configuration by joining text without any JSON escaping, so paths and addresses
// passed in must hold no quotes or backslashes. Some literals matter to the tests: the reload
// tests search for the quoted INFO, and the configuration test checks that secret-token stays
// hidden.
std::string configText(const std::string& work, const std::string& transfer, AgentOpts& o) {
  // The chosen port is written back through o, because the clients and the expected listening line
  // need it after the file is written.
  if (o.port == 0) o.port = testsupport::FreePort();
  return R"({"ip":")" + o.ip + R"(","zk":")" + o.zk + R"(",
    "transfer":{"addr":")" +
         transfer + R"(","gray":")" + o.gray + R"(","enabled":)" + (o.collect ? "true" : "false") +
         R"(,"interval":1,"timeout":2,"token":"secret-token"},
    "interval":{"cpu":1,"mem":1,"load":60,"net":60,"diskio":60,"agent":60},
    "log":{"logdir":")" +
         work + R"(/log","loglevel":"INFO"},
    "http":{"enabled":)" +
         (o.http ? "true" : "false") + R"(,"listen_port":)" + std::to_string(o.port) + R"(},
    "package":{"size":100,"frequency":1,"queuelen":1000},
    "resend":{"enabled":false,"splittime":60,"retentiontime":3600,"datadir":")" +
         work + R"(/spool","datadirgray":")" + work + R"(/spool-gray"}})";
}

// The agent binary, started and ready (or ended) when the constructor returns.
class Agent {
 public:
  // Writes cfg.json into the agent's own work directory and starts the binary on it. opts_ is a
  // copy of the caller's options that configText completes with the port, so port() and Client()
  // read the number from there and the caller's object keeps its 0.
  Agent(const std::string& transfer, AgentOpts o = {}) : opts_(o) {
    WriteFile(work_.Join("cfg.json"), configText(work_.path(), transfer, opts_));
    child_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{AGENT_BINARY, "-c", work_.Join("cfg.json")}, work_.path());
    // The wait ends on the success line, on the end of the process, or after 60 s, and its result
    // is dropped. A finished constructor thus does not mean a running agent, and tests ask
    // Running() before they rely on it.
    WaitFor(
        [&] {
          return child_->Stdout().find("[main] start agent success") != std::string::npos ||
                 child_->Wait(std::chrono::milliseconds(1));
        },
        std::chrono::seconds(60));
  }
  // Ends the process and waits for it before the members go. child_ is declared last and so
  // destroyed first, while work_, which holds the configuration and the log, still exists. An
  // agent that has ended by itself gets no signal.
  ~Agent() {
    if (!child_->Exited()) {
      child_->Signal(SIGTERM);
      child_->Wait();
    }
  }
  // Wait reports true once the process has ended, so this takes about 1 ms while the agent runs
  // and tells about this moment alone.
  bool Running() { return !child_->Wait(std::chrono::milliseconds(1)); }
  testsupport::Child& child() { return *child_; }
  int port() const { return opts_.port; }
  const TempDir& work() const { return work_; }
  // Makes a new client per call, so threads need not share one. Redirects are not followed, which
  // keeps the 301 of /debug/pprof visible to the route test.
  std::unique_ptr<httplib::Client> Client(const std::string& host = "127.0.0.1") {
    auto c = std::make_unique<httplib::Client>(host, opts_.port);
    c->set_follow_location(false);
    c->set_read_timeout(30, 0);
    return c;
  }
  std::string Cfg() const { return work_.Join("cfg.json"); }
  // Reads the log directory again on every call. A line may show up after the answer that caused
  // it, so checks for a line poll this inside WaitFor, and a check that something is absent comes
  // after such a wait.
  std::string Log() const { return testsupport::ReadFiles(work_.Join("log")); }

 private:
  AgentOpts opts_;
  TempDir work_;
  std::unique_ptr<testsupport::Child> child_;
};

// The length is passed along, so the text need not end in a NUL. A body that is no JSON is
// reported with its text, without stopping the test here.
rapidjson::Document parse(const std::string& body) {
  rapidjson::Document d;
  d.Parse(body.data(), body.size());
  EXPECT_FALSE(d.HasParseError()) << body;
  return d;
}

// Sends bytes on a new connection to 127.0.0.1:port and returns all the server sends back
// until it closes.
std::string rawRequest(int port, const std::string& bytes) {
  // A plain socket can announce a long body and then send almost none of it, which the tests of
  // oversized bodies need. An empty result stands for a failed connect or an incomplete write, or
  // for a server that closed without a word.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return "";
  }
  // Reading goes on until the server closes (0) or the read fails (below 0), so the request has to
  // be one after which the server closes the connection; a connection kept alive would hold the
  // loop.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// v goes into the JSON as it stands and so picks the type: 1.5 makes a number, while "hello"
// passed with its own quotes makes a text value.
std::string value(const std::string& metric, const std::string& v) {
  return R"({"metric":")" + metric + R"(","endpoint":"127.0.0.2","tags":"k=v","value":)" + v +
         R"(,"timestamp":1700000000,"step":60})";
}

TEST(Api, IndexVersionConfigAndRoutesOnBothAddresses) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running()) << agent.child().Stderr();
  EXPECT_NE(agent.child().Stderr().find(
                "[INFO][http][StartHttp] http listening 127.0.0.2:" + std::to_string(agent.port()) +
                " 127.0.0.1:" + std::to_string(agent.port())),
            std::string::npos)
      << agent.child().Stderr();

  // The entry with (新) uses the raw string delimiter x, since its text has a closing parenthesis
  // followed by a quote, which would end a plain raw string early. The comparison is on exact
  // text, so the order of the routes counts too.
  const std::string index =
      R"({"/api/cache":"缓存查询","/api/config":"查看配置文件","/api/metrics":"获取监控数据",)"
      R"("/api/reload":"重新加载配置","/api/stats":"查看统计信息","/api/update":"上传监控数据",)"
      R"x("/api/upload":"上传监控数据(新)","/api/version":"查看版本信息","/debug/pprof":"pprof性能检测",)x"
      R"("/debug/transfer":"用于配置动态修改调试","/debug/zk":"用于配置动态修改zk地址"})";
  // Two at once, one on each address.
  auto get = [&](std::string host) {
    // Runs on two threads at once, so each call makes its own client.
    auto res = agent.Client(host)->Get("/api");
    return res ? res->body : std::string("no answer");
  };
  auto a = std::async(std::launch::async, get, "127.0.0.2");
  auto b = std::async(std::launch::async, get, "127.0.0.1");
  EXPECT_EQ(a.get(), index);
  EXPECT_EQ(b.get(), index);

  auto c = agent.Client();
  auto version = c->Get("/api/version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_match(
      version->body,
      std::regex(R"(\{"commitNo":"[0-9a-f]{40}","status":"running","version":"2\.3\.3"\})")))
      << version->body;

  // The row for /debug/transfer changes the running configuration, and the check of /api/config
  // further down expects that value. DISK finds nothing while disk does later on, so the type is
  // matched by case. /api/update answers 404 because these rows are sent with GET.
  struct Case {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {"/api/update", 404, "404 page not found"},
      {"/api/cache?type=DISK", 200, "\"No this Map\""},
      {"/api/cache", 200, "\"No this Map\""},
      {"/debug/transfer?addr=/changed/transfer", 200, "\"/changed/transfer\""},
      {"/debug/pprof", 301, ""},
  };
  for (const auto& k : cases) {
    auto res = c->Get(k.path);
    ASSERT_TRUE(res) << k.path;
    EXPECT_EQ(res->status, k.status) << k.path;
    EXPECT_EQ(res->body, k.body) << k.path;
  }

  auto proc = c->Get("/api/cache?type=proc");
  ASSERT_TRUE(proc);
  auto pd = parse(proc->body);
  ASSERT_TRUE(pd.IsArray());
  // Two slots are there from the start, but the second may not hold an object yet, which the wait
  // below covers.
  ASSERT_EQ(pd.Size(), 2u);
  ASSERT_TRUE(WaitFor([&] {
    auto r = c->Get("/api/cache?type=proc");
    return r && parse(r->body)[1].IsObject();
  }));
  EXPECT_TRUE(parse(c->Get("/api/cache?type=proc")->body)[0]["Cpus"].HasMember("cpu"));

  // The disk table, device by device: the newest record first.
  ASSERT_TRUE(WaitFor([&] {
    // Until the table has content the answer may be something other than an object, so status and
    // type are both checked before the document is walked.
    auto r = c->Get("/api/cache?type=disk");
    return r && r->status == 200 && parse(r->body).IsObject();
  }));
  auto disk = parse(c->Get("/api/cache?type=disk")->body);
  for (auto m = disk.MemberBegin(); m != disk.MemberEnd(); ++m) {
    ASSERT_TRUE(m->value.IsArray() && m->value.Size() == 2) << m->name.GetString();
    EXPECT_STREQ(m->value[0]["Device"].GetString(), m->name.GetString());
  }

  // The setter's change shows; the token never does; absent sections are null.
  auto cfg = c->Get("/api/config");
  ASSERT_TRUE(cfg);
  auto cd = parse(cfg->body);
  EXPECT_STREQ(cd["transfer"]["ns"].GetString(), "/changed/transfer");
  EXPECT_EQ(cfg->body.find("secret-token"), std::string::npos);
  EXPECT_EQ(cfg->body.find("token"), std::string::npos);
  EXPECT_TRUE(cd["heartbeat"].IsNull());

  // The profiling index and a thread list with the agent's named threads.
  auto threads = c->Get("/debug/pprof/goroutine");
  ASSERT_TRUE(threads);
  EXPECT_NE(threads->body.find("queue-consumer"), std::string::npos) << threads->body;
  auto symbol = c->Post("/debug/pprof/symbol", "0x1", "text/plain");
  ASSERT_TRUE(symbol);
  EXPECT_EQ(symbol->status, 200);
}

TEST(Api, StatsRightAfterStart) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running());
  auto res = agent.Client("127.0.0.2")->Get("/api/stats");
  ASSERT_TRUE(res);
  auto d = parse(res->body);
  // Every section and key, in the answer's order: readers of the answer match on these names.
  using Keys = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The parser keeps members in the order of the text, so comparing vectors checks order as well
  // as names. A section or key that is added, dropped or moved in the answer has to be changed
  // here too.
  const Keys want = {
      {"buildin",
       {"orvex3.collect.build.current.latency", "orvex3.collect.build.in.data",
        "orvex3.collect.build.max.latency"}},
      {"data",
       {"orvex3.collect.failed.data", "orvex3.collect.plugin.data", "orvex3.collect.success.data",
        "orvex3.collect.total.data", "orvex3.fill.point.unmarshall.failed.nums",
        "orvex3.fill.point.unreadable.entries", "orvex3.gray.retry.request", "orvex3.retry.request",
        "orvex3.sendqueue.dropped.data", "orvex3.sendqueue.givenup.data",
        "orvex3.spool.dropped.data", "orvex3.spool.noroom.nums"}},
      {"hbsconninfo",
       {"orvex3.create.grpc.hbs.connections", "orvex3.current.grpc.hbs.connections.num",
        "orvex3.current.grpc.hbs.connections.time"}},
      {"kernellog", {"orvex3.kernel.log.match.limit.num"}},
      {"plugin",
       {"orvex3.collect.plugin.current.latency", "orvex3.collect.plugin.failed.num",
        "orvex3.collect.plugin.max.latency", "orvex3.collect.plugin.spooled.data"}},
      {"proc",
       {"orvex3.collect.LastUploadTime", "orvex3.collect.cpuPercent", "orvex3.collect.goroutines",
        "orvex3.collect.memUsage(m)", "orvex3.collect.startTime"}},
      {"thirdpart",
       {"orvex3.thirdpart.failed.req", "orvex3.thirdpart.gray.failed.req",
        "orvex3.thirdpart.gray.invalid.points", "orvex3.thirdpart.gray.success.data",
        "orvex3.thirdpart.gray.transfer.current.latency",
        "orvex3.thirdpart.gray.transfer.max.latency", "orvex3.thirdpart.invalid.points",
        "orvex3.thirdpart.success.data", "orvex3.thirdpart.transfer.current.latency",
        "orvex3.thirdpart.transfer.max.latency"}},
      {"transfer",
       {"orvex3.collect.transfer.current.latency", "orvex3.collect.transfer.max.latency"}},
      {"transferconninfo",
       {"orvex3.create.grpc.transfer.connections", "orvex3.current.grpc.transfer.connections.num",
        "orvex3.current.grpc.transfer.connections.time"}},
  };
  Keys got;
  for (auto s = d.MemberBegin(); s != d.MemberEnd(); ++s) {
    got.emplace_back(s->name.GetString(), std::vector<std::string>{});
    for (auto k = s->value.MemberBegin(); k != s->value.MemberEnd(); ++k) {
      std::string key = k->name.GetString();
      // Cuts the label text off the key; a key without it is kept whole and caught by the loop
      // below.
      const size_t at = key.rfind(kLabels);
      got.back().second.push_back(at == std::string::npos ? key : key.substr(0, at));
    }
  }
  EXPECT_EQ(got, want) << res->body;
  size_t counters = 0;
  for (auto s = d.MemberBegin(); s != d.MemberEnd(); ++s) {
    for (auto k = s->value.MemberBegin(); k != s->value.MemberEnd(); ++k) {
      std::string key = k->name.GetString();
      EXPECT_NE(key.find(kLabels), std::string::npos) << key;
      // Values in proc describe the live process and cannot be expected to be zero; they have
      // checks of their own below.
      if (std::string(s->name.GetString()) == "proc") continue;
      // Nothing was pushed and collection is off, so the numbers are still 0; the remaining values
      // must be objects with no entries yet.
      if (k->value.IsNumber()) {
        ++counters;
        EXPECT_EQ(k->value.GetDouble(), 0) << key;
      } else {
        EXPECT_TRUE(k->value.IsObject() && k->value.ObjectEmpty()) << key;
      }
    }
  }
  // The terms add up to 31. The table above has 38 keys outside proc, so the other 7 are the empty
  // objects; a new counter changes both this sum and the table.
  EXPECT_EQ(counters, 1u + 1u + 3u + 12u + 1u + 1u + 10u + 2u);  // every counter of every section
  const auto& proc = d["proc"];
  EXPECT_EQ(proc.MemberCount(), 5u);
  EXPECT_EQ(proc[(std::string("orvex3.collect.LastUploadTime") + kLabels).c_str()].GetInt64(), 0);
  EXPECT_GT(proc[(std::string("orvex3.collect.goroutines") + kLabels).c_str()].GetInt64(), 5);
  EXPECT_GT(proc[(std::string("orvex3.collect.memUsage(m)") + kLabels).c_str()].GetInt64(), 0);
  std::string start = proc[(std::string("orvex3.collect.startTime") + kLabels).c_str()].GetString();
  EXPECT_TRUE(
      std::regex_match(start, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
      << start;
}

TEST(Api, UpdateNumericTextAndRefusals) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running());
  auto c = agent.Client("127.0.0.2");
  // A mixed batch appears in both orders, since the first value alone must not settle the type. An
  // empty array counts as a valid batch with nothing to send, while an empty body or an object is
  // refused for its type.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {"[" + value("push.num.one", "1.5") + "]", 200, "success"},
      {"[" + value("push.text.one", "\"hello\"") + "]", 200, "success"},
      {"[" + value("push.mix.a", "1") + "," + value("push.mix.b", "\"x\"") + "]", 400,
       "value type is not unique,valid is float64 or string"},
      {"[" + value("push.mix.c", "\"x\"") + "," + value("push.mix.d", "1") + "]", 400,
       "value type is not unique,valid is float64 or string"},
      {"", 400, "value type is not float64 or string"},
      {"{}", 400, "value type is not float64 or string"},
      {"[{\"metric\":\"m\",\"endpoint\":\"e\",\"timestamp\":\"1\"}]", 400,
       "value type is not float64 or string"},
      {"[", 400, "value type is not float64 or string"},
      {"[]", 200, "success"},
      // Only the first JSON value counts.
      {"[] trailing words", 200, "success"},
      {"[" + value("push.num.two", "2") + ",null]", 400, "metric and endpoint is null"},
      {R"([{"metric":"push.num.three","value":3}])", 400, "metric and endpoint is null"},
  };
  for (const auto& k : cases) {
    auto res = c->Post("/api/update", k.body, "application/json");
    ASSERT_TRUE(res) << k.body;
    EXPECT_EQ(res->status, k.status) << k.body;
    EXPECT_EQ(res->body, k.answer) << k.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  }
  // Of the twelve bodies just one numeric batch may arrive. That also rules out the numeric half
  // of the mixed batches and push.num.two, the good element next to null.
  ASSERT_EQ(sink.Updates().size(), 1u);  // "[]" sends nothing
  EXPECT_EQ(sink.Updates()[0].metricvalues(0).metric(), "push.num.one");
  EXPECT_EQ(sink.Updates()[0].metricvalues(0).value(), 1.5);
  ASSERT_EQ(sink.StringUpdates().size(), 1u);
  EXPECT_EQ(sink.StringUpdates()[0].metricvalues(0).value(), "hello");
  // The log words the second refusal with int64 where the answer says float64, so the two texts
  // have to be kept apart here.
  EXPECT_TRUE(WaitFor([&] {
    std::string log = agent.Log();
    return log.find("[http][Update] value type is not unique") != std::string::npos &&
           log.find("[http][Update] value type is not int64 or string") != std::string::npos;
  }));

  // A refused body is logged cut to its first KiB.
  auto refused =
      c->Post("/api/update", R"({"junk":")" + std::string(100000, 'j') + "\"}", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  // The body is 9 + 100000 + 2 = 100011 bytes long; with 95915 reported as left out, 4096 are
  // logged.
  EXPECT_TRUE(
      WaitFor([&] { return agent.Log().find("j... (95915 bytes more)") != std::string::npos; }));
  // The kept 4096 bytes cannot contain 5000 j in a row, so a hit would mean that more of the body
  // was logged elsewhere.
  EXPECT_EQ(agent.Log().find(std::string(5000, 'j')), std::string::npos);

  // A failing transfer service: the gRPC error reaches the caller.
  tools::transfer_sink::Behaviour fail;
  fail.errorCode = grpc::StatusCode::UNAVAILABLE;
  sink.SetBehaviour(fail);
  auto res = c->Post("/api/update", "[" + value("push.num.four", "4") + "]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("code = UNAVAILABLE"), std::string::npos) << res->body;

  // Bodies far larger than any push are refused before they are held, with the route's answer
  // for a body it cannot read.
  std::string answer = rawRequest(agent.port(),
                                  "POST /api/update HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Length: " +
                                      std::to_string(200u << 20) + "\r\n\r\n[");
  // Of the announced 200 << 20 = 209715200 bytes just one is sent. An answer therefore means the
  // server decided from the header; had it waited for the body, rawRequest would still be reading.
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
  EXPECT_NE(answer.find("text/plain; charset=utf-8"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nvalue type is not float64 or string"), std::string::npos)
      << answer;

  // A body cannot write lines of its own into the log.
  sink.SetBehaviour({});
  using namespace std::string_literals;
  // The s suffix makes a std::string of the full literal. Built from a plain char pointer, the
  // body would end at the NUL and the part with cut would never be sent.
  auto forged = c->Post("/api/update",
                        "[{\"Metric\":1}]\n[2026-12-17 21:00:00.1] [ERROR][main] FORGED\0cut\n"s,
                        "application/json");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->status, 400);
  // In the log the line breaks stand as backslash n and the NUL as backslash x00, so the pushed
  // text stays on one line.
  EXPECT_TRUE(WaitFor([&] {
    return agent.Log().find(
               "[{\"Metric\":1}]\\n[2026-12-17 21:00:00.1] [ERROR][main] FORGED\\x00cut\\n") !=
           std::string::npos;
  })) << agent.Log();
  EXPECT_EQ(agent.Log().find("\n[2026-12-17 21:00:00.1]"), std::string::npos);
}

// Pushes beyond the service's request limit go in parts, answered once every part is sent; an
// upload, which goes whole, is refused at once when it cannot fit.
TEST(Api, LargePushesGoInParts) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running());
  auto c = agent.Client();
  // Tags of about 1000 bytes make the batch big with few values: 5000 of them come to some 5 MB,
  // above the limit of 4194304 bytes for one request.
  const std::string tags = "k=" + std::string(1000, 't');
  auto list = [&](int n, const std::string& v) {
    std::string body = "[";
    for (int i = 0; i < n; ++i) {
      body += (i ? "," : "") + std::string(R"({"metric":"push.big.)") + std::to_string(i) +
              R"(","endpoint":"127.0.0.2","tags":")" + tags + R"(","value":)" + v +
              R"(,"timestamp":1700000000})";
    }
    return body + "]";
  };
  constexpr int kValues = 5000;  // about 5 MB in requests: two parts at least
  auto numbers = c->Post("/api/update", list(kValues, "1.5"), "application/json");
  ASSERT_TRUE(numbers);
  EXPECT_EQ(numbers->status, 200) << numbers->body;
  EXPECT_EQ(numbers->body, "success");
  // How many values share a request is left open; the total is checked instead, which a lost or
  // repeated part would change.
  EXPECT_GE(sink.Updates().size(), 2u);
  EXPECT_EQ(sink.ValuesReceived(), kValues);
  auto texts = c->Post("/api/update", list(kValues, "\"text\""), "application/json");
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->body, "success");
  EXPECT_GE(sink.StringUpdates().size(), 2u);
  int textValues = 0;
  for (const auto& r : sink.StringUpdates()) textValues += r.metricvalues_size();
  EXPECT_EQ(textValues, kValues);

  // One value that no request can hold refuses the whole push; nothing more is sent.
  const size_t calls = sink.Updates().size();
  // The tag alone is over 5 << 20 = 5242880 bytes, more than a request may hold. push.ok would fit
  // but must not go out either, so the sizes have to be checked before the first send.
  auto huge = c->Post("/api/update",
                      "[" + value("push.ok", "1") + R"(,{"metric":"push.huge","endpoint":"e",)" +
                          R"("tags":"k=)" + std::string(5 << 20, 'h') + R"(","value":1}])",
                      "application/json");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 400);
  EXPECT_NE(huge->body.find("cannot fit in a request of at most 4194304 bytes"), std::string::npos)
      << huge->body;
  EXPECT_EQ(sink.Updates().size(), calls);

  std::string upload = R"({"Token":"t","SessionId":"s","MetricValues":[)";
  // As many values as in the pushes above, which were split. The answer still carries SessionId
  // and Total, so the body was read before it was refused.
  for (int i = 0; i < 5000; ++i) {
    upload += (i ? "," : "") + std::string(R"({"Metric":"app.big.push","Endpoint":"h","Tags":")") +
              tags + R"(","Value":1,"Timestamp":1700000000})";
  }
  upload += "]}";
  auto up = c->Post("/api/upload", upload, "application/json");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, 400);
  EXPECT_EQ(up->body, R"({"Message":"Error data","RetCode":110101,"SessionId":"s","Total":5000})");
  EXPECT_EQ(sink.Updates().size(), calls);
}

// With a gray service in the name service, an accepted push goes to both; a gray failure
// reaches the caller after the main service took the values.
TEST(Api, UpdateCopiesToTheGrayService) {
  // Declared before the agent and so destroyed after it: the name service is there for the agent's
  // whole life. The gray sink is registered before the agent starts, and the agent is told the
  // path in o.gray, not the sink's address.
  testsupport::ZkServer zk;
  ASSERT_TRUE(zk.Start());
  TransferSink sink, gray;
  ASSERT_TRUE(sink.Start());
  ASSERT_TRUE(gray.Start());
  ASSERT_TRUE(gray.Register(zk.ConnectString(), "/api/gray").ok());
  AgentOpts o;
  o.zk = zk.ConnectString();
  o.gray = "/api/gray";
  Agent agent(sink.Address(), o);
  ASSERT_TRUE(agent.Running());
  auto c = agent.Client();
  // The name service fills in the background: wait until a push reaches the gray service.
  ASSERT_TRUE(WaitFor(
      [&] {
        // Each round is a full push, so the main sink may collect several copies before the gray
        // one has its first. The checks below therefore look at back() and at differences in the
        // counts.
        auto res =
            c->Post("/api/update", "[" + value("push.gray.one", "1") + "]", "application/json");
        return res && res->status == 200 && !gray.Updates().empty();
      },
      std::chrono::seconds(30)))
      << agent.Log();
  const auto copy = gray.Updates().back();
  ASSERT_EQ(copy.metricvalues_size(), 1);
  EXPECT_EQ(copy.metricvalues(0).metric(), "push.gray.one");
  EXPECT_EQ(sink.Updates().back().metricvalues(0).metric(), "push.gray.one");

  // Text values never go to the gray service.
  const size_t grayCalls = gray.Updates().size();
  auto res =
      c->Post("/api/update", "[" + value("push.gray.text", "\"t\"") + "]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(gray.Updates().size(), grayCalls);
  EXPECT_TRUE(gray.StringUpdates().empty());

  tools::transfer_sink::Behaviour fail;
  fail.errorCode = grpc::StatusCode::UNAVAILABLE;
  gray.SetBehaviour(fail);
  const size_t mainCalls = sink.Updates().size();
  res = c->Post("/api/update", "[" + value("push.gray.two", "2") + "]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_NE(res->body.find("code = UNAVAILABLE"), std::string::npos) << res->body;
  // The main service took the values although the caller was told 400, so that status does not
  // mean nothing was sent; repeating the push would deliver them to the main service again.
  EXPECT_EQ(sink.Updates().size(), mainCalls + 1);
}

TEST(Api, UploadChecksInOrder) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running());
  auto c = agent.Client();
  auto v = [](std::string metric, std::string endpoint, std::string tags, std::string ts) {
    return R"({"Metric":")" + metric + R"(","Endpoint":")" + endpoint + R"(","Tags":")" + tags +
           R"(","Value":1,"Timestamp":)" + ts + "}";
  };
  auto req = [](std::string values, std::string extra = R"("Token":"t1","SessionId":"s1")") {
    return "{" + extra + R"(,"MetricValues":[)" + values + "]}";
  };
  const std::string ok = v("app.req.count", "host1", "a=b", "1700000000");
  // Where the body cannot be read, the answer has neither SessionId nor Total. Trailing text, as
  // in {} {}, is refused here, whereas /api/update stops after the first JSON value. One bad value
  // refuses the batch: the row that pairs a good value with an empty metric and endpoint reports a
  // Total of 2, and neither is sent.
  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {req(ok), 200, R"({"Message":"ok","RetCode":0,"SessionId":"s1","Total":1})"},
      {req(""), 200, R"({"Message":"ok","RetCode":0,"SessionId":"s1","Total":0})"},
      {"{} {}", 400, R"({"Message":"Invalid data Format","RetCode":110102})"},
      {req(R"({"Metric":"a.b.c","Endpoint":"h","Value":"1","Timestamp":1})"), 400,
       R"({"Message":"Invalid data Format","RetCode":110102})"},
      {req(ok + "," + v("app.req.count", "", "", "1")), 400,
       R"({"Message":"metric or endpoint is null","RetCode":110103,"SessionId":"s1","Total":2})"},
      {req(v("app.req.count", "h|x", "", "1")), 400,
       R"({"Message":"Endpoint contains invalid character, /n or |","RetCode":110110,"SessionId":"s1","Total":1})"},
      {req(v("App.req.count", "h", "", "1")), 400,
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"s1","Total":1})"},
      {req(v("appreqcount", "h", "", "1")), 400,
       R"({"Message":"metric invalid","RetCode":110111,"SessionId":"s1","Total":1})"},
      {req(v("app.req.count", "h", "", "0")), 400,
       R"({"Message":"timestamp invalid, less than or equal zero","RetCode":110112,"SessionId":"s1","Total":1})"},
      {req(v("app.req.count", "h", "=b", "1")), 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s1","Total":1})"},
      {req(v("app.req.count", "h", "a=", "1")), 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s1","Total":1})"},
      {req(v("app.req.count", "h", "a=b:c", "1")), 400,
       R"({"Message":"tags invalid, not in a=b format","RetCode":110113,"SessionId":"s1","Total":1})"},
  };
  for (const auto& k : cases) {
    auto res = c->Post("/api/upload", k.body, "application/json");
    ASSERT_TRUE(res) << k.body;
    EXPECT_EQ(res->status, k.status) << k.body;
    EXPECT_EQ(res->body, k.answer) << k.body;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json; charset=utf-8");
  }
  // Only the first request reached the service (the empty one sends nothing).
  ASSERT_EQ(sink.Updates().size(), 1u);
  EXPECT_EQ(sink.Updates()[0].token(), "t1");
  EXPECT_EQ(sink.Updates()[0].metricvalues_size(), 1);

  // Without a token the transfer client refuses: its own answer, counted as failed.
  auto noToken = c->Post("/api/upload", req(ok, R"("SessionId":"s2")"), "application/json");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 400);
  EXPECT_NE(noToken->body.find("token is empty"), std::string::npos) << noToken->body;

  // A body the route never gets: its own answer for an unreadable body, counted.
  std::string answer = rawRequest(agent.port(),
                                  "POST /api/upload HTTP/1.1\r\nHost: x\r\n"
                                  "Content-Length: " +
                                      std::to_string(200u << 20) + "\r\n\r\n{");
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400") << answer;
  EXPECT_NE(answer.find("\r\n\r\n{\"Message\":\"Error data\",\"RetCode\":110101}"),
            std::string::npos)
      << answer;

  auto stats = parse(c->Get("/api/stats")->body);
  // Ten rows of the table fail, the request without a token is the eleventh and the oversized one
  // the twelfth. The empty upload is no failure and adds no success either: the 1 below is the
  // single point of the first row.
  EXPECT_EQ(
      stats["thirdpart"][(std::string("orvex3.thirdpart.failed.req") + kLabels).c_str()].GetInt64(),
      12);
  EXPECT_EQ(stats["thirdpart"][(std::string("orvex3.thirdpart.success.data") + kLabels).c_str()]
                .GetInt64(),
            1);
}

TEST(Api, UpdateModeReachesTheRunningAgent) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running());
  // The command is given the configuration file of the running agent and the data, so cfg.json is
  // what leads it to the right port. Its standard output is the answer followed by a line break.
  auto r = testsupport::RunToEnd(
      {AGENT_BINARY, "-u", "-c", agent.Cfg(), "-d", "[" + value("push.by.command", "7") + "]"},
      agent.work().path());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "success\n");
  ASSERT_EQ(sink.Updates().size(), 1u);
  EXPECT_EQ(sink.Updates()[0].metricvalues(0).metric(), "push.by.command");

  auto bad = testsupport::RunToEnd(
      {AGENT_BINARY, "-u", "-c", agent.Cfg(), "-d", "{\"not\":\"an array of values at all\"}"},
      agent.work().path());
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_EQ(bad.out, "error: value type is not float64 or string\n");
}

TEST(Api, ReloadReinitialisesTheLogger) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running());
  std::string cfg = testsupport::ReadFile(agent.Cfg());
  // The 6 characters replaced are INFO with its quotes, and the new text adds a second key behind
  // the level. If configText no longer wrote that exact text, find would give npos and replace
  // would throw.
  cfg.replace(cfg.find("\"INFO\""), 6, "\"DEBUG\",\"logprefix\":\"reloaded_\"");
  WriteFile(agent.Cfg(), cfg);
  auto c = agent.Client();
  // Puts a value into the running configuration that the file does not have; the empty ns checked
  // below shows that the reload discards it.
  c->Get("/debug/transfer?addr=/gone/after/reload");
  auto res = c->Get("/api/reload");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "ok");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  auto conf = parse(c->Get("/api/config")->body);
  EXPECT_STREQ(conf["log"]["loglevel"].GetString(), "DEBUG");
  EXPECT_STREQ(conf["transfer"]["ns"].GetString(), "");
  EXPECT_TRUE(WaitFor([&] {
    return agent.Log().find("[http][router] reload config,set the loglevel to DEBUG") !=
           std::string::npos;
  }));
  // The logger now writes under the new prefix.
  EXPECT_TRUE(WaitFor([&] {
    for (auto& e : std::filesystem::directory_iterator(agent.work().Join("log"))) {
      // rfind with position 0 tests whether the name starts with the prefix. The ticker line is
      // not one of the reload route's own, so finding it shows that other parts of the running
      // agent write to the new file as well.
      if (e.path().filename().string().rfind("reloaded_", 0) == 0 &&
          testsupport::ReadFile(e.path()).find("[main] ticker") != std::string::npos) {
        return true;
      }
    }
    return false;
  }));
}

TEST(Api, ReloadFailuresKeepTheRunningAgent) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running());
  const std::string good = testsupport::ReadFile(agent.Cfg());
  auto c = agent.Client();
  WriteFile(agent.Cfg(), "{\"ip\": ");
  auto res = c->Get("/api/reload");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("parse config file"), std::string::npos) << res->body;
  EXPECT_TRUE(agent.Running());
  EXPECT_STREQ(parse(c->Get("/api/config")->body)["log"]["loglevel"].GetString(), "INFO");
  EXPECT_TRUE(WaitFor([&] {
    return agent.Log().find("reload config failed, keep the running one:") != std::string::npos;
  }));

  // The new log directory lies under a regular file: nothing of the new file applies, neither
  // its log nor the rest of its settings.
  WriteFile(agent.work().Join("file"), "x");
  std::string cfg = good;
  const std::string logdir = agent.work().Join("log");
  // The directory cannot be created, because its parent is a regular file. The level is changed in
  // the same text so that a reload applied by halves would show up as DEBUG.
  cfg.replace(cfg.find(logdir), logdir.size(), agent.work().Join("file/log"));
  cfg.replace(cfg.find("\"INFO\""), 6, "\"DEBUG\"");
  WriteFile(agent.Cfg(), cfg);
  res = c->Get("/api/reload");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("file/log"), std::string::npos) << res->body;
  EXPECT_TRUE(agent.Running());
  auto conf = parse(c->Get("/api/config")->body);
  EXPECT_STREQ(conf["log"]["loglevel"].GetString(), "INFO");
  EXPECT_EQ(conf["log"]["logdir"].GetString(), logdir);
  EXPECT_TRUE(WaitFor([&] {
    return agent.Log().find("reload config failed, keep the running one: open the new log:") !=
           std::string::npos;
  }));

  // A file too large to be a configuration is not read.
  WriteFile(agent.Cfg(), good + std::string(5 << 20, ' '));
  // The file is the valid configuration followed by 5 << 20 = 5242880 blanks, which JSON allows,
  // so its size is the one reason to refuse it.
  res = c->Get("/api/reload");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_NE(res->body.find("larger than 4194304 bytes"), std::string::npos) << res->body;
  EXPECT_TRUE(agent.Running());
}

TEST(Api, MetricsParseAndConnectionSeriesAppearWhenCounted) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  {
    // Nothing dialled yet: the connection families show no series.
    Agent idle(sink.Address());
    ASSERT_TRUE(idle.Running());
    auto res = idle.Client()->Get("/api/metrics");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body.find("connections_create"), std::string::npos) << res->body;
  }
  AgentOpts o;
  // Turns on collection and sending at an interval of 1, which makes the agent dial the transfer
  // service; without that the last of the three series searched below would not appear.
  o.collect = true;
  Agent agent(sink.Address(), o);
  ASSERT_TRUE(agent.Running());
  auto c = agent.Client();
  std::string body;
  // A brace after the name stands for a series with labels and a blank for one without. body keeps
  // the last answer, for the checks below and the failure message.
  ASSERT_TRUE(WaitFor(
      [&] {
        auto res = c->Get("/api/metrics");
        body = res ? res->body : "";
        return body.find("sys_host_cpu_usage{") != std::string::npos &&
               body.find("sys_host_memory_used ") != std::string::npos &&
               body.find("transfer_connections_create{") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << body;
  EXPECT_EQ(body.find("heartbeat_connections_create{"), std::string::npos);
  WriteFile(agent.work().Join("metrics.txt"), body);
  // A real Prometheus text parser reads every family.
  auto r = testsupport::RunToEnd(
      {"/usr/bin/python3", "-c",
       "import sys\nfrom prometheus_client.parser import text_string_to_metric_families as p\n"
       "names = sorted(f.name for f in p(open(sys.argv[1]).read()))\n"
       "print(' '.join(names))\n",
       agent.work().Join("metrics.txt")},
      agent.work().path());
  // The parser raises an exception on malformed text, which ends Python with a status other than 0
  // and leaves its message in r.err.
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_NE(r.out.find("sys_host_cpu_usage"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("sys_host_memory_used_percent"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("transfer_connections_create"), std::string::npos) << r.out;
}

TEST(Api, IdleConnectionsBeyondTheWorkersDoNotBlock) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  Agent agent(sink.Address());
  ASSERT_TRUE(agent.Running());
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {  // more than the handler threads
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(agent.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The connections stay open without a byte sent; a server that gave one worker to each would
    // have none left for the request below.
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(fd);
  }
  auto res = agent.Client()->Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (int fd : idle) ::close(fd);
}

TEST(Api, ListenerFailuresAndDisabledApi) {
  TransferSink sink;
  ASSERT_TRUE(sink.Start());
  {
    AgentOpts o;
    o.http = false;
    Agent agent(sink.Address(), o);
    ASSERT_TRUE(agent.Running()) << agent.child().Stderr();
    // The port is still chosen and written to the file, so the client has a number to try; an
    // empty result means that no answer came.
    EXPECT_FALSE(agent.Client()->Get("/api"));
    EXPECT_EQ(agent.child().Stderr().find("http listening"), std::string::npos);
  }
  {
    // With ip the loopback address one listener serves it (two would collide).
    AgentOpts o;
    o.ip = "127.0.0.1";
    Agent agent(sink.Address(), o);
    ASSERT_TRUE(agent.Running()) << agent.child().Stderr();
    EXPECT_TRUE(agent.Client()->Get("/api/version"));
  }
  {
    // A second agent on the same port does not share it.
    Agent first(sink.Address());
    ASSERT_TRUE(first.Running());
    AgentOpts o;
    // configText takes a port other than 0 as given, which forces the clash.
    o.port = first.port();
    Agent second(sink.Address(), o);
    // Nothing signals the second agent: it has to end by itself, and its status 1 and error text
    // tell why.
    ASSERT_TRUE(second.child().Wait());
    EXPECT_EQ(second.child().ExitStatus(), 1);
    EXPECT_NE(second.child().Stderr().find("Address already in use"), std::string::npos)
        << second.child().Stderr();
    EXPECT_EQ(second.child().Stderr().find("http listening"), std::string::npos)
        << second.child().Stderr();
    EXPECT_TRUE(first.Running());
  }
}

}  // namespace

/*
 * Covers loading the agent's configuration and the process-wide store that holds it. The Parse
 * tests feed JSON text to ParseConfig and check both the resulting struct and what ConfigJson
 * writes back, while the ReadConfigFile tests go through real files and compare error texts
 * closely. The Store test shares one record between a reading and a writing thread through Config
 * and UpdateConfig. The last test points the process-wide logger at a temporary directory and
 * reads the files back, so the flush has to come before the read.
 */
#include "agent/config/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "brantle/log/log.h"
#include "tests/support/support.h"

namespace agent::config {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

TEST(Parse, CapitalisedKeysLoadLikeLowerCase) {
  auto a = ParseConfig(R"({"ip":"10.1.2.3","transfer":{"interval":30,"enabled":true}})");
  auto b = ParseConfig(R"({"IP":"10.1.2.3","Transfer":{"Interval":30,"ENABLED":true}})");
  ASSERT_TRUE(a.ok() && b.ok());
  // Comparing the written form covers the other fields as well, not only the ones checked below.
  EXPECT_EQ(ConfigJson(*a), ConfigJson(*b));
  EXPECT_EQ(b->ip, "10.1.2.3");
  EXPECT_EQ(b->transfer.interval, 30);
  EXPECT_TRUE(b->transfer.present);
}

TEST(Parse, TokenDefaultAndNeverWrittenOut) {
  auto absent = ParseConfig(R"({"transfer":{}})");
  auto empty = ParseConfig(R"({"transfer":{"token":""}})");
  auto given = ParseConfig(R"({"transfer":{"token":"abc"}})");
  EXPECT_EQ(absent->transfer.token, kDefaultToken);
  EXPECT_EQ(empty->transfer.token, kDefaultToken);
  EXPECT_EQ(given->transfer.token, "abc");
  // Looks for the key as well as the value, so neither an empty nor a masked token entry would
  // pass.
  EXPECT_EQ(ConfigJson(*given).find("token"), std::string::npos);
  EXPECT_EQ(ConfigJson(*given).find("abc"), std::string::npos);
}

TEST(Parse, AbsentAndNullSectionsReadAsZeroAndWriteAsNull) {
  auto c = ParseConfig(R"({"log":null,"PLUGIN":{"dir":"/p"}})");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->log.present);
  EXPECT_EQ(c->log.logsize, 0);
  EXPECT_FALSE(c->http.present);
  std::string json = ConfigJson(*c);
  EXPECT_NE(json.find(R"("log":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("http":null)"), std::string::npos) << json;
  // A section that is given but lacks a key is written out whole, with the missing wget as an
  // empty string, whereas an absent section becomes null.
  EXPECT_NE(json.find(R"("plugin":{"dir":"/p","wget":""})"), std::string::npos) << json;
  // rfind from position 0 can only match at the start, so this is a prefix test. It fixes ip and
  // zk as the first two keys.
  EXPECT_EQ(json.rfind(R"({"ip":"","zk":"",)", 0), 0u) << json;
}

TEST(Parse, ExampleFileLoadsWithEveryKey) {
  auto c = ReadConfigFile(std::string(AGENT_SOURCE_DIR) + "/etc/cfg.example.json");
  ASSERT_TRUE(c.ok()) << c.status();
  EXPECT_EQ(c->transfer.timeout, 10);
  EXPECT_EQ(c->collector.filesys.mountDevice.whitelist, std::vector<std::string>{"^/dev/"});
  EXPECT_EQ(c->limit.memory, 512);
  EXPECT_EQ(c->http.listen_port, 1988);
  // Every section of the example file has to be there: one that is dropped from it leaves its
  // present flag false and fails here.
  for (bool present : {c->plugin.present, c->heartbeat.present, c->transfer.present,
                       c->interval.present, c->log.present, c->limit.present, c->collector.present,
                       c->http.present, c->package.present, c->resend.present}) {
    EXPECT_TRUE(present);
  }
}

TEST(ReadConfigFile, FailureMessages) {
  TempDir dir;
  EXPECT_EQ(ReadConfigFile("").status().message(),
            "[ERROR][config][LoadConfig] use -c to specify configuration file");
  EXPECT_EQ(ReadConfigFile(dir.Join("none.json")).status().message(),
            "[ERROR][config][LoadConfig] config file: " + dir.Join("none.json") +
                " is not existent. maybe you need `mv cfg.example.json cfg.json`");
  // A directory passes the check for existence and fails only when read. The reason after "fail: "
  // comes from elsewhere, so only the text up to it is compared.
  EXPECT_EQ(
      std::string(ReadConfigFile(dir.path()).status().message())
          .rfind("[ERROR][config][LoadConfig] read config file: " + dir.path() + " fail: ", 0),
      0u);

  const std::string prefix = "[ERROR][config][LoadConfig] parse config file: ";
  // Each body breaks one rule, and a type error has to name the struct and field. 4294967296 is
  // 2^32, a whole number that does not fit int32, while 1.5 is refused because the field takes
  // integers only.
  struct Case {
    const char* body;
    const char* detail;  // expected in the message
  } cases[] = {
      {R"({"transfer":{"interval":1.5}})",
       "cannot decode number 1.5 into field TransferConfig.interval of type int64"},
      {R"({"transfer":{"interval":"60"}})", "string into field TransferConfig.interval"},
      {R"({"http":{"enabled":"yes"}})", "string into field HttpConfig.enabled of type bool"},
      {R"({"limit":{"memory":4294967296}})", "LimitConfig.memory of type int32"},
      {R"({"collector":{"ifaceprefix":"eth"}})", "CollectorConfig.ifaceprefix"},
      {R"({"log":[]})", "array into field GlobalConfig.log"},
      {R"([1,2])", "array into GlobalConfig"},
      {R"({"ip":"10.0.0.1",)", "invalid JSON"},
      {"garbage", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    WriteFile(dir.Join("c.json"), c.body);
    auto r = ReadConfigFile(dir.Join("c.json"));
    ASSERT_FALSE(r.ok()) << c.body;
    std::string msg(r.status().message());
    EXPECT_EQ(msg.rfind(prefix + dir.Join("c.json") + " fail: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
  }
  // The path is remembered although every load in the table above failed.
  EXPECT_EQ(ConfigFile(), dir.Join("c.json"));
}

// Both texts go into every transfer request; the service refuses a request with invalid UTF-8.
TEST(ReadConfigFile, IpAndTokenMustBeValidUtf8) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    const char* key;  // named in the error; nullptr: loads
  };
  const Case cases[] = {
      {"stray byte in ip", "{\"ip\":\"10.0.0.1\xFF\"}", "ip"},
      {"escaped lone surrogate in ip", R"({"ip":"10.0.0.1\udc80"})", "ip"},
      {"truncated sequence in the token", "{\"transfer\":{\"token\":\"abc\xE2\x82\"}}",
       "transfer.token"},
      {"overlong form in the token, capitalised key", "{\"Transfer\":{\"Token\":\"\xC0\xAF\"}}",
       "transfer.token"},
      {"both: ip is named", "{\"ip\":\"\x80\",\"transfer\":{\"token\":\"\xFF\"}}", "ip"},
      {"other keys are not checked", "{\"zk\":\"\xFF\",\"transfer\":{\"addr\":\"\xFF\"}}", nullptr},
      {"valid non-ASCII token",
       "{\"ip\":\"host-\xC3\xA9\",\"transfer\":{\"token\":\"t\xC3\xB6k\"}}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("u.json");
    WriteFile(path, c.body);
    auto r = ReadConfigFile(path);
    if (c.key == nullptr) {
      EXPECT_TRUE(r.ok()) << r.status();
      continue;
    }
    ASSERT_FALSE(r.ok());
    // The whole message is compared, so it can name the key but cannot contain the offending
    // value, which may be the token.
    EXPECT_EQ(r.status().message(), "[ERROR][config][LoadConfig] parse config file: " + path +
                                        " fail: " + c.key + " is not valid UTF-8");
  }
}

// Deep up to the JSON reader's limit of 10000 levels, large up to kMaxConfigBytes; a larger
// file, or one that never ends, is refused without being held.
TEST(ReadConfigFile, SizeIsBoundedDepthIsNot) {
  TempDir dir;
  // The padding string makes the document any size wanted, byte for byte, and the 9000 nested
  // arrays stay under the reader's limit of 10000. Neither junk nor deep is a key the agent uses;
  // they must be read past without an error.
  auto doc = [](size_t junk) {
    return R"({"ip":"10.0.0.1","junk":")" + std::string(junk, 'j') + R"(","deep":)" +
           std::string(9000, '[') + std::string(9000, ']') + "}";
  };
  const size_t frame = doc(0).size();
  // Exactly kMaxConfigBytes long, since frame is the size with no padding. The file written
  // further down is one byte longer and must be refused, which pins the limit as inclusive.
  WriteFile(dir.Join("fits.json"), doc(kMaxConfigBytes - frame));
  auto r = ReadConfigFile(dir.Join("fits.json"));
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(r->ip, "10.0.0.1");

  WriteFile(dir.Join("big.json"), doc(kMaxConfigBytes - frame + 1));
  // /dev/zero never reaches an end, so the reader has to stop by counting what it has read.
  for (std::string path : {dir.Join("big.json"), std::string("/dev/zero")}) {
    auto big = ReadConfigFile(path);
    ASSERT_FALSE(big.ok()) << path;
    EXPECT_EQ(big.status().message(), "[ERROR][config][LoadConfig] read config file: " + path +
                                          " fail: the file is larger than 4194304 bytes");
  }
}

TEST(IpPattern, SearchedAnywhere) {
  struct Case {
    const char* ip;
    bool has;
  } cases[] = {{"10.1.2.3", true},   {"host-a", false}, {"", false},
               {"x10.1.2.3y", true}, {"1.2.3", false},  {"1234.1.2.3", true}};
  for (const auto& c : cases) EXPECT_EQ(HasIpPattern(c.ip), c.has) << c.ip;
}

// Readers see either the old or the new record whole while writers change single fields.
TEST(Store, ReadersSeeWholeRecords) {
  GlobalConfig base;
  // ip and zk are equal in every record stored by this test, so a reader that finds them different
  // has seen a half-made change.
  base.ip = "10.0.0.0";
  base.zk = "10.0.0.0";
  SetConfig(base);
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      // Both fields are read through one result of Config(); two separate calls could return
      // different records and report a tear that never happened.
      auto c = Config();
      if (c->ip != c->zk) torn++;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    UpdateConfig([i](GlobalConfig& c) {
      c.ip = "10.0.0." + std::to_string(i % 250);
      c.zk = c.ip;
    });
  }
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // 1999 % 250 is 249, so the last update leaves 10.0.0.249.
  EXPECT_EQ(Config()->ip, "10.0.0." + std::to_string(1999 % 250));
}

}  // namespace
}  // namespace agent::config

namespace agent::config {
namespace {

TEST(ReaderDefault, FallbackWithOneWarning) {
  TempDir logs;
  brantle::log::InitLogger(logs.path(), "t_", ".log", 50, "DEBUG");
  // The arguments after the key are the value, its minimum and the fallback. 5 is kept, while 0
  // and -3 lie below 1 and become 10; under the other key 0 equals the minimum and stays.
  EXPECT_EQ(ReaderDefault("test.key", 5, 1, 10), 5);
  EXPECT_EQ(ReaderDefault("test.key", 0, 1, 10), 10);
  EXPECT_EQ(ReaderDefault("test.key", -3, 1, 10), 10);
  EXPECT_EQ(ReaderDefault("test.other", 0, 0, 7), 0);
  brantle::log::FlushLogger(std::chrono::seconds(5));
  std::string log;
  for (const auto& e : std::filesystem::directory_iterator(logs.path())) {
    log += testsupport::ReadFile(e.path());
  }
  brantle::log::InitLogger("log", "t_", ".log", 50, "DEBUG");  // off the removed directory
  const std::string warn = "[WARN][config][ReaderDefault] test.key is 0, below 1: using 10\n";
  const auto first = log.find(warn);
  EXPECT_NE(first, std::string::npos) << log;
  // The search starts after the first warning, so a second line from the -3 call or from
  // test.other would be found.
  EXPECT_EQ(log.find("[config][ReaderDefault]", first + warn.size()), std::string::npos)
      << "one line per key, and none for a value at its minimum:\n"
      << log;
}

}  // namespace
}  // namespace agent::config

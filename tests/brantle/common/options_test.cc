/*
 * Checks how the program's path and arguments become settings: where the default configuration
 * file is looked for, which spellings of an option are accepted, and what the help text holds. The
 * three tests call free functions and share only the working directory, which decides the result
 * for relative program paths. The default path links them, since parsing falls back to it when no
 * -c is given and the help text prints it.
 */
#include "brantle/common/options.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace brantle::common {
namespace {

std::string cwd() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

TEST(DefaultConfigPath, TwoLevelsAboveTheProgram) {
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin/agent"), "/opt/agent/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("/opt/agent/bin//agent"), "/opt/agent/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("bin/agent"), cwd() + "/etc/cfg.json");
  // A bare name has no directory part to climb out of, so it ends at the same place as bin/agent
  // above.
  EXPECT_EQ(DefaultConfigPath("agent"), cwd() + "/etc/cfg.json");
  EXPECT_EQ(DefaultConfigPath("x/y/bin/agent"), cwd() + "/x/y/etc/cfg.json");
  // Only one level exists above /agent, and climbing stops at the root.
  EXPECT_EQ(DefaultConfigPath("/agent"), "/etc/cfg.json");
}

TEST(ParseOptions, Table) {
  const std::string def = "/opt/a/etc/cfg.json";
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string c, d;  // the rest only matter when ok
    bool v, u, t;
  } cases[] = {
      {{}, true, def, "", false, false, false},
      {{"-c", "x.json"}, true, "x.json", "", false, false, false},
      {{"-c=x.json"}, true, "x.json", "", false, false, false},
      {{"--c=x.json"}, true, "x.json", "", false, false, false},
      {{"-c", "-v"}, true, "-v", "", false, false, false},  // a text option takes the next argument
      {{"-v", "-u"}, true, def, "", true, true, false},
      {{"-v=false"}, true, def, "", false, false, false},
      {{"-u", "-d", "{\"a\":1}"}, true, def, "{\"a\":1}", false, true, false},
      {{"-t", "-c", "x.json"}, true, "x.json", "", false, false, true},
      {{"-t=false"}, true, def, "", false, false, false},
      {{"-tv"}, false, "", "", false, false, false},
      {{"-t", "rest", "-c", "x.json"}, false, "", "", false, false, false},  // no arguments
      {{"--", "-x"}, false, "", "", false, false, false},
      {{"-v", "--"}, true, def, "", true, false, false},
      {{"-x"}, false, "", "", false, false, false},
      {{"-uv"}, false, "", "", false, false, false},
      {{"-c"}, false, "", "", false, false, false},
      {{"-v=maybe"}, false, "", "", false, false, false},
      {{"---c=x"}, false, "", "", false, false, false},
      {{"-=x"}, false, "", "", false, false, false},
  };
  for (const auto& c : cases) {
    auto o = ParseOptions("/opt/a/bin/agent", c.args);
    // The label shows only the first argument, so rows that begin alike, such as the three
    // starting with -t, need a look at the table.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    ASSERT_EQ(o.ok(), c.ok) << label;
    // A rejected row carries no value, so reading the fields through o would be invalid.
    if (!c.ok) continue;
    EXPECT_EQ(o->c, c.c) << label;
    EXPECT_EQ(o->d, c.d) << label;
    EXPECT_EQ(o->v, c.v) << label;
    EXPECT_EQ(o->u, c.u) << label;
    EXPECT_EQ(o->t, c.t) << label;
  }
  // A request for help comes back as an error status with its own code, not as a parsed value.
  EXPECT_EQ(ParseOptions("a", {"-h"}).status().code(), absl::StatusCode::kNotFound);
}

TEST(Usage, EveryOptionWithHelpAndDefault) {
  std::string u = Usage("/opt/a/bin/agent");
  for (const char* want :
       {"-c string", "configuration file, json format", "(default \"/opt/a/etc/cfg.json\")",
        "-d string", "post data", "-u", "upload data", "-v", "show version", "-t",
        "print the values as JSON lines"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace brantle::common

// The spool's apparent size against `du -b` on real trees.
#include "agent/toolkits/sys/dirsize.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/file/file.h"
#include "tests/support/support.h"

namespace agent::toolkits::sys {
namespace {

// The last line of `du -b path`: the total.
uint64_t du(const std::string& path) {
  std::string out =
      testsupport::RunToEnd({"/bin/sh", "-c", "du -b '" + path + "' | tail -1"}, "/tmp").out;
  return std::stoull(out);
}

TEST(ApparentSize, MatchesDuOnFlatAndNestedTrees) {
  testsupport::TempDir dir;
  const std::string d = dir.Join("spool");
  std::filesystem::create_directories(d);
  testsupport::WriteFile(d + "/1700000000", std::string(3670016, 'x'));  // 3.5 MiB
  testsupport::WriteFile(d + "/1700000060", "line\n");
  EXPECT_EQ(ApparentSize(d), du(d));

  // Subdirectories, a hard link (once), a symbolic link (the link itself), an empty file.
  std::filesystem::create_directories(d + "/old/older");
  testsupport::WriteFile(d + "/old/older/a", std::string(1000, 'y'));
  ASSERT_EQ(::link((d + "/old/older/a").c_str(), (d + "/old/a-again").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (d + "/old/link").c_str()), 0);
  testsupport::WriteFile(d + "/old/empty", "");
  EXPECT_EQ(ApparentSize(d), du(d));
  EXPECT_EQ(ApparentSize(d + "/1700000060"), 5u);  // a file given itself
  EXPECT_EQ(ApparentSize(dir.Join("absent")), 0u);

  // A directory given through a symbolic link: du takes the link, not what it names.
  ASSERT_EQ(::symlink(d.c_str(), dir.Join("spool-link").c_str()), 0);
  EXPECT_EQ(ApparentSize(dir.Join("spool-link")), du(dir.Join("spool-link")));
}

}  // namespace
}  // namespace agent::toolkits::sys

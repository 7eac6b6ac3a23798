/*
 * Checks the readers of the file handle figures and the hard nofile limit. Two text parsers are
 * run over the same table of inputs, then three readers are pointed at files under a temporary
 * host root. Errors are compared by message.
 */
#include "agent/toolkits/sys/openfile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/host_root.h"
#include "tests/support/support.h"

namespace agent::toolkits::sys {
namespace {

// The word found, or the error text.
std::string got(const absl::StatusOr<std::string>& w) {
  return w.ok() ? *w : std::string(w.status().message());
}

TEST(OpenFileParsers, FirstWordAndHardNofile) {
  // Every text goes through both parsers, so the two wanted columns are independent. Empty text is
  // "bad mode", while a blank first line is "empty line".
  struct Case {
    std::string text;
    std::string firstWord;
    std::string hardNofile;
  } cases[] = {
      {"4032\t0\t1048576\n", "4032", "bad mode"},
      {"6553600", "6553600", "bad mode"},  // no line feed
      {"", "bad mode", "bad mode"},
      {"\n5\n", "empty line", "bad mode"},  // only the first line counts
      {"#* hard nofile 100\n* hard nofile 65535\n* hard nofile 7\n", "#*", "65535"},
      {"* soft nofile 1024\n", "*", "bad mode"},
      {"* hard nofile 10 # note\n", "*", "bad mode"},  // five words
      {"root hard nofile 10\n", "root", "bad mode"},
      {"  *   hard\tnofile   unlimited  \n", "*", "unlimited"},  // parsed by the collector
  };
  for (const auto& c : cases) {
    EXPECT_EQ(got(ParseFirstWord(c.text)), c.firstWord) << c.text;
    // A limit line must have exactly four words and start with a bare "*", so "#*" and "root" do
    // not match. The first match wins, giving 65535 and not 7, and the value is returned as text,
    // which lets "unlimited" through.
    EXPECT_EQ(got(ParseHardNofile(c.text)), c.hardNofile) << c.text;
  }
}

TEST(OpenFileReaders, UnderTheHostRoot) {
  testsupport::TempDir root;
  std::filesystem::create_directories(root.Join("proc/sys/fs"));
  std::filesystem::create_directories(root.Join("etc/security"));
  testsupport::WriteFile(root.Join("proc/sys/fs/file-nr"), "10 0 100\n");
  testsupport::WriteFile(root.Join("proc/sys/fs/file-max"), "100\n");
  testsupport::WriteFile(root.Join("etc/security/limits.conf"), "* hard nofile 50\n");
  testsupport::ScopedHostRoot scoped(root.path());
  EXPECT_EQ(got(AllocatedFileHandles()), "10");
  EXPECT_EQ(got(FileHandleMax()), "100");
  EXPECT_EQ(got(HardNofileLimit()), "50");
  // A missing limits file must give an error, not an empty or default limit.
  std::filesystem::remove(root.Join("etc/security/limits.conf"));
  EXPECT_FALSE(HardNofileLimit().ok());
}

}  // namespace
}  // namespace agent::toolkits::sys

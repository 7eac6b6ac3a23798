#include "common/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "tests/support/support.h"

namespace common::file {
namespace {

using testsupport::TempDir;
using testsupport::WriteFile;

// Reads every line; "<EOF>" marks the end-of-input result.
std::vector<std::string> allLines(BufReader& r, bool useNew = false) {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    std::string line;
    absl::Status s = useNew ? ReadLineNew(r, &line) : ReadLine(r, &line);
    if (IsEof(s)) {
      EXPECT_EQ(line, "");
      out.push_back("<EOF>");
      return out;
    }
    EXPECT_TRUE(s.ok()) << s;
    out.push_back(line);
  }
  return out;
}

TEST(ReadLine, Cases) {
  const std::string longLine(10000, 'x');
  struct Case {
    std::string input;
    std::vector<std::string> want;
  } cases[] = {
      {"", {"<EOF>"}},
      {"a\r\nb", {"a", "b", "<EOF>"}},
      {"a\rb\n", {"a\rb", "<EOF>"}},
      {"one\ntwo\n", {"one", "two", "<EOF>"}},
      {"\n\n", {"", "", "<EOF>"}},
      {longLine + "\nz", {longLine, "z", "<EOF>"}},
      // A CR LF split across the 4096-byte pieces still ends the line.
      {std::string(4095, 'y') + "\r\nq", {std::string(4095, 'y'), "q", "<EOF>"}},
  };
  for (const auto& c : cases) {
    for (bool useNew : {false, true}) {
      BufReader mem(c.input);
      EXPECT_EQ(allLines(mem, useNew), c.want) << "memory, input size " << c.input.size();
    }
    TempDir dir;
    WriteFile(dir.Join("f"), c.input);
    int fd = ::open(dir.Join("f").c_str(), O_RDONLY);
    BufReader fromFd(fd);
    EXPECT_EQ(allLines(fromFd), c.want) << "fd, input size " << c.input.size();
    ::close(fd);
  }
}

TEST(ReadLine, OverlongLineIsSkippedAndReadingGoesOn) {
  std::string input = std::string(9000, 'a') + "\nshort\n";
  BufReader r(input);
  std::string line;
  absl::Status s = ReadLine(r, &line, 5000);
  EXPECT_EQ(s.code(), absl::StatusCode::kResourceExhausted);
  EXPECT_TRUE(ReadLine(r, &line, 5000).ok());
  EXPECT_EQ(line, "short");
}

TEST(WholeFile, ToStringToTrimStringIsExistEnsureDir) {
  TempDir dir;
  WriteFile(dir.Join("n"), " \t42\n");
  EXPECT_EQ(*ToString(dir.Join("n")), " \t42\n");
  EXPECT_EQ(*ToTrimString(dir.Join("n")), "42");
  WriteFile(dir.Join("u"), "\xC2\xA0voil\xC3\xA0\xE2\x80\x83\n");
  EXPECT_EQ(*ToTrimString(dir.Join("u")), "voil\xC3\xA0");
  // Whole UTF-8 white-space characters go; the bytes 0x85 and 0xA0 alone are not characters
  // and stay, whether they end a letter or stand alone.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\xC2\x85 x \xE3\x80\x80", "x"},
      {"caf\xC3\xA0", "caf\xC3\xA0"},
      {"\xC3\x85", "\xC3\x85"},
      {"\xA0x\x85", "\xA0x\x85"},
      {"x\xE2\x80\x8A\xE2\x80\xA8", "x"},
      {"x\xE2\x80\x8B", "x\xE2\x80\x8B"},  // zero-width space is not white space
      {"\xC0\xA0x", "\xC0\xA0x"},          // overlong form of a space
      {" \t\r\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_EQ(ToString(dir.Join("missing")).status().code(), absl::StatusCode::kNotFound);
  EXPECT_FALSE(ToTrimString(dir.Join("missing")).ok());

  EXPECT_FALSE(IsExist(dir.Join("missing")));
  EXPECT_TRUE(IsExist(dir.path()));

  EXPECT_TRUE(EnsureDir(dir.Join("a/b/c")).ok());
  EXPECT_TRUE(IsExist(dir.Join("a/b/c")));
  EXPECT_TRUE(EnsureDir(dir.Join("a/b/c")).ok());   // existing is fine
  EXPECT_FALSE(EnsureDir(dir.Join("n/sub")).ok());  // a file is in the way
}

int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(WholeFile, KernelFileKeepsOnlyAProcfsDescriptorAndReadsAfresh) {
  KernelFile kernel;
  const int before = openDescriptors();
  auto first = kernel.Read("/proc/self/schedstat");
  ASSERT_TRUE(first.ok()) << first.status();
  EXPECT_EQ(openDescriptors(), before + 1) << "the procfs descriptor is kept";
  // Burn CPU until the kernel's text for this thread changes: the kept descriptor must see it.
  bool changed = false;
  for (int i = 0; i < 1000 && !changed; ++i) {
    volatile uint64_t sink = 0;
    for (int spin = 0; spin < 100000; ++spin) sink = sink + static_cast<uint64_t>(spin);
    auto again = kernel.Read("/proc/self/schedstat");
    ASSERT_TRUE(again.ok()) << again.status();
    ASSERT_EQ(Fields(*again).size(), 3u) << "the whole text, from its start: " << *again;
    changed = *again != *first;
  }
  EXPECT_TRUE(changed) << "each reading is written anew";
  EXPECT_EQ(openDescriptors(), before + 1);

  TempDir dir;
  WriteFile(dir.Join("stat"), "one\n");
  EXPECT_EQ(*kernel.Read(dir.Join("stat")), "one\n");
  EXPECT_EQ(openDescriptors(), before) << "a new path lets the old descriptor go";
  // A fixture replaced by rename, as tests replace them: a kept descriptor would read the old.
  WriteFile(dir.Join("next"), "two\n");
  ASSERT_EQ(std::rename(dir.Join("next").c_str(), dir.Join("stat").c_str()), 0);
  EXPECT_EQ(*kernel.Read(dir.Join("stat")), "two\n");
  EXPECT_EQ(kernel.Read(dir.Join("missing")).status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace common::file

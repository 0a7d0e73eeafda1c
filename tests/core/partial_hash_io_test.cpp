// How much the duplicate fingerprint reads, counted by the kernel: the
// calling thread's read accounting in /proc/thread-self/io counts every byte
// that a read call returned and every read call made.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/scan.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;

struct ReadCounters {
  std::uint64_t bytes = 0;  // rchar
  std::uint64_t calls = 0;  // syscr
  // What reading the accounting file itself added to the counters above,
  // which show up in the next reading.
  std::uint64_t own_bytes = 0;
  std::uint64_t own_calls = 0;
};

std::optional<ReadCounters> read_counters() {
  int fd = ::open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  ReadCounters c;
  std::string text;
  char buffer[512];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ++c.own_calls;
    if (n <= 0) break;
    c.own_bytes += static_cast<std::uint64_t>(n);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned long long rchar = 0, syscr = 0;
  auto field = [&](std::string_view key, unsigned long long& out) {
    auto at = text.find(key);
    return at != std::string::npos &&
           std::sscanf(text.c_str() + at + key.size(), "%llu", &out) == 1;
  };
  if (!field("rchar:", rchar) || !field("syscr:", syscr)) return std::nullopt;
  c.bytes = rchar;
  c.calls = syscr;
  return c;
}

struct HashReads {
  std::optional<std::string> hash;
  std::uint64_t bytes = 0;
  std::uint64_t calls = 0;
};

// The bytes and read calls that partial_hash made for one file.
std::optional<HashReads> measure(const std::string& path) {
  auto before = read_counters();
  if (!before) return std::nullopt;
  HashReads r;
  r.hash = partial_hash(path);
  auto after = read_counters();
  if (!after) return std::nullopt;
  r.bytes = after->bytes - before->bytes - before->own_bytes;
  r.calls = after->calls - before->calls - before->own_calls;
  return r;
}

std::string fnv1a_hex(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

TEST(PartialHashReads, AMultiGigabyteFileCostsExactly64KiBInReadsOf8KiB) {
  if (!read_counters()) GTEST_SKIP() << "no per-thread read accounting in /proc";
  Sandbox sb;
  // Real bytes well past the first 64 KiB, then a sparse tail up to 5 GB.
  std::string head(200'000, '\0');
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(i * 131 % 251);
  auto path = sb.file("big.gguf", head);
  ASSERT_EQ(::truncate(path.c_str(), 5'000'000'000LL), 0);

  auto reads = measure(path.string());
  ASSERT_TRUE(reads);
  EXPECT_EQ(reads->hash, fnv1a_hex(std::string_view(head).substr(0, 65'536)));
  EXPECT_EQ(reads->bytes, 65'536u);
  EXPECT_EQ(reads->calls, 8u);
}

TEST(PartialHashReads, ShortFilesAreReadOnceToTheEnd) {
  if (!read_counters()) GTEST_SKIP() << "no per-thread read accounting in /proc";
  Sandbox sb;
  struct Case {
    std::size_t size;
    std::uint64_t calls;  // data calls plus the one that finds the end
  };
  for (auto c : {Case{0, 1}, Case{100, 2}, Case{8'192, 2}, Case{65'535, 9}}) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, 'm');
    auto path = sb.file("m" + std::to_string(c.size), content);
    auto reads = measure(path.string());
    ASSERT_TRUE(reads);
    EXPECT_EQ(reads->hash, fnv1a_hex(content));
    EXPECT_EQ(reads->bytes, c.size);
    EXPECT_EQ(reads->calls, c.calls);
  }
}

TEST(PartialHashReads, AFolderOrAMissingFileIsNotRead) {
  if (!read_counters()) GTEST_SKIP() << "no per-thread read accounting in /proc";
  Sandbox sb;
  for (const auto& path : {sb.dir("folder"), sb.path("missing")}) {
    auto reads = measure(path.string());
    ASSERT_TRUE(reads);
    EXPECT_EQ(reads->hash, std::nullopt);
    EXPECT_EQ(reads->bytes, 0u);
    EXPECT_EQ(reads->calls, 0u);
  }
}

}  // namespace
}  // namespace corvane

#include "core/writers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fd.hpp"
#include "support/child.hpp"
#include "support/sandbox.hpp"

namespace corvane {
namespace {

using test::Sandbox;

UniqueFd open_read(const std::filesystem::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

TEST(Writers, AFileNobodyWritesIsClearAndAWriterAnywhereIsSeen) {
  Sandbox sandbox;
  const auto file = sandbox.file("m.gguf", "weights");
  {
    const UniqueFd reader = open_read(file);
    EXPECT_EQ(writers_of(reader.get()), Writers::kNone);
    EXPECT_TRUE(check_not_being_written(file).has_value());
  }
  // A writer in another process: the /proc scan would see this one too, but
  // the lease sees writers of every user alike.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(fd < 0);
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const auto refused = check_not_being_written(file);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, kBusy);
  EXPECT_EQ(refused.error().message,
            file.string() + " is open for writing by another program; not touched");
  EXPECT_TRUE(check_not_being_written(file).has_value()) << "the writer is gone";
}

// Another user's file, asked about without root's powers: the kernel will not
// grant the lease, so the file is left alone rather than guessed about.
TEST(Writers, AnotherUsersFileIsNotTouchedWithoutRoot) {
  Sandbox sandbox;
  const auto file = sandbox.file("shared/m.gguf", "weights");
  ::chmod(sandbox.root().c_str(), 0755);
  ::chmod(sandbox.home().c_str(), 0755);
  ::chmod(file.parent_path().c_str(), 0755);
  ::chmod(file.c_str(), 0644);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second user";
  const auto outcome = test::run_in_child([&]() -> std::string {
    if (const auto failed = test::become_user(65534, 65534); !failed.empty()) return failed;
    const auto refused = check_not_being_written(file);
    if (refused) return "another user's file was cleared";
    if (refused.error().code != kRefused) return "wrong refusal: " + refused.error().message;
    return {};
  });
  EXPECT_EQ(outcome.kind, test::ChildOutcome::Passed) << outcome.text;
}

}  // namespace
}  // namespace corvane

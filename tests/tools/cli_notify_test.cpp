// The desktop notification of a scheduled tidy: its text, that it goes out
// once and only when something moved or went to the trash, and that the CLI
// finds the window package's helper beside its own install and stays quiet
// without it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/access_time.hpp"
#include "support/run_cmd.hpp"
#include "support/sandbox.hpp"
#include "tools/cli_notify.hpp"

extern char** environ;

namespace corvane {
namespace {

using cli::Notification;
using json = nlohmann::json;
using test::Sandbox;
namespace fs = std::filesystem;

TEST(TidyNotification, SaysWhatWasFreedAndWhereTheModelsWent) {
  struct Case {
    const char* name;
    json applied;
    bool to_cold;
    std::optional<std::pair<std::string, std::string>> expected;
  };
  const Case cases[] = {
      {"moved",
       {{"done", {"a", "b"}}, {"skipped", json::array()}, {"freedBytes", 3'000'000'000}},
       true,
       std::pair{"Corvane freed 2.8G", "Moved 2 models to /mnt/cold"}},
      {"trashed, one left",
       {{"done", {"a"}},
        {"skipped", {{{"modelId", "b"}, {"reason", "Pinned"}}}},
        {"freedBytes", 1'000'000}},
       false,
       std::pair{"Corvane freed 977K", "Moved 1 model to the trash; 1 model left where it was"}},
      {"nothing done",
       {{"done", json::array()},
        {"skipped", {{{"modelId", "b"}, {"reason", "Pinned"}}}},
        {"freedBytes", 0}},
       true,
       std::nullopt},
      {"no answer", json::object(), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Notification> sent;
    cli::notify_after_tidy(c.applied, c.to_cold, "/mnt/cold",
                           [&](const Notification& n) { sent.push_back(n); });
    if (!c.expected) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].title, c.expected->first);
    EXPECT_EQ(sent[0].body, c.expected->second);
  }
  // No notifier (the helper's place unknown): nothing happens.
  cli::notify_after_tidy({{"done", {"a"}}, {"freedBytes", 1}}, true, "/x", cli::Notifier());
}

TEST(TidyNotification, TheHelperIsFoundBesideTheProgram) {
  EXPECT_EQ(cli::notify_helper_beside("/usr/bin/corvane-cli"),
            fs::path("/usr/libexec/corvane/corvane-notify"));
  EXPECT_EQ(cli::notify_helper_beside("/opt/c/bin/corvane-cli"),
            fs::path("/opt/c/libexec/corvane/corvane-notify"));
}

// A stand-in for corvane-notify that writes its two arguments to a file.
fs::path fake_helper(const Sandbox& s, const fs::path& at, const fs::path& heard) {
  fs::create_directories(at.parent_path());
  std::ofstream(at) << "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >>'" << heard.native() << "'\n";
  ::chmod(at.c_str(), 0755);
  (void)s;
  return at;
}

TEST(TidyNotification, TheHelperGetsTitleAndBodyAndAMissingOneIsQuiet) {
  Sandbox s;
  const fs::path heard = s.path("heard");
  const fs::path helper = fake_helper(s, s.path("libexec/corvane/corvane-notify"), heard);
  cli::helper_notifier(helper)({"Corvane freed 1.0 GB", "Moved 1 model to /mnt/cold"});
  EXPECT_EQ(test::read_all(heard), "Corvane freed 1.0 GB|Moved 1 model to /mnt/cold\n");
  // The CLI alone: no helper, no notification, no complaint.
  cli::helper_notifier(s.path("nowhere/corvane-notify"))({"a", "b"});
  EXPECT_EQ(test::read_all(heard), "Corvane freed 1.0 GB|Moved 1 model to /mnt/cold\n");
}

// corvane-cli installed at <prefix>/bin with the window's helper at
// <prefix>/libexec/corvane: a scheduled run that trashed a model tells the
// helper once; one that did nothing does not.
TEST(TidyNotification, AScheduledRunThatActedRunsTheHelperOnce) {
  Sandbox s;
  const fs::path model = s.file(".lmstudio/models/pub/old/old.gguf", std::string(64 * 1024, 'o'));
  test::set_mtime(model, 1'600'000'000);
  test::set_atime(model, 1'600'000'010);
  const fs::path prefix = s.dir("prefix");
  fs::create_directories(prefix / "bin");
  const fs::path program = prefix / "bin" / "corvane-cli";
  fs::copy_file(CORVANE_CLI_PATH, program);
  const fs::path heard = s.path("heard");
  fake_helper(s, prefix / "libexec/corvane/corvane-notify", heard);

  auto run = [&](std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string name = program.native();
    std::vector<char*> argv{name.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, name.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  ASSERT_EQ(run({"tidy", "--free", "1K", "--trash", "--save-schedule"}), 0);
  EXPECT_FALSE(fs::exists(heard)) << "saving a schedule is no run";
  // Run by hand: the user sees the answer on the terminal.
  ASSERT_EQ(run({"tidy", "--free", "1K", "--trash", "--yes"}), 0);
  EXPECT_FALSE(fs::exists(heard));
  EXPECT_FALSE(fs::exists(model));

  // The scheduled run: nothing left to trash, nothing to say.
  ASSERT_EQ(run({"tidy", "--scheduled"}), 0);
  EXPECT_FALSE(fs::exists(heard));
  const fs::path second =
      s.file(".lmstudio/models/pub/next/next.gguf", std::string(64 * 1024, 'n'));
  test::set_mtime(second, 1'600'000'000);
  test::set_atime(second, 1'600'000'010);
  ASSERT_EQ(run({"tidy", "--scheduled"}), 0);
  EXPECT_FALSE(fs::exists(second));
  // What it freed is what the disk gave back, blocks and all.
  const std::string said = test::read_all(heard);
  EXPECT_TRUE(said.starts_with("Corvane freed ") &&
              said.ends_with("|Moved 1 model to the trash\n") && said.find('\n') == said.size() - 1)
      << said;
}

}  // namespace
}  // namespace corvane

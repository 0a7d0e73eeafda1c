/*
 * Starts the built program as separate processes on the test display and checks instance handling.
 * A second start hands over to the first and exits, so only one window with the instance name
 * exists. Without a session bus the program runs alone, and without a display it fails with a
 * message. Program spawns the binary with a copied and edited environment, stdin from /dev/null
 * and stderr captured to a file in the sandbox. XScreen finds the windows by their WM_CLASS
 * instance name.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/isolation.hpp"
#include "support/sandbox.hpp"
#include "support/x_screen.hpp"

extern char** environ;

namespace corvane::shell {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// WM_CLASS instance name of the program's windows.
const std::string kInstance = "com.corvane.app";

// The corvane program, started with the test's display and private bus and a
// home folder in the sandbox.
class Program {
 public:
  // Copies the current environment into a map and applies the changes: a value sets a variable and
  // nullopt removes it. It then spawns CORVANE_PATH with the result; a failed spawn leaves pid_ at
  // -1, which started() reports.
  Program(const corvane::test::Sandbox& sandbox,
          std::map<std::string, std::optional<std::string>> changes = {}) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      auto eq = entry.find('=');
      if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (auto& [name, value] : changes) {
      if (value)
        env[name] = *value;
      else
        env.erase(name);
    }
    std::vector<std::string> entries;
    for (auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp points into the strings held by entries, so entries must outlive the posix_spawn call.
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    // The counter gives every spawned program its own stderr file, so two programs in one test
    // keep separate output.
    errors_ = sandbox.root() / ("stderr-" + std::to_string(counter_++));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    char* argv[] = {const_cast<char*>(CORVANE_PATH), nullptr};
    if (posix_spawn(&pid_, CORVANE_PATH, &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    // A process whose exit status was never collected is killed and reaped, so a failing test does
    // not leave it running.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit status once the process ended within the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    // Polls with WNOHANG every 20 ms until the deadline. A death by signal is stored as 128 plus
    // the signal number, so SIGKILL (9) gives 137. Once stored, the status is returned at once on
    // every later call.
    const auto deadline = Clock::now() + limit;
    while (!status_ && Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_)
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      else
        std::this_thread::sleep_for(20ms);
    }
    return status_;
  }
  bool running() { return !wait_exit(0ms); }
  std::string errors() const { return corvane::test::read_all(errors_); }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path errors_;
};

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    CORVANE_REQUIRE_DISPLAY();
    CORVANE_REQUIRE_SESSION_BUS();
    ASSERT_TRUE(screen_) << "cannot reach the test display";
    // Refuses to run while a window with the instance name is open, since the tests count windows
    // by that name.
    ASSERT_TRUE(screen_.windows_of(kInstance).empty()) << "a corvane window is already open";
  }
  corvane::test::Sandbox sandbox_;
  test::XScreen screen_;
};

TEST_F(Instances, SecondStartHandsOverAndOnlyOneWindowExists) {
  Program first(sandbox_);
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(screen_.wait_for_windows(kInstance, 1, 60s)) << first.errors();
  const auto window = screen_.windows_of(kInstance).front();
  EXPECT_EQ(screen_.title(window), "Corvane");

  Program second(sandbox_);
  ASSERT_TRUE(second.started());
  // After handing over, the second process must exit with 0, leaving the first window as the only
  // one.
  EXPECT_EQ(second.wait_exit(20s), 0) << second.errors();
  EXPECT_EQ(screen_.windows_of(kInstance), std::vector<test::XScreen::WindowId>{window});
  EXPECT_TRUE(first.running());

  screen_.close(window);
  EXPECT_EQ(first.wait_exit(20s), 0) << first.errors();
  EXPECT_TRUE(screen_.windows_of(kInstance).empty());
}

TEST_F(Instances, WithoutASessionBusItRunsAlone) {
  // An unusable bus address makes the program run without handing over to another instance.
  Program lone(sandbox_, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/corvane-test-bus"}});
  ASSERT_TRUE(lone.started());
  ASSERT_TRUE(screen_.wait_for_windows(kInstance, 1, 60s)) << lone.errors();
  screen_.close(screen_.windows_of(kInstance).front());
  EXPECT_EQ(lone.wait_exit(20s), 0) << lone.errors();
}

TEST_F(Instances, WithoutADisplayItFailsWithAMessage) {
  // nullopt removes both display variables from the child's environment.
  Program headless(sandbox_, {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
  ASSERT_TRUE(headless.started());
  auto status = headless.wait_exit(20s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(headless.errors().find("Corvane could not start: running the application failed"),
            std::string::npos)
      << headless.errors();
}

}  // namespace
}  // namespace corvane::shell

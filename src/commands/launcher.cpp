#include "commands/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/text.hpp"

extern char** environ;

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kSettleTime = 250ms;
constexpr auto kPollInterval = 10ms;

// Closes every inherited descriptor above the standard streams in the child,
// so a launched browser never holds our sockets or files open.
void close_inherited(posix_spawn_file_actions_t* actions) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
  (void)actions;
#endif
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal: " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Starts the launcher detached from our standard streams.
Result<pid_t> start(const Launcher& launcher) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(launcher.program.c_str()));
  for (const auto& arg : launcher.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  close_inherited(&actions);

  // The GUI thread may have signals blocked or handled; the launcher gets a
  // clean slate.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  int error =
      posix_spawnp(&pid, launcher.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0)
    return std::unexpected(
        Error{error, "Cannot start " + launcher.program + ": " + os_error_text(error)});
  return pid;
}

Result<void> try_launcher(const Launcher& launcher) {
  auto pid = start(launcher);
  if (!pid) return std::unexpected(pid.error());
  const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(*pid, &status, WNOHANG);
    if (done == *pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return std::unexpected("Launcher " + launcher.program + " failed with " +
                             status_text(status));
    }
    if (done < 0 && errno != EINTR) {
      // Someone else reaped it; we cannot tell how it ended, so count it as started.
      return {};
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  // Still running: it is handing over to the real application. Collect its
  // status whenever it ends so it never lingers as a zombie.
  std::thread([child = *pid] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace

std::vector<Launcher> default_app_launchers(std::string_view target, bool under_wsl) {
  // An argument beginning with "-" would be read as an option.
  const std::string plain(target);
  const std::string safe = target.starts_with("-") ? "./" + plain : plain;
  std::vector<Launcher> launchers;
  if (under_wsl) launchers.push_back({"wslview", {safe}});
  launchers.push_back({"xdg-open", {safe}});
  launchers.push_back({"gio", {"open", safe}});
  launchers.push_back({"gnome-open", {safe}});
  for (const char* kde : {"kde-open6", "kde-open5", "kde-open"})
    launchers.push_back({kde, {"--", plain}});
  return launchers;
}

Result<void> open_with_default_app(std::string_view target) {
  const char* wsl = std::getenv("WSL_DISTRO_NAME");
  Error last_failure{kNotFound, "No launcher is available"};
  for (const auto& launcher : default_app_launchers(target, wsl != nullptr)) {
    auto outcome = try_launcher(launcher);
    if (outcome) return {};
    last_failure = outcome.error();
  }
  return std::unexpected(last_failure);
}

}  // namespace corvane
